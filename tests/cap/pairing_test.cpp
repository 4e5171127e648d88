// `cap pair`'s transaction without its front: the phrase either side uses
// is recorded once, under the lock, and a store that cannot be read stops
// it with the store left as it is.
#include "cap/pairing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/time/time.hpp"
#include "support/temp_dir.hpp"

namespace skav::cap {
namespace {

using skav::testing::TempDir;

TEST(CapPairing, APhraseIsRecordedOnceWhicheverSideUsesIt) {
  TempDir dir;
  const std::uint64_t now = time::unix_seconds_now();
  const auto phrase = pair::parse_phrase("abandon ability able about");
  ASSERT_TRUE(phrase);
  ASSERT_TRUE(record_pair_phrase(dir.path(), *phrase, now));
  const std::string store = dir.read(".skav/caps/.pair-nonces");
  EXPECT_NE(store.find("used_at_unix = " + std::to_string(now)), std::string::npos) << store;

  const Status again = record_pair_phrase(dir.path(), *phrase, now);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  EXPECT_NE(again.error().message().find("phrase already used"), std::string::npos) << again.error().message();
  const auto fixed = choose_pair_phrase(dir.path(), *phrase, now);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(dir.read(".skav/caps/.pair-nonces"), store);

  // A drawn phrase is another one, recorded as well.
  const auto drawn = choose_pair_phrase(dir.path(), std::nullopt, now);
  ASSERT_TRUE(drawn) << drawn.error().report();
  EXPECT_FALSE(*drawn == *phrase);
  EXPECT_FALSE(record_pair_phrase(dir.path(), *drawn, now));
}

TEST(CapPairing, AStoreThatCannotBeReadIsLeftAsItIs) {
  const std::string corrupt = "[[entries]]\nphrase_hash_hex = \"ab\"\nused_at_unix = \n";
  const auto phrase = pair::parse_phrase("abandon ability able about");
  ASSERT_TRUE(phrase);
  for (bool grantee : {true, false}) {
    SCOPED_TRACE(grantee ? "grantee" : "grantor");
    TempDir dir;
    dir.write(".skav/caps/.pair-nonces", corrupt);
    const bool recorded = grantee ? bool(record_pair_phrase(dir.path(), *phrase, 1))
                                  : bool(choose_pair_phrase(dir.path(), std::nullopt, 1));
    EXPECT_FALSE(recorded);
    EXPECT_EQ(dir.read(".skav/caps/.pair-nonces"), corrupt);
  }
}

}  // namespace
}  // namespace skav::cap
