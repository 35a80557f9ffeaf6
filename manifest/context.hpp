// The program's fixed configuration, assembled into the application context that the
// framework's builder receives once at start-up.
#pragma once

#include "framework/context.hpp"

namespace orvik::manifest {

inline constexpr const char* kVersion = "0.1.0";

// The context from constants and the given asset table; nothing depends on the
// environment, the command line or files.
fw::Context generate_context(fw::AssetTable assets);

// The body of the thread that builds the context.
fw::Context context_thread_main(fw::AssetTable assets);

// Builds the context on a new thread with an 8 MiB stack and waits for it. Aborts with
// "unable to create thread with 8MiB stack" when the thread cannot start; ends the
// process with exit code 101 when the construction fails.
fw::Context build_context_on_thread(fw::AssetTable assets);

// The update plugin's public key (base64 text of a minisign public-key file).
const char* update_public_key();

}  // namespace orvik::manifest
