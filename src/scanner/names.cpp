/*
 * Resolves a link text to positions in a list of pages by comparing derived keys: names
 * lower-cased, names folded, then whole paths and path tails in both forms. The free functions
 * rescan the list for each step, while PageResolver stores the same keys in hash maps when built
 * and answers from those. The first step that matches decides, so a looser match cannot compete
 * with a stricter one. Callers that need a single answer get nothing on several matches;
 * resolve_entry_near instead hands them to pick_nearest, which chooses by the linking page's
 * folder.
 */
#include "scanner/names.hpp"

#include <algorithm>
#include <cstddef>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::scanner {

namespace {

std::string lower(std::string_view s) { return text::to_lower(s); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path's last component, ignoring trailing separators and "." parts.
std::string_view last_component(std::string_view path) {
  // Cutting off a "." part can bare another separator or another ".", so the trimming starts over.
  // "docs/./" loses its "/", then its ".", and the second round returns "docs".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    // A "." with no separator before it has no parent text to fall back on, so the path counts as
    // having no component.
    if (last == ".") return {};
    return last;
  }
}

// The ending is tested before callers lower the case, so "en/Sync.md" gives "en/Sync" but
// "en/Sync.MD" keeps its ending. Other endings stay and must be part of a text that matches by
// path.
std::string path_without_md(const PageEntry& e) {
  std::string p = text::decode_lossy(e.path);
  if (ends_with(p, ".md")) p.resize(p.size() - 3);
  return p;
}

// Whether `path` ends with "/" + `tail`: a path named from below a top
// folder ("Sync/Security" for "en/Sync/Security").
bool ends_at_component(std::string_view path, std::string_view tail) {
  // The strict size test keeps the index from wrapping below zero; a path equal to the tail
  // belongs to the earlier whole-path step. For "en/sync/security" and "sync/security" the index
  // is 16 - 13 - 1 = 2, which is the "/".
  return path.size() > tail.size() && ends_with(path, tail) && path[path.size() - tail.size() - 1] == '/';
}

// Every proper tail of `path` that starts after a "/", longest first.
template <typename F>
void for_each_tail(std::string_view path, F&& f) {
  // "a/b/c" gives "b/c", then "c". A "/" at the very end is passed over, as its tail would be
  // empty. The tails are views into the path, so a callback that keeps one must copy it.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (slash + 1 < path.size()) f(path.substr(slash + 1));
}

}  // namespace

std::size_t shared_leading_folders(std::string_view a, std::string_view b) {
  std::size_t run = 0;
  while (!a.empty() && !b.empty()) {
    const std::size_t x = a.find('/'), y = b.find('/');
    // Whole folder names are compared, with case: "sync/a" and "synced/a" share 0, not a partial
    // name.
    if (a.substr(0, x) != b.substr(0, y)) break;
    ++run;
    // On the last name the rest must become empty. Without the test, npos + 1 would wrap to 0 and
    // give the same name back, so two equal folders would be counted without end.
    a = x == std::string_view::npos ? std::string_view() : a.substr(x + 1);
    b = y == std::string_view::npos ? std::string_view() : b.substr(y + 1);
  }
  return run;
}

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::size_t pick_nearest(const std::vector<std::string_view>& paths, const std::vector<std::string_view>& names,
                         std::string_view text, std::string_view from_dir, bool* tied) {
  std::size_t best_run = 0;
  std::vector<std::size_t> best;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The file name is cut off first so that it cannot count as a shared folder. From "a/b", the
    // file "a/x.md" scores 1 and "a/b/x.md" scores 2.
    const std::size_t run = shared_leading_folders(folder_of(paths[i]), from_dir);
    // The empty test lets the first file in even with a run of 0; a strictly longer run then
    // throws out all the shorter ones.
    if (best.empty() || run > best_run) {
      best_run = run;
      best.assign(1, i);
    } else if (run == best_run) {
      best.push_back(i);
    }
  }
  // Of files tied nearest, those in the fewest folders: a root page's link
  // goes to the root file, not to a copy in a sub-folder.
  if (best.size() > 1) {
    const auto depth = [&](std::size_t i) { return std::count(paths[i].begin(), paths[i].end(), '/'); };
    std::ptrdiff_t least = depth(best.front());
    for (std::size_t i : best) least = std::min(least, depth(i));
    // The least depth was taken from these same files, so at least one stays and the final back()
    // has an element. The order is kept too, which makes back() the latest of them in the input.
    std::erase_if(best, [&](std::size_t i) { return depth(i) != least; });
  }
  // A tie that one file of exactly the text's name settles is no tie.
  std::optional<std::size_t> exact;
  std::size_t exact_count = 0;
  // The exact comparison respects case, unlike the steps that found the files. Names of a
  // different count than the paths cannot be paired with them, so this round is then skipped.
  if (best.size() > 1 && names.size() == paths.size())
    for (std::size_t i : best)
      if (names[i] == text) exact = i, ++exact_count;
  // With names "sync", "Sync" and "Sync" still tied for the text "Sync", two are exact: the later
  // one is returned, yet the tie is reported. With a single "Sync" it is not.
  if (tied) *tied = best.size() > 1 && exact_count != 1;
  return exact ? *exact : best.back();
}

