// A scratch directory removed with everything in it at the end of a test.
#pragma once

#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace skav::config::testing {

using TempDir = ::skav::testing::TempDir;

}  // namespace skav::config::testing
