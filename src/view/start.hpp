// What the viewer needs from a loaded vault, and the choice of the start
// page: for any front that opens the viewer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "vault/vault.hpp"
#include "view/app.hpp"

namespace skav::view {

class StartTable;

struct StartRequest {
  std::optional<std::string> page;  // as typed
  bool no_input = false;            // no picker
  std::uint8_t context_lines = 5;
  std::uint8_t main_width = 58;
  tui::ColorLevel color_level = tui::ColorLevel::Named;
  bool debug_render = false;
};

using Candidates = std::vector<std::pair<std::string, std::string>>;
// Asks the user to choose among the closest pages; none when they quit.
using Picker = std::function<Result<std::optional<std::string>>(std::string_view query, const Candidates&)>;

// One page's.
std::vector<BacklinkEntry> backlinks_of_page(const vault::LoadedVault& vault, std::string_view page);

// The viewer's start: the page typed (resolved by name, slug or path), no
// page when none is typed, or the picker's choice when the text matches no
// page. Nothing when the picker ends without a choice. Fails with "No page
// specified (--no-input set; picker disabled)" or "Page not found:
// '<PAGE>' (--no-input set; skipping picker)" when `no_input` forbids the
// picker, and with the picker's own failure. The pages are those of the
// vault at `vault_root`, in the loader's order; `backlinks` gives a page's
// while the viewer runs.
Result<std::optional<AppOptions>> prepare_start(std::string vault_root, std::vector<scanner::PageEntry> pages,
                                                BacklinkSource backlinks, const StartRequest& request,
                                                const Picker& picker);
// The options of a first frame drawn from a start table, for the page
// `name` the table names (StartTable::only_named): the page, and of the
// other pages only those its links name, which are all the frame shows.
// The whole list comes with the load (replace_pages).
AppOptions first_frame_start(const std::string& vault_root, const StartTable& table, const std::string& name,
                             const StartRequest& request);

// The same over a loaded vault, whose graph gives the backlinks: the vault
// outlives the options.
Result<std::optional<AppOptions>> prepare_start(const vault::LoadedVault& vault, const StartRequest& request,
                                                const Picker& picker);

}  // namespace skav::view
