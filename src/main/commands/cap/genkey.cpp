// `cap genkey`: the secrets printed once, never stored, and wiped from
// memory once written out.
#include "cap/genkey.hpp"
#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/output.hpp"
#include "main/commands/cap/verbs.hpp"
#include "main/process_args.hpp"

namespace skav::main {

namespace {

// Room for the whole JSON text, so the writer never moves it and leaves an
// unwiped copy of the secrets behind.
constexpr std::size_t kSecretJsonRoom = 16384;

Status print_secret_json(json::Value& value) {
  std::string buffer;
  buffer.reserve(kSecretJsonRoom);
  json::Writer w(json::Layout::Pretty, std::move(buffer));
  json::write_value(w, value);
  cap::genkey::wipe_strings(value);
  if (w.failed()) return fail(w.error_message());
  std::string text = w.take();
  text.push_back('\n');
  write_stdout(text);
  cap::genkey::wipe(text);
  return {};
}

}  // namespace

Status cmd_cap_genkey(bool json) {
  auto keys = cap::genkey::generate();
  if (!keys) return tl::unexpected(std::move(keys.error()));
  if (json || raw_args_ask_for_json(process_arguments())) {
    json::Value value = cap::genkey::render_json(*keys);
    return print_secret_json(value);
  }
  crypto::SecretBytes text = cap::genkey::render_text(*keys);
  write_stdout(text.text());
  return {};
}

}  // namespace skav::main
