/*
 * Turns a change kind into the same word that its JSON form uses.
 */
#include "history/records.hpp"

namespace skav::history {

std::string_view change_kind_text(ChangeKind k) {
  switch (k) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Modified: return "modified";
    case ChangeKind::Removed: return "removed";
  }
  return "added";
}

}  // namespace skav::history
