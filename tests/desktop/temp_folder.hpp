// The shared temporary folder under the names the shell's tests use.
#pragma once

#include "tests/support/temp_folder.hpp"

namespace orvik_desktop::test {

using orvik::test::read_bytes;
using orvik::test::TempFolder;
using orvik::test::write_bytes;

}  // namespace orvik_desktop::test
