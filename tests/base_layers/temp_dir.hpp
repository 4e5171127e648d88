// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
#pragma once

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

using TempDir = ::skav::testing::TempDir;
