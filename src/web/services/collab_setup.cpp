/*
 * Readies a vault for shared use and creates its owner, printing what the owner needs to sign in.
 * `prepare_collab` and `init_owner` stop at the first failed step and hand back its error with
 * context. `init_owner` writes nothing to `fd` until the profile is saved, so a phrase on screen
 * belongs to a stored public key. The phrase passes through `recovery_box`, which builds its text
 * in `SecretBytes` rather than in plain strings.
 */
#include "web/services/collab_setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/text/text.hpp"
#include "engine/context.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "user/server_key.hpp"
#include "web/services/session.hpp"

namespace skav::web {

namespace {

constexpr std::size_t kBoxWidth = 54;
// Number prefix and word field fill the box together: 6 + 48 = 54.
constexpr std::size_t kWordWidth = 48;

void bar_row(crypto::SecretBytes& out, std::string_view left, std::string_view right) {
  out.append(left);
  for (std::size_t i = 0; i < kBoxWidth; ++i) out.append("\xE2\x95\x90");  // ═
  out.append(right);
  out.append("\n");
}

// `text` (of `columns` display columns) padded with spaces to the width.
void text_row(crypto::SecretBytes& out, std::string_view text, std::size_t columns) {
  // `columns` is passed apart from the text because a UTF-8 character can take several bytes for
  // one column. At or past the box width no padding is added.
  out.append("\xE2\x95\x91");  // ║
  out.append(text);
  for (std::size_t i = columns; i < kBoxWidth; ++i) out.append(" ");
  out.append("\xE2\x95\x91\n");
}

}  // namespace

Status prepare_collab(const std::string& vault_root, const std::optional<std::string_view>& seed) {
  // The ignore entries come first: if they cannot be written, no key is set up in a folder git
  // might pick up.
  if (Status s = user::ensure_collab_gitignore(vault_root); !s)
    return fail(std::move(s.error()).context("failed to update .gitignore for collab secrets"));
  if (auto key = user::init_server_key(vault_root, seed); !key)
    return fail(std::move(key.error()).context("server key setup failed"));
  return {};
}

bool insecure_collab_enabled() {
  const char* v = std::getenv("SKAV_INSECURE_COLLAB");
  return v && std::string_view(v) == "1";
}

crypto::SecretBytes recovery_box(std::string_view phrase) {
  crypto::SecretBytes out;
  out.append("\n");
  bar_row(out, "\xE2\x95\x94", "\xE2\x95\x97");  // ╔ ╗
  // 10 spaces, the 33-column title, 11 spaces.
  text_row(out, "          RECOVERY PHRASE \xE2\x80\x94 WRITE THIS DOWN           ", kBoxWidth);
  bar_row(out, "\xE2\x95\xA0", "\xE2\x95\xA3");  // ╠ ╣
  std::size_t position = 0;
  while (!phrase.empty()) {
    const std::size_t space = phrase.find(' ');
    const std::string_view word = phrase.substr(0, space);
    phrase = space == std::string_view::npos ? std::string_view() : phrase.substr(space + 1);
    // Doubled, leading or trailing spaces give empty words, which take no number: "alpha  beta"
    // yields 1 and 2.
    if (word.empty()) continue;
    ++position;
    char number[8];
    std::snprintf(number, sizeof number, "  %2zu. ", position);
    crypto::SecretBytes row;
    row.append(number);
    row.append(word);
    // The prefix is 6 columns for positions up to 99, and bytes count as columns, which holds for
    // ASCII words. A 5-letter word uses 11, so 43 spaces bring the row to 54.
    const std::size_t used = 6 + word.size();
    for (std::size_t i = used; i < 6 + kWordWidth; ++i) row.append(" ");
    // A word over 48 bytes passes its real width, so its row runs past the side bar instead of
    // being cut.
    text_row(out, row.text(), std::max(used, 6 + kWordWidth));
  }
  bar_row(out, "\xE2\x95\xA0", "\xE2\x95\xA3");
  const std::string_view only = "  This phrase is your ONLY recovery method.";
  const std::string_view again = "  It will NOT be shown again.";
  text_row(out, only, only.size());
  text_row(out, again, again.size());
  bar_row(out, "\xE2\x95\x9A", "\xE2\x95\x9D");  // ╚ ╝
  return out;
}

Result<OwnerCreated> init_owner(const std::string& vault_root, std::string_view owner_name, std::uint16_t port, int fd,
                                const std::optional<std::string>& hostname) {
  auto exists = user::owner_exists(vault_root);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return fail("vault already has an owner \xE2\x80\x94 --init-owner can only be run once");
  user::UserProfile profile;
  profile.id = user::generate_user_id(owner_name);
  profile.name = std::string(owner_name);
  profile.created_at = engine::context::utc_now_string();
  profile.owner = true;
  auto generated = user::recovery::generate_recovery_phrase();
  if (!generated) return fail(std::move(generated.error()).context("failed to generate recovery keypair"));
  profile.recovery_pubkey = generated->public_key;
  if (Status s = user::save_profile(vault_root, profile); !s)
    return fail(std::move(s.error()).context("failed to save owner profile"));
  {
    // The inner scope drops the box right after it is written, before the sign-in lines are put
    // together.
    crypto::SecretBytes box = recovery_box(generated->phrase.text());
    generated->phrase.clear();
    write_all(fd, box.text());
  }
  if (hostname)
    write_all(fd, fmt::format(
                      "Owner created: {} ({})\nSign in with your recovery phrase at: https://{}/auth/recovery\n\n",
                      text::for_terminal(profile.name), text::for_terminal(profile.id), text::for_terminal(*hostname)));
  OwnerCreated created{profile.id, profile.name, std::nullopt};
  if (!hostname) {
    // The link's token is shown on this line only; the server keeps its hash.
    std::string token = BootstrapLink::new_token();
    // Without a token the address is printed bare and `bootstrap_hash` stays empty.
    if (!token.empty()) created.bootstrap_hash = BootstrapLink::hash_of(token);
    std::string lines = fmt::format("Owner created: {} ({})\nRegister a passkey at: http://localhost:{}/auth/bootstrap",
                                    text::for_terminal(profile.name), text::for_terminal(profile.id), port);
    if (!token.empty()) lines += "?token=" + token;
    lines += "\n\n";
    write_all(fd, lines);
    // `lines` holds the token too, so both strings are overwritten.
    crypto::memzero(lines.data(), lines.size());
    crypto::memzero(token.data(), token.size());
  }
  return created;
}

}  // namespace skav::web
