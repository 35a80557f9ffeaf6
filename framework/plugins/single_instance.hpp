// The single-instance plugin: the first copy of the program holds a lock file for its
// whole life and listens on a local socket; a later copy of the same user hands its
// arguments and working directory over that socket and ends with exit code 0.
//
// Both files live in $XDG_RUNTIME_DIR (a folder only its user can enter), or else in a
// folder of the user's own under /tmp made owner-only. Only the lock holder removes a
// socket left behind by a crashed copy and listens, so a stale socket never blocks a
// start and two copies started together end with exactly one running.
#pragma once

#include "framework/app.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvik::fw {

// Called on the main thread of the running copy, after its setup step, with the second
// copy's argument list (its path first) and working directory.
using SecondInstanceHandler = std::function<void(
    const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceHandler on_second_instance);

}  // namespace orvik::fw