std::string page_name_of(std::string_view path) {
  std::string_view name = last_component(path);
  if (name.empty()) return {};
  std::string_view stem = name;
  // The last dot of ".." is at position 1, so without this test the stem would be ".".
  if (name != "..") {
    std::size_t dot = name.rfind('.');
    // The cut is at the last dot: "notes.v2.md" gives "notes.v2". A dot at position 0 does not
    // start an ending, so ".hidden" stays whole.
    if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  }
  return text::decode_lossy(stem);
}

std::string page_slug(std::string_view name_or_path) {
  std::string s = text::decode_lossy(name_or_path);
  if (ends_with(s, ".md")) s.resize(s.size() - 3);
  else if (ends_with(s, ".tvl")) s.resize(s.size() - 4);
  else if (ends_with(s, ".fountain")) s.resize(s.size() - 9);
  // Lowering comes after the endings are tested, so those match in lower case alone: "My Notes.md"
  // gives "my-notes", but "My Notes.MD" gives "my-notes.md".
  s = lower(s);
  for (char& c : s)
    if (c == ' ') c = '-';
  return s;
}

std::string slug_key(std::string_view slug) {
  std::string s = lower(slug);
  // NFC leaves ASCII as it is, so just a string with a byte of 0x80 or above pays for it.
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return text::nfc(s);
  return s;
}

// Each separator is replaced on its own: "Set_Up--Now" gives "set up  now" with two spaces, and
// "/" is kept. Both bytes are ASCII and cannot occur inside a multi-byte UTF-8 character. There is
// no NFC step here as in slug_key.
std::string fold_page_name(std::string_view t) {
  std::string s = lower(t);
  for (char& c : s)
    if (c == '_' || c == '-') c = ' ';
  return s;
}

namespace {

// Whether `key` is lower(name) (with `fold`, fold_page_name(name)), without
// making that form of an ASCII name, which most names are.
bool same_key(std::string_view name, std::string_view key, bool fold) {
  // Full Unicode lowering can change the byte length, so a name with any non-ASCII byte is
  // converted whole instead of compared byte by byte.
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return (fold ? fold_page_name(name) : lower(name)) == key;
  // Lowering and folding ASCII keep one byte for each byte, so a different length already rules
  // out a match.
  if (name.size() != key.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = ascii_lower_char(name[i]);
    if (fold && (c == '_' || c == '-')) c = ' ';
    if (c != key[i]) return false;
  }
  return true;
}

// The steps of resolve_page_path in its order, each listing the entries
// it matches; the first step that matches anything decides. One text
// against the entries once each, with none of PageResolver's maps built.
std::vector<std::size_t> first_step_matches(std::string_view t, const std::vector<PageEntry>& entries) {
  const std::string lowered = lower(t);
  const std::string folded = fold_page_name(t);
  // Entries are visited by rising position, so each step's result is in list order. The tests must
  // agree with the keys PageResolver stores, or the two routes would answer differently.
  const auto matches = [&](auto same) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (same(entries[i])) out.push_back(i);
    return out;
  };
  auto by_case = matches([&](const PageEntry& e) { return same_key(e.page_name, lowered, false); });
  if (!by_case.empty()) return by_case;
  auto by_fold = matches([&](const PageEntry& e) { return same_key(e.page_name, folded, true); });
  // A text without "/" ends here even when nothing was found, so an empty result is returned as it
  // is.
  if (!by_fold.empty() || t.find('/') == std::string_view::npos) return by_fold;
  auto by_path = matches([&](const PageEntry& e) { return lower(path_without_md(e)) == lowered; });
  if (!by_path.empty()) return by_path;
  auto by_folded_path = matches([&](const PageEntry& e) { return fold_page_name(path_without_md(e)) == folded; });
  if (!by_folded_path.empty()) return by_folded_path;
  // Both forms are tested inside one call per entry, so an entry that fits both is listed once.
  // "Sync/Set-Up" finds "en/sync/set_up.md" through the folded form "sync/set up".
  return matches([&](const PageEntry& e) {
    const std::string p = path_without_md(e);
    return ends_at_component(lower(p), lowered) || ends_at_component(fold_page_name(p), folded);
  });
}

}  // namespace

