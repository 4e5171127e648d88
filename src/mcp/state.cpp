#include "mcp/state.hpp"

#include <algorithm>
#include <utility>

#include "base/text/text.hpp"

namespace skav::mcp {

const PageRecord* McpState::record(std::string_view name) const {
  const auto it = record_of_name.find(std::string(name));
  return it == record_of_name.end() ? nullptr : &page_records[it->second];
}

std::string McpState::joined(std::string_view rel) const {
  std::string out = vault_root;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::shared_ptr<const McpState> make_state(std::shared_ptr<const vault::LoadedVault> vault,
                                           std::shared_ptr<const search_index::SearchIndex> index,
                                           std::string transport) {
  auto s = std::make_shared<McpState>();
  s->vault_root = vault->root;
  s->page_records.reserve(vault->files.size());
  s->page_names.reserve(vault->files.size());
  for (const types::ParsedFile& f : vault->files) {
    s->page_records.push_back({f.page_name, f.path});
    s->page_names.push_back(f.page_name);
  }
  std::sort(s->page_names.begin(), s->page_names.end());
  s->similarity_candidates = fuzzy::page_candidates(vault->files);
  s->lowered_names.reserve(s->page_names.size());
  for (std::size_t i = 0; i < s->page_names.size(); ++i) {
    s->lowered_names.push_back(text::to_lower(s->page_names[i]));
    s->first_of_lowered.emplace(s->lowered_names.back(), i);
  }
  for (std::size_t i = 0; i < s->page_records.size(); ++i) {
    s->record_of_name.emplace(s->page_records[i].page_name, i);
    s->record_of_lowered.emplace(text::to_lower(s->page_records[i].page_name), i);
  }
  s->files = std::make_shared<const fs::ConfinedRoot>(s->vault_root);
  s->vault = std::move(vault);
  s->search_index = std::move(index);
  s->transport = std::move(transport);
  s->started = std::chrono::steady_clock::now();
  return s;
}

}  // namespace skav::mcp
