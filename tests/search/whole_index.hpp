// The vault's search index read as one database, whether one writer made
// it or a build in parts left shards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <xapian.h>

#include "search_index/index.hpp"

namespace skav::search_test {

inline Xapian::Database whole_index(const std::string& root) {
  Xapian::Database db;
  auto dirs = search_index::database_dirs(root);
  EXPECT_TRUE(dirs) << dirs.error().report();
  if (dirs)
    for (const std::string& d : *dirs) db.add_database(Xapian::Database(d, Xapian::DB_BACKEND_GLASS));
  return db;
}

}  // namespace skav::search_test