std::optional<std::size_t> resolve_page_entry(std::string_view t, const std::vector<PageEntry>& entries) {
  const std::vector<std::size_t> found = first_step_matches(t, entries);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::optional<std::string> resolve_page_path(std::string_view t, const std::vector<PageEntry>& entries) {
  const auto found = resolve_page_entry(t, entries);
  if (!found) return std::nullopt;
  return entries[*found].page_name;
}

std::vector<std::size_t> ambiguous_matches(std::string_view t, const std::vector<PageEntry>& entries) {
  std::vector<std::size_t> found = first_step_matches(t, entries);
  if (found.size() < 2) found.clear();
  return found;
}

PageResolver::PageResolver(const std::vector<PageEntry>& entries) {
  // Names and paths are copied, so the resolver does not need the list afterwards. The positions
  // it returns still refer to that list's order.
  names_.reserve(entries.size());
  paths_.reserve(entries.size());
  for (const PageEntry& e : entries) {
    names_.push_back(e.page_name);
    paths_.push_back(e.path);
  }
  // The four key maps are independent: a large vault fills them at once.
  const auto fill = [&](Keys& keys, auto key_of) {
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The first entry keeps the key and later ones are added behind it: "Sync" at 0, "sync" at 4
      // and "SYNC" at 7 give first 0 and others 4 and 7, already in rising order.
      const auto [it, fresh] = keys.try_emplace(key_of(entries[i]), Hit{i});
      if (!fresh) {
        it->second.many = true;
        it->second.others.push_back(i);
      }
    }
  };
  const auto lower_name = [&] { fill(by_lower_name_, [](const PageEntry& e) { return lower(e.page_name); }); };
  const auto folded_name = [&] {
    fill(by_folded_name_, [](const PageEntry& e) { return fold_page_name(e.page_name); });
  };
  const auto lower_path = [&] { fill(by_lower_path_, [](const PageEntry& e) { return lower(path_without_md(e)); }); };
  const auto folded_path = [&] {
    fill(by_folded_path_, [](const PageEntry& e) { return fold_page_name(path_without_md(e)); });
  };
  // Tails under both comparisons go in one map: an entry whose two forms
  // give the same tail counts once.
  const auto tails = [&] {
    by_tail_.reserve(entries.size() * 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string p = path_without_md(entries[i]);
      const auto add = [&](std::string_view tail) {
        if (tail.find('/') == std::string_view::npos) return;  // only texts with a "/" get here
        const auto [it, fresh] = by_tail_.try_emplace(std::string(tail), Hit{i});
        Hit& h = it->second;
        // An entry offers its lower-cased and folded tails one after the other, so a repeat can
        // only be the first entry or the last one added; no search through the others is needed.
        if (!fresh && h.first != i && (h.others.empty() || h.others.back() != i)) {
          h.many = true;
          h.others.push_back(i);
        }
      };
      // The temporary string lives until the call ends, and add copies each tail into its key, so
      // no view outlasts it.
      for_each_tail(lower(p), add);
      for_each_tail(fold_page_name(p), add);
    }
  };
  if (entries.size() < 2048) {
    lower_name(), folded_name(), lower_path(), folded_path(), tails();
    return;
  }
  // Each function writes one map of its own and otherwise just reads the entries. A new one must
  // keep to that, because these calls may overlap.
  run_together(lower_name, folded_name, lower_path, folded_path, tails);
}

std::optional<std::string> PageResolver::resolve(std::string_view t) const {
  const auto found = resolve_entry(t);
  if (!found) return std::nullopt;
  return names_[*found];
}

