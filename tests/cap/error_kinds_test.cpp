// The errors of the capability mode as error values: the text each shows,
// with the kind of what went wrong kept for the front that answers it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cap/derivation.hpp"
#include "cap/genkey.hpp"
#include "cap/grants.hpp"
#include "cap/invite.hpp"
#include "cap/url.hpp"

namespace skav::cap {
namespace {

TEST(CapErrors, KeepTheirTextAndTheirKind) {
  config::RecipientsFile roster;
  struct Case {
    std::string what;
    std::string display;  // the local error's own text
    Error error;
    ErrorKind kind;
  };
  auto row = [](std::string what, const auto& failed, ErrorKind kind) {
    return Case{std::move(what), failed.error().display(), failed.error().to_error(), kind};
  };
  const std::vector<Case> cases = {
      row("--expires over the maximum", parse_expiry_duration("91d"), ErrorKind::Usage),
      row("a secret that is not base64", genkey::parse_cap_secret("!!"), ErrorKind::Usage),
      row("a path-cap of the wrong length", url::check_path_cap("abc"), ErrorKind::Usage),
      row("a width this program never asks for",
          derivation::derive_path_cap(std::string(32, 'k'), "salt", "eng", "welcome", 7), ErrorKind::Failure),
      row("a cohort the files do not hold", swap_cohort_pubkey(roster, "ops", "x", "y", "g"), ErrorKind::NotFound),
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.what;
    EXPECT_EQ(c.error.chain(), std::vector<std::string>{c.display}) << c.what;
    EXPECT_EQ(c.error.form(), ErrorForm::Chain) << c.what;
  }
}

}  // namespace
}  // namespace skav::cap
