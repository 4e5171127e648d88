// Reading file after file into one buffer, for a walk that keeps no text.
#pragma once

#include <string>

#include "base/error.hpp"

struct stat;

namespace skav::fs {

// read_text_file into `out`, whose storage is reused, with the file's
// status as it was opened into `status` when given. The failures are those
// of read_text_file, and "not a regular file" for anything else in the
// file's place (never waited on); after one `out` holds nothing useful.
Status read_text_file_into(const std::string& path, std::string& out, struct stat* status = nullptr);

}  // namespace skav::fs
