// The Ed25519 group operations against a plain-Python Edwards25519 oracle,
// and their refusals of points that are not in the main subgroup.
#include "base/crypto/ed25519_group.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/proc/proc.hpp"
#include "support/hex.hpp"

namespace skav::crypto::ed25519_group {
namespace {

std::vector<std::string> oracle(const std::vector<std::string>& args) {
  proc::Command py("/usr/bin/python3");
  py.arg(SKAV_SOURCE_DIR "/tests/crypto/ed25519_oracle.py");
  py.args(args);
  auto r = py.run();
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().error().report());
  std::vector<std::string> lines;
  if (!r) return lines;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Digest32 digest_of(std::string_view s) { return sha256(s); }

TEST(Ed25519Group, OperationsAgreeWithTheOracle) {
  Digest64 wide = sha512("wide scalar");
  SecretBytes a = scalar_reduce(wide);
  SecretBytes b = scalar_random();
  Point p = from_uniform(digest_of("uniform one"));
  Point q = from_uniform(digest_of("uniform two"));
  ASSERT_TRUE(is_valid_point(p));
  ASSERT_TRUE(is_valid_point(q));
  auto ag = scalarmult_base(a);
  auto bp = scalarmult(b, p);
  auto sum = add(p, q);
  auto diff = sub(p, q);
  ASSERT_TRUE(ag && bp && sum && diff);
  auto want = oracle({"reduce", hex_encode(wide), "base", hex_encode(a), "mul", hex_encode(b), hex_encode(p), "add",
                      hex_encode(p), hex_encode(q), "sub", hex_encode(p), hex_encode(q)});
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(hex_encode(a), want[0]);
  EXPECT_EQ(hex_encode(*ag), want[1]);
  EXPECT_EQ(hex_encode(*bp), want[2]);
  EXPECT_EQ(hex_encode(*sum), want[3]);
  EXPECT_EQ(hex_encode(*diff), want[4]);
  // One times the base point is the standard encoding of the base point.
  SecretBytes one(kScalarSize);
  one.data()[0] = 1;
  EXPECT_EQ(hex_encode(*scalarmult_base(one)), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST(Ed25519Group, PointsOutsideTheMainSubgroupAreRefused) {
  Point p = from_uniform(digest_of("uniform one"));
  auto torsioned = oracle({"torsion", hex_encode(p)});
  ASSERT_EQ(torsioned.size(), 1u);
  const std::vector<std::string> refused = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // the identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p, not canonical
      torsioned[0],                                                        // p plus a point of order 2
  };
  SecretBytes k = scalar_random();
  for (const std::string& h : refused) {
    Bytes bad = *testing::hex_bytes(h);
    EXPECT_FALSE(is_valid_point(bad)) << h;
    EXPECT_FALSE(scalarmult(k, bad)) << h;
    EXPECT_FALSE(add(p, bad)) << h;
    EXPECT_FALSE(sub(bad, p)) << h;
  }
  EXPECT_FALSE(is_valid_point(Bytes(31, 1)));
  // A zero scalar gives the identity, which is refused.
  EXPECT_FALSE(scalarmult_base(SecretBytes(kScalarSize)));
  EXPECT_FALSE(scalarmult(SecretBytes(kScalarSize), p));
  EXPECT_FALSE(scalarmult(Bytes(31, 1), p));
}

}  // namespace
}  // namespace skav::crypto::ed25519_group
