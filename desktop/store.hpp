// The state file store: the phone link's secret and the start-at-login flag, kept in
// "state.json" in the data folder and saved through a scratch file and one rename.
#pragma once

#include "core/expected.hpp"
#include "core/lib.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvik_desktop {

// An operating-system file error and the file it concerns.
struct FileError {
    std::error_code code;
    std::filesystem::path path;
    // "<path>: <the system's description>"
    std::string text() const;
};

// The record stored in the file.
struct Saved {
    std::string write_secret;
    bool autostart_initialized = false;
    friend bool operator==(const Saved&, const Saved&) = default;
};

// Reads the file's bytes as a Saved record (object or array form); absent when they
// are not of that form.
std::optional<Saved> read_saved(std::string_view bytes);
// The exact bytes the store writes: pretty JSON, two-space indent, no final line feed.
std::string write_saved(const Saved& saved);

struct Store {
    std::filesystem::path path;
    orvik::Pairing pairing;
    bool autostart_initialized = false;

    // Creates the folder if needed, then loads the state file or replaces an unusable
    // or missing one with a fresh link (flag false), saved at once.
    static orvik::Expected<Store, FileError> open(const std::filesystem::path& data_folder);
    // Writes the scratch file "state.json.tmp" and renames it over the state file.
    orvik::Expected<orvik::Ok, FileError> save() const;
    // A new link replaces the old one, then a save; on a failed save the new link stays
    // in memory only.
    orvik::Expected<orvik::Pairing, FileError> reset_pairing();
    // Sets the flag (kept in memory even when the save fails) and saves.
    orvik::Expected<orvik::Ok, FileError> mark_autostart_initialized();
};

}  // namespace orvik_desktop
