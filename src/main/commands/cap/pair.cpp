// `cap pair`'s front: the phrase recorded through cap/pairing.hpp, then the
// SPAKE2 exchange over the terminal.
#include "main/commands/cap/pair.hpp"
#include "main/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/output.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "cap/grant_keys.hpp"
#include "cap/pair.hpp"
#include "cap/pairing.hpp"
#include "cap/state.hpp"

namespace skav::main {

namespace pair = cap::pair;

// Reads one byte at a time straight from the descriptor, so nothing after the line feed is
// consumed. The grantor calls this three times in a row, and a larger read could swallow the lines
// meant for the next calls.
Result<std::string> read_stdin_line(std::string_view label) {
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal interrupted the read before any byte came; the bytes already gathered stay in the
      // line.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context(fmt::format("reading {} from stdin", label)));
    }
    if (n == 0) {
      // Input that ends after at least one byte still counts as a line, so the last one needs no
      // line feed.
      if (line.empty()) return fail(fmt::format("EOF on stdin while waiting for {} — pairing aborted", label));
      break;
    }
    line.push_back(c);
    if (c == '\n') break;
    // Tested after the line feed: 4095 bytes and a line feed make 4096 and pass, while 4096 bytes
    // without one are refused.
    if (line.size() >= kStdinLineLimit) {
      return fail(Error(fmt::format("line longer than {} bytes", kStdinLineLimit))
                      .context(fmt::format("reading {} from stdin", label)));
    }
  }
  // Checked on the whole line, because a character of several bytes arrives over several reads.
  if (!text::is_valid_utf8(line)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("reading {} from stdin", label)));
  }
  // Takes off the line feed as well as the four-space indent the grantee's text output puts before
  // each value. A blank line comes back as an empty string, not as an error.
  return std::string(text::trim_white_space(line));
}

