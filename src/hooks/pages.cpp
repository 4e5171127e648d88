/*
 * Turns vault files into pages that hook selectors can be tested against, and puts paths into a
 * common order and spelling. for_each_selector_page reads a file, finds its body with
 * strip_frontmatter and hands the page to a callback, which can pass it to page_matches. The
 * frontmatter mapping is parsed later, from the same text. hook_select_spec supplies the selection
 * a hook's manifest declares.
 */
#include "hooks/pages.hpp"

#include <algorithm>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "scanner/frontmatter.hpp"

namespace skav::hooks {

std::string_view strip_frontmatter(std::string_view text) {
  auto block = scanner::find_frontmatter(text);
  if (!block) return text;
  std::string_view body = text.substr(block->block_end);
  // One line end goes, so a blank line after the block stays: "\n\nText" gives "\nText".
  if (body.starts_with("\r\n")) return body.substr(2);
  if (body.starts_with("\n")) return body.substr(1);
  return body;
}

const json::Value& SelectorPage::frontmatter() {
  // Filled without a lock and not refreshed: a page must stay with one thread, and its text
  // unchanged after this.
  if (!frontmatter_) frontmatter_ = scanner::parse_frontmatter(text);
  return *frontmatter_;
}

bool page_matches(const predicate::CompiledSelector& selector, SelectorPage& page) {
  return selector.path_matches(page.path) &&
         (!selector.has_predicate() || selector.frontmatter_matches(page.frontmatter())) &&
         selector.probes_match(page.body());
}

void for_each_selector_page(const std::string& vault_root, const std::vector<std::string>& rel_paths,
                            const std::function<void(std::size_t, SelectorPage&)>& visit) {
  parallel_batches(rel_paths.size(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A FIFO put in a page's place since it was indexed is not waited on.
      auto text = fs::read_state_file(vault_root + "/" + rel_paths[i], fs::kNoSizeLimit);
      // A skipped page leaves a gap in the indexes that `visit` sees.
      if (!text || !*text || !text::is_valid_utf8(**text)) continue;
      SelectorPage p;
      p.path = rel_paths[i];
      p.text = std::move(**text);
      const std::string_view body = strip_frontmatter(p.text);
      // Valid because strip_frontmatter returns a view into p.text. An offset, unlike a view,
      // survives a move of the page.
      p.body_offset = static_cast<std::size_t>(body.data() - p.text.data());
      visit(i, p);
    }
  });
}

bool path_less(std::string_view a, std::string_view b) {
  // A separator ends a component, so it sorts before every other byte.
  auto rank = [](char c) { return c == '/' ? -1 : static_cast<int>(static_cast<unsigned char>(c)); };
  // "a/b" sorts before "a-b" here (-1 against 45), though plain byte order puts "-" (45) before
  // "/" (47).
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return rank(x) < rank(y); });
}

std::string slash_path_text(std::string_view path) {
  std::string out = text::decode_lossy(path);
  // Distinct files named "a\b" and "a/b" get the same text, so it can't serve as a unique key.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<std::string> slash_path_texts(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(slash_path_text(p));
  return out;
}

tl::expected<predicate::SelectSpec, config::ManifestError> hook_select_spec(const composition::PlannedHook& hook) {
  if (!hook.manifest_path) return predicate::SelectSpec{};
  auto m = config::load_hook_manifest(*hook.manifest_path);
  if (!m) return tl::unexpected(std::move(m.error()));
  // A load can succeed and still hold no manifest, so both layers are checked before `**m`.
  if (!*m) return predicate::SelectSpec{};
  return predicate::select_spec_of(**m);
}

}  // namespace skav::hooks
