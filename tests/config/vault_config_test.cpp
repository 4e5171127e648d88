/*
 * Checks the part of .skav/config.toml that covers [vault] and [access], and the split-key
 * instructions chosen by its settings. Most cases parse text directly with SkavConfigLens, while
 * load_access_settings adds reading the file and wraps errors with its path. This view skips keys
 * it does not know, including the whole [parse] section. It still parses the full document, so a
 * syntax error in any section fails it.
 */
#include <gtest/gtest.h>

#include "config/parse_config.hpp"
#include "config/vault_config.hpp"
#include "temp_dir.hpp"

namespace skav::config {
namespace {

using testing::TempDir;

struct LensCase {
  const char* name;
  const char* text;
  const char* display;  // nullptr: reads
};

class LensReading : public ::testing::TestWithParam<LensCase> {};

// A null display marks text that must read without error; otherwise the whole error text has to
// match.
TEST_P(LensReading, ReadsOrDisplaysTheError) {
  auto r = SkavConfigLens::from_toml(GetParam().text);
  if (!GetParam().display) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), GetParam().display);
  }
}

// A wrong value is underlined at the value, not at its key: "visibility = " takes 13 columns, so
// "Public" starts at column 14, and its 8 carets include the quotes. A choice may be a string or a
// table with one name and an empty table as its value, which is why { private = {} } reads but {
// private = 1 } fails at the 1. OnlyParse holds a key that the [parse] view would refuse, but this
// view passes over it.
INSTANTIATE_TEST_SUITE_P(
    Documents, LensReading,
    ::testing::Values(
        LensCase{"Empty", "", nullptr}, LensCase{"OnlyParse", "[parse]\nrules = 5\n", nullptr},
        LensCase{"UnknownKeysSkippedAtEveryLevel",
                 "top = 1\n[vault]\nx = 1\n[access]\nnested = { a = [1, {b = 2}] }\n[access.split_key]\nz = true\n",
                 nullptr},
        LensCase{"NameTable", "[vault]\nvisibility = { private = {} }\n", nullptr},
        LensCase{"VaultAsArray", "vault = [\"public\"]\n", nullptr},
        LensCase{"CaseSensitiveVariant", "[vault]\nvisibility = \"Public\"\n",
                 "TOML parse error at line 2, column 14\n"
                 "  |\n"
                 "2 | visibility = \"Public\"\n"
                 "  |              ^^^^^^^^\n"
                 "unknown variant `Public`, expected `public` or `private`\n"},
        LensCase{"NotAName", "[vault]\nvisibility = 1\n",
                 "TOML parse error at line 2, column 14\n"
                 "  |\n"
                 "2 | visibility = 1\n"
                 "  |              ^\n"
                 "wanted string or table\n"},
        LensCase{"NameTableWithValue", "[vault]\nvisibility = { private = 1 }\n",
                 "TOML parse error at line 2, column 26\n"
                 "  |\n"
                 "2 | visibility = { private = 1 }\n"
                 "  |                          ^\n"
                 "expected table, found integer\n"},
        LensCase{"EnabledAsString", "[access.split_key]\nenabled = \"true\"\n",
                 "TOML parse error at line 2, column 11\n"
                 "  |\n"
                 "2 | enabled = \"true\"\n"
                 "  |           ^^^^^^\n"
                 "invalid type: string \"true\", expected a boolean\n"},
        LensCase{"SecondFactorCase", "[access.split_key]\nsecond_factor = \"QR\"\n",
                 "TOML parse error at line 2, column 17\n"
                 "  |\n"
                 "2 | second_factor = \"QR\"\n"
                 "  |                 ^^^^\n"
                 "unknown variant `QR`, expected `spoken-phrase` or `qr`\n"},
        LensCase{"SplitKeyAsBoolean", "[access]\nsplit_key = true\n",
                 "TOML parse error at line 2, column 13\n"
                 "  |\n"
                 "2 | split_key = true\n"
                 "  |             ^^^^\n"
                 "invalid type: boolean `true`, expected struct SplitKeyConfig\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LensReading, SyntaxErrorAnywhereFailsBothViews) {
  // Each value would be fine alone; repeating the key makes the TOML itself invalid.
  // ParseConfigFile therefore fails too, although it does not use visibility.
  const char* text = "[vault]\nvisibility = \"public\"\nvisibility = \"private\"\n";
  auto lens = SkavConfigLens::from_toml(text);
  ASSERT_FALSE(lens);
  EXPECT_NE(lens.error().display().find("duplicate key `visibility`"), std::string::npos) << lens.error().display();
  EXPECT_FALSE(ParseConfigFile::from_toml(text));
}

TEST(LensReading, SettingsFollowTheOptIn) {
  struct Row {
    const char* text;
    bool enabled;
    SplitKeySecondFactor factor;
  };
  // A missing table and an empty one both mean off with a spoken phrase. The fourth row shows that
  // second_factor is reported even while the feature is off, so a caller must check
  // split_key_enabled as well.
  for (const Row& row : {
           Row{"", false, SplitKeySecondFactor::SpokenPhrase},
           Row{"[access.split_key]\n", false, SplitKeySecondFactor::SpokenPhrase},
           Row{"[access.split_key]\nenabled = true\n", true, SplitKeySecondFactor::SpokenPhrase},
           Row{"[access.split_key]\nenabled = false\nsecond_factor = \"qr\"\n", false, SplitKeySecondFactor::Qr},
           Row{"access = { split_key = { enabled = true, second_factor = 'qr' } }\n", true, SplitKeySecondFactor::Qr},
       }) {
    auto lens = SkavConfigLens::from_toml(row.text);
    ASSERT_TRUE(lens) << row.text;
    EXPECT_EQ(lens->split_key_enabled(), row.enabled) << row.text;
    EXPECT_EQ(lens->second_factor(), row.factor) << row.text;
  }
}

TEST(LensReading, FromTomlStrKeepsTheDisplayText) {
  // from_toml_str puts the file name ahead of the reader's text and leaves the rest alone,
  // including the line breaks and the final newline.
  auto r = SkavConfigLens::from_toml_str("[vault]\nvisibility = \"internal\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid .skav/config.toml: TOML parse error at line 2, column 14\n"
            "  |\n"
            "2 | visibility = \"internal\"\n"
            "  |              ^^^^^^^^^^\n"
            "unknown variant `internal`, expected `public` or `private`\n");
}

TEST(AccessSettings, LoadsFromTheVault) {
  TempDir vault;
  // No config file means default settings, with split keys off, and not an error.
  auto none = load_access_settings(vault.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->split_key_enabled());

  // The unknown key bogus in [parse] must not stop the access settings from loading.
  vault.write(".skav/config.toml", "[access.split_key]\nenabled = true\n[parse]\nbogus = 1\n");
  auto on = load_access_settings(vault.path());
  ASSERT_TRUE(on) << on.error().report();
  EXPECT_TRUE(on->split_key_enabled());

  vault.write(".skav/config.toml", "[vault]\nvisibility = 'internal'\n");
  auto bad = load_access_settings(vault.path());
  ASSERT_FALSE(bad);
  // The outer message carries the full path in the vault, while the innermost one keeps the
  // relative name and the position.
  EXPECT_EQ(bad.error().message(), vault.file(".skav/config.toml") + " is invalid");
  EXPECT_EQ(bad.error().chain().back().rfind("invalid .skav/config.toml: TOML parse error at line 2, column 14", 0),
            0u);
  // The final newline of the parser's text is cut off here, unlike in the direct from_toml_str
  // result.
  EXPECT_NE(bad.error().chain().back().back(), '\n');
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);

  // The byte \xff cannot occur in UTF-8, so this fails while reading. The message then says
  // "cannot read" with the reason in the same line, where a parse failure says "is invalid".
  vault.write(".skav/config.toml", "[vault]\nvisibility = '\xff'\n");
  auto unreadable = load_access_settings(vault.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "cannot read " + vault.file(".skav/config.toml") + ": stream did not contain valid UTF-8");
}

TEST(AccessSettings, SplitKeyInstructions) {
  // The explanations all begin with "#", which leaves second_factor and half2 as the only key and
  // value lines. The full text is compared once, for Qr.
  EXPECT_EQ(split_key_instructions(SplitKeySecondFactor::Qr, "abc"),
            "\n"
            "# split-key: convey half2 via a SEPARATE channel (QR, spoken phrase, etc).\n"
            "# Reader will be prompted for it on first visit; the URL alone does NOT decrypt.\n"
            "# [access.split_key] second_factor = \"qr\" \u2014 render half2 as a QR code (any encoder works; the "
            "payload is the exact base64url string below) and present it over a separate channel.\n"
            "second_factor = \"qr\"\n"
            "half2 = abc\n");
  // For the spoken phrase only the parts that depend on the factor or the key half are checked:
  // the hint line and the two value lines.
  std::string spoken = split_key_instructions(SplitKeySecondFactor::SpokenPhrase, "xyz");
  EXPECT_NE(spoken.find("second_factor = \"spoken-phrase\" \u2014 the reader will see a text input on first click. "
                        "Read half2 aloud over a separate channel.\n"),
            std::string::npos);
  EXPECT_NE(spoken.find("\nsecond_factor = \"spoken-phrase\"\nhalf2 = xyz\n"), std::string::npos);
}

}  // namespace
}  // namespace skav::config
