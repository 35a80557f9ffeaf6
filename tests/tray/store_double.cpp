// A stand-in for the state file store, used only while the real one is not in this
// tree: it saves through a scratch file and one rename like the real store.
#include "desktop/store.hpp"

#include <fstream>

namespace orvik_desktop {

std::string FileError::text() const {
    return path.string() + ": " + code.message();
}

orvik::Expected<orvik::Ok, FileError> Store::save() const {
    auto scratch = path;
    scratch += ".tmp";
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << "{\n  \"writeSecret\": \"" << pairing.secret
            << "\",\n  \"autostartInitialized\": " << (autostart_initialized ? "true" : "false")
            << "\n}";
        if (!out) {
            return orvik::unexpected(FileError{std::make_error_code(std::errc::io_error), scratch});
        }
    }
    std::error_code ec;
    std::filesystem::rename(scratch, path, ec);
    if (ec) {
        return orvik::unexpected(FileError{ec, path});
    }
    return orvik::Ok{};
}

orvik::Expected<orvik::Pairing, FileError> Store::reset_pairing() {
    pairing = orvik::Pairing::generate();
    auto saved = save();
    if (!saved) {
        return orvik::unexpected(saved.error());
    }
    return pairing;
}

orvik::Expected<orvik::Ok, FileError> Store::mark_autostart_initialized() {
    autostart_initialized = true;
    return save();
}

}  // namespace orvik_desktop
