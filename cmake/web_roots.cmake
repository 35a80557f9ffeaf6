# Turns a PEM bundle of root certificates into a C++ source file with one string
# constant per certificate. Run as: cmake -DBUNDLE=<pem> -DOUTPUT=<cpp> -P web_roots.cmake
file(STRINGS "${BUNDLE}" lines)
set(body "")
set(inside FALSE)
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
    string(APPEND body "    \"${line}\\n\"\n")
  elseif(inside)
    if(NOT line MATCHES "^[A-Za-z0-9+/=]*$" AND NOT line STREQUAL "-----END CERTIFICATE-----")
      message(FATAL_ERROR "unexpected line in ${BUNDLE}: ${line}")
    endif()
    string(APPEND body "    \"${line}\\n\"")
    if(line STREQUAL "-----END CERTIFICATE-----")
      set(inside FALSE)
      math(EXPR count "${count} + 1")
      string(APPEND body ",\n")
    else()
      string(APPEND body "\n")
    endif()
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${BUNDLE} when the program is built; do not edit.
#include \"core/web_roots.hpp\"

namespace orvik::relay {

const std::array<std::string_view, ${count}> web_roots_pem_storage = {
${body}};

std::span<const std::string_view> web_roots_pem() { return web_roots_pem_storage; }

}  // namespace orvik::relay
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
