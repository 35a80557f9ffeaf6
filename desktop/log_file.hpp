// The log file: "orvik.log" in the data folder, opened once at start-up and installed
// as the process-wide log sink (INFO and above, one line an event).
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvik_desktop {

// A log file larger than this at start-up is emptied; otherwise it is appended to.
inline constexpr std::uintmax_t LOG_SIZE_LIMIT = 1'000'000;

// Opens the log file without creating the folder and installs the sink. When the file
// cannot be opened, or a sink is installed already, logging stays off; never fails.
void init_logging(const std::filesystem::path& data_folder);

}  // namespace orvik_desktop