std::optional<std::size_t> PageResolver::resolve_entry(std::string_view t) const {
  // Each step: exactly one entry is the answer, several end the search with
  // nothing, none passes on to the next step.
  enum class Step { None, Answer, Stop };
  std::optional<std::size_t> answer;
  auto step = [&](const Keys& keys, const std::string& key) {
    auto it = keys.find(key);
    if (it == keys.end()) return Step::None;
    if (it->second.many) return Step::Stop;
    answer = it->second.first;
    return Step::Answer;
  };

  const std::string lowered = lower(t);
  const std::string folded = fold_page_name(t);
  // When the key has several entries, answer is still unset, so the same return gives nothing for
  // a Stop and the position for an Answer.
  if (Step s = step(by_lower_name_, lowered); s != Step::None) return answer;
  if (Step s = step(by_folded_name_, folded); s != Step::None) return answer;
  // A root file such as "plan.tvl" has a path key without "/", but a text without one is not
  // compared with it.
  if (t.find('/') == std::string_view::npos) return std::nullopt;
  if (Step s = step(by_lower_path_, lowered); s != Step::None) return answer;
  if (Step s = step(by_folded_path_, folded); s != Step::None) return answer;
  // Both forms of the text are asked: one entry must not count twice.
  const auto a = by_tail_.find(lowered), b = by_tail_.find(folded);
  const Hit* x = a == by_tail_.end() ? nullptr : &a->second;
  const Hit* y = b == by_tail_.end() ? nullptr : &b->second;
  // A folded tail shared by several entries stops the search even if the lower-cased one is
  // unique. With "x/a/b_c.md" and "y/a/b-c.md", the text "a/b-c" has one lower-cased match, but
  // "a/b c" belongs to both, so there is no answer.
  if ((x && x->many) || (y && y->many) || (x && y && x->first != y->first)) return std::nullopt;
  if (x || y) answer = (x ? x : y)->first;
  return answer;
}

std::optional<std::size_t> PageResolver::first_named(std::string_view t) const {
  const std::string lowered = lower(t);
  const std::string folded = fold_page_name(t);
  const auto in = [](const Keys& keys, const std::string& key) -> const Hit* {
    const auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  };
  const Hit* hit = in(by_lower_name_, lowered);
  if (!hit) hit = in(by_folded_name_, folded);
  if (!hit && t.find('/') != std::string_view::npos) {
    hit = in(by_lower_path_, lowered);
    if (!hit) hit = in(by_folded_path_, folded);
    if (!hit) hit = in(by_tail_, lowered);
    if (!hit) hit = in(by_tail_, folded);
  }
  if (!hit) return std::nullopt;
  return hit->first;
}

std::vector<std::size_t> PageResolver::candidates(std::string_view t) const {
  std::vector<std::size_t> out;
  const auto all = [&](const Hit& h) {
    // The two tail lookups can bring up the same entry, so each position is looked for before it
    // is added.
    if (std::find(out.begin(), out.end(), h.first) == out.end()) out.push_back(h.first);
    for (std::size_t i : h.others)
      if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  };
  const auto step = [&](const Keys& keys, const std::string& key) {
    const auto it = keys.find(key);
    if (it != keys.end()) all(it->second);
    return !out.empty();
  };
  const std::string lowered = lower(t);
  const std::string folded = fold_page_name(t);
  // The second map is asked only when the first gave nothing, since step reports whether anything
  // has been gathered so far.
  if (step(by_lower_name_, lowered) || step(by_folded_name_, folded)) return out;
  if (t.find('/') == std::string_view::npos) return out;
  if (step(by_lower_path_, lowered) || step(by_folded_path_, folded)) return out;
  // Both tail forms are gathered as one step, so neither call depends on the other. If they give
  // 4, 7 and then 2, 4, 7, the list becomes 4, 7, 2, and the sort restores scan order.
  step(by_tail_, lowered);
  step(by_tail_, folded);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::size_t> PageResolver::resolve_entry_near(std::string_view t, std::string_view from_dir,
                                                            bool* tied) const {
  // Cleared up front because pick_nearest, which sets it otherwise, is not reached with no match
  // or a single one.
  if (tied) *tied = false;
  const std::vector<std::size_t> found = candidates(t);
  if (found.empty()) return std::nullopt;
  if (found.size() == 1) return found.front();
  std::vector<std::string_view> paths, names;
  paths.reserve(found.size());
  names.reserve(found.size());
  // The views point into the resolver's own strings, so nothing is copied. Both lists must follow
  // the order of found.
  for (std::size_t i : found) {
    paths.push_back(paths_[i]);
    names.push_back(names_[i]);
  }
  // pick_nearest answers with an index into the lists it was given, so it is mapped back: with
  // found 3 and 8, an index of 1 means entry 8.
  return found[pick_nearest(paths, names, t, from_dir, tied)];
}

bool PageResolver::names_any(std::string_view t) const {
  const std::string lowered = lower(t);
  const std::string folded = fold_page_name(t);
  if (by_lower_name_.count(lowered) || by_folded_name_.count(folded)) return true;
  if (t.find('/') == std::string_view::npos) return false;
  return by_lower_path_.count(lowered) || by_folded_path_.count(folded) || by_tail_.count(lowered) ||
         by_tail_.count(folded);
}

}  // namespace skav::scanner
