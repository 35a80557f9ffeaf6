/*
 * Backs StateRegistry's error path by naming a type readably and ending the program when state()
 * finds no value registered.
 */
#include "framework/state.hpp"

#include "core/fatal.hpp"

#include <cxxabi.h>

#include <fmt/format.h>
#include <cstdlib>

namespace orvik::fw {

std::string type_name(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates with malloc, so std::free releases it; if demangling fails, the
    // mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void state_before_manage(const std::type_info& type) {
    fatal(fmt::format("state() called before manage() for {}", type_name(type)));
}

}  // namespace orvik::fw
