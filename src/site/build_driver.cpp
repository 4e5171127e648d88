/*
 * Hashes lists of strings and numbers into hex keys, and gives the build's steps their shared
 * means of logging, writing output and reaching values made once. HTML gets its asset versions
 * before it is written, and a file just written can go straight on to Brotli from the bytes in
 * memory. The site value and the git histories each sit behind a once flag, so parallel callers
 * wait for one result.
 */
#include "site/build_driver.hpp"

// The driver's own helpers and the key hasher, out of its header.

namespace skav::site::build_steps {

KeyHasher& KeyHasher::add(std::string_view s) {
  add(static_cast<std::uint64_t>(s.size()));
  // Above 16 KiB a piece skips the buffer; the flush comes first so that its length, just
  // buffered, is hashed before its bytes.
  if (s.size() > kGathered / 4) {
    flush();
    h_.update(s.data(), s.size());
  } else {
    buffer_.append(s);
    if (buffer_.size() >= kGathered) flush();
  }
  return *this;
}

KeyHasher& KeyHasher::add(std::uint64_t n) {
  char code[10];
  std::size_t k = 0;
  // Low bits go first: 300 becomes 0xAC 0x02, and 0 is one zero byte. 64 bits need at most ten
  // bytes.
  for (; n >= 0x80; n >>= 7) code[k++] = static_cast<char>(0x80 | (n & 0x7f));
  code[k++] = static_cast<char>(n);
  buffer_.append(code, k);
  return *this;
}

// The leading mark keeps an absent value apart from an empty string.
KeyHasher& KeyHasher::add_optional(const std::optional<std::string>& s) { return s ? add("1").add(*s) : add("0"); }

std::string KeyHasher::hex() {
  flush();
  return h_.finalize().to_hex();
}

void KeyHasher::flush() {
  h_.update(buffer_.data(), buffer_.size());
  buffer_.clear();
}

Driver::Driver(const engine::VaultIndex& index, const BuildOptions& options, OutputDir out)
    : index_(index),
      opt_(options),
      out_(std::move(out)),
      renderer_(options.vault_root, options.theme, false),
      vault_dir_(options.vault_root) {
  if (opt_.verbose) log_text(opt_.log, templating::TemplateRenderer::resolution_report(opt_.vault_root, opt_.theme));
}

void Driver::line(std::string_view text) const {
  std::lock_guard lock(log_mutex_);
  log_line(opt_.log, text);
}

Error Driver::render_error(std::string_view label, const templating::RenderError& e) const {
  line(e.to_text(label));
  return Error(e.display());
}

Status Driver::write_html(std::string_view rel, std::string html, bool copy_here) {
  add_asset_versions(html, versions_);
  return copy_here ? write_out(rel, html) : out_.write(rel, html);
}

Status Driver::write_out(std::string_view rel, std::string_view bytes) {
  auto wrote = out_.write_changed_at(rel, bytes);
  if (!wrote) return fail(std::move(wrote.error()));
  if (!*wrote || !opt_.brotli || !is_compressible(rel)) return {};
  // The file's stamp as it stands once written: its copy is made from
  // these bytes only while the file is still the one written.
  const std::string& path = **wrote;
  // A symlink or a vanished file gets no early copy. The record borrows bytes, path and st, which
  // live only through this call.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const WrittenBytes written{.bytes = bytes, .file = fs::identity_of(st), .path = path, .lstat_then = &st};
    brotli_early(out_, rel, cache_, &written);
  }
  return {};
}

unsigned Driver::threads() const { return opt_.threads == 0 ? usable_cores() : opt_.threads; }

std::function<const std::string*(std::size_t)> Driver::search_text_of() const {
  return [this](std::size_t file) -> const std::string* {
    // One buffer per thread keeps parallel readers from overwriting each other's text; a failed
    // read gives nullptr, not an error.
    thread_local std::string held;
    if (file >= pages_.size()) return nullptr;
    Result<std::string> text = source(file);
    if (!text) return nullptr;
    held = std::move(*text);
    return &held;
  };
}

Status Driver::write_site_file(std::string_view rel, const std::function<Status()>& make) {
  return write_kept(rel, site_key_, make);
}

const eng::SiteValue& Driver::site_value() const {
  // Dereferences context_, which must be set before the first call.
  std::call_once(site_once_, [this] { site_ = std::make_unique<const eng::SiteValue>(*context_); });
  return *site_;
}

void Driver::start_git_walk() {
  git_walk_ = std::async(std::launch::async, [this] {
    return history::git_commit::FileHistories::for_head(*git_, history::git_commit::kFileHistoryLimit, opt_.vault_root);
  });
}

const history::git_commit::FileHistories* Driver::git_histories() {
  if (!git_) return nullptr;
  // A future yields its result only once, hence the flag; start_git_walk must have run before.
  std::call_once(git_walked_, [&] { git_histories_ = git_walk_.get(); });
  return &*git_histories_;
}

}  // namespace skav::site::build_steps