namespace {

// The option must hold a value: it is dereferenced unchecked, and both callers test it first.
Result<pair::Phrase> phrase_option(const std::optional<std::string>& text) {
  auto p = pair::parse_phrase(*text);
  if (!p) return fail("--phrase: " + p.error().display());
  return *p;
}

// Standard alphabet, padding refused, exactly 32 bytes.
Result<crypto::Bytes> decode_key(std::string_view text, std::string_view what) {
  auto b = crypto::base64_decode(text, crypto::Padding::Without);
  if (!b) return fail(fmt::format("{} is not valid base64 (standard, no padding)", what));
  // The grantor copies the key into a fixed-size array, so its length has to be settled here. 32
  // bytes are 43 base64 characters without padding.
  if (b->size() != pair::kKeySize) {
    return fail(fmt::format("{} must decode to {} bytes (got {})", what, pair::kKeySize, b->size()));
  }
  return std::move(*b);
}

// The writer is checked before anything is printed, so a failed document leaves standard output
// empty.
Status print_json(const json::Value& v, json::Layout layout) {
  json::Writer w(layout);
  json::write_value(w, v);
  if (w.failed()) return fail(w.error_message());
  std::string text = w.take();
  text.push_back('\n');
  write_stdout(text);
  return {};
}

// Runs in one pass without waiting for input, since the grantor's handshake comes in through
// --peer. All three options are decoded before the phrase is recorded, so a malformed one leaves
// no record behind.
Status grantee(const std::string& root, bool json_out, const cmd::cap::Pair& args) {
  if (!args.peer) return fail("--peer <HANDSHAKE> is required for --grantee");
  auto peer = pair::decode_b64(*args.peer);
  if (!peer) return fail("--peer: " + peer.error().display());
  if (!args.phrase) return fail("--phrase is required for --grantee");
  auto phrase = phrase_option(args.phrase);
  if (!phrase) return tl::unexpected(std::move(phrase.error()));
  if (!args.pubkey) return fail("--pubkey <B64> is required for --grantee");
  auto pubkey = decode_key(*args.pubkey, "--pubkey");
  if (!pubkey) return tl::unexpected(std::move(pubkey.error()));

  // Comes before the exchange: if recording fails, no response is computed or printed.
  if (Status recorded = cap::record_pair_phrase(root, *phrase, time::unix_seconds_now()); !recorded) return recorded;

  pair::Spake2 state = pair::start(*phrase);
  auto key = pair::finish(state, *peer);
  if (!key) return fail("SPAKE2 finish failed: " + key.error().display());
  // The tag binds the public key to the shared key, so the grantor can tell a replaced public key
  // or a different phrase from a match.
  auto tag = pair::compute_tag(*key, *pubkey);
  if (!tag) return fail("SPAKE2 finish failed: " + tag.error().display());
  std::string handshake = pair::encode_b64(state.message());
  std::string tag_b64 = pair::encode_b64(*tag);

  if (json_out) {
    json::Value v;
    v["handshake_b64"] = handshake;
    v["hmac_b64"] = tag_b64;
    // Passed on as typed; the tag covers the decoded bytes, which the grantor gets by decoding the
    // same text.
    v["pubkey_b64"] = *args.pubkey;
    return print_json(v, json::Layout::Pretty);
  }
  std::string out = "skav cap pair — grantee response\n";
  out += std::string(42, '=') + "\n";
  out += "Paste the following three lines into the grantor's running `skav cap pair` terminal:\n\n";
  // Handshake, public key, tag: the order in which the grantor reads its three lines.
  out += "    " + handshake + "\n";
  out += "    " + *args.pubkey + "\n";
  out += "    " + tag_b64 + "\n";
  write_stdout(out);
  return {};
}

// Prints its handshake, waits for the three lines of the answer, then checks the tag. The same
// SPAKE2 state has to last across the wait, because finish needs the secret behind the message
// already shown.
Status grantor(const std::string& root, bool json_out, const cmd::cap::Pair& args) {
  // Left empty without --phrase, which hands the choice to choose_pair_phrase.
  std::optional<pair::Phrase> fixed;
  if (args.phrase) {
    auto p = phrase_option(args.phrase);
    if (!p) return tl::unexpected(std::move(p.error()));
    fixed = *p;
  }
  auto phrase = cap::choose_pair_phrase(root, fixed, time::unix_seconds_now());
  if (!phrase) return tl::unexpected(std::move(phrase.error()));

  pair::Spake2 state = pair::start(*phrase);
  std::string handshake = pair::encode_b64(state.message());
  crypto::SecretBytes words = pair::phrase_text(*phrase);
  if (json_out) {
    // Written key by key (in byte order) into room reserved up front, so no
    // copy of the phrase is left behind unwiped.
    std::string buffer;
    buffer.reserve(1024);
    // Compact, so that the prompt takes one line and the verified result, printed later, another;
    // a calling program can read them line by line.
    json::Writer w(json::Layout::Compact, std::move(buffer));
    w.begin_object();
    w.key("handshake_b64");
    w.string(handshake);
    w.key("next_step");
    w.string("Read peer handshake, pubkey (b64), HMAC (b64) from stdin, one per line.");
    w.key("phase");
    w.string("prompt");
    w.key("phrase");
    w.string(words.text());
    w.end_object();
    std::string text = w.take();
    text.push_back('\n');
    write_stdout(text);
    // The finished text contains the phrase, so it is wiped as soon as it is written.
    crypto::memzero(text.data(), text.size());
  } else {
    // A secret buffer rather than a plain string, because the phrase is part of the text.
    crypto::SecretBytes out;
    out.append("skav cap pair — session started\n");
    out.append(std::string(48, '=') + "\n\n");
    out.append("Pairing phrase (share with the peer over a TRUSTED channel only — voice / in person):\n");
    out.append("    ");
    out.append(words.text());
    out.append("\n\n");
    out.append("Handshake message (share over any channel; the peer needs it for their `--peer` flag):\n");
    out.append("    " + handshake + "\n\n");
    out.append("Waiting for peer response (paste three lines into stdin):\n");
    out.append("  1. peer handshake (base64)\n");
    out.append("  2. peer pubkey (base64, 32 bytes)\n");
    out.append("  3. peer HMAC tag (base64, 32 bytes)\n");
    write_stdout(out.text());
  }

  // All three lines are taken in before any is decoded, so a malformed handshake is reported only
  // after the tag line has arrived.
  auto handshake_line = read_stdin_line("peer handshake");
  if (!handshake_line) return tl::unexpected(std::move(handshake_line.error()));
  auto pubkey_line = read_stdin_line("peer pubkey");
  if (!pubkey_line) return tl::unexpected(std::move(pubkey_line.error()));
  auto tag_line = read_stdin_line("peer HMAC tag");
  if (!tag_line) return tl::unexpected(std::move(tag_line.error()));

  auto peer = pair::decode_b64(*handshake_line);
  if (!peer) return fail("peer handshake: " + peer.error().display());
  auto pubkey = decode_key(*pubkey_line, "peer pubkey");
  if (!pubkey) return tl::unexpected(std::move(pubkey.error()));
  auto tag = decode_key(*tag_line, "peer HMAC tag");
  if (!tag) return tl::unexpected(std::move(tag.error()));
  // Success here does not show that the phrases match: with different phrases each side derives a
  // different key. The tag check below settles it.
  auto key = pair::finish(state, *peer);
  if (!key) return fail("SPAKE2 finish failed: " + key.error().display());
  // Must stay ahead of any output of the recipient, which is shown as verified.
  if (auto ok = pair::verify_tag(*key, *pubkey, *tag); !ok) {
    std::string message =
        fmt::format("HMAC verification failed ({}) — phrase mismatch or MITM. Abort pairing.", ok.error().display());
    if (json_out) {
      print_json_error(message, kExitFailure);
    } else {
      write_stderr(message + "\n");
    }
    return fail(Error::reported_status(kExitFailure));
  }

  crypto::X25519PublicKey raw{};
  // decode_key has already held the length to kKeySize, so the copy fills the array without
  // running past it.
  std::copy(pubkey->begin(), pubkey->end(), raw.begin());
  std::string recipient = cap::grant_keys::recipient_string(raw);
  if (json_out) {
    json::Value v;
    v["phase"] = "verified";
    v["pubkey_b64"] = *pubkey_line;
    v["recipient"] = recipient;
    return print_json(v, json::Layout::Compact);
  }
  std::string out = "\nskav cap pair — pubkey verified\n";
  out += std::string(32, '=') + "\n\n";
  // Under this label only what `cap invite --recipient` takes: the key as
  // a recipient, prefix and all.
  out += "Verified pubkey (safe to pass to `skav cap invite --recipient`):\n";
  out += "    " + recipient + "\n";
  write_stdout(out);
  return {};
}

}  // namespace

Status cmd_cap_pair(const GlobalOptions& cli, OutputMode mode, const cmd::cap::Pair& args) {
  auto root = cap::resolve_vault_dir(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  // Any output mode other than the table selects JSON, even without --json.
  const bool json_out = cli.json || mode != OutputMode::Table;
  return args.grantee ? grantee(*root, json_out, args) : grantor(*root, json_out, args);
}

}  // namespace skav::main
