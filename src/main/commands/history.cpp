// `history timeline`, `history page` and `history log`: the snapshots, one
// page across them, and the vault-level deltas between them, as tables or
// JSON. Read-only: without a history they fail, creating nothing.
#include "main/commands/history.hpp"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/table.hpp"
#include "base/time/time.hpp"
#include "history/access.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "scanner/names.hpp"

namespace skav::main {

namespace cmd {

using namespace build;
using cli::Arg;

namespace {
// The default is given as text, like typed input, so a limit is present even when the user names
// none. The required_unsigned calls in history_from_matches rely on that.
Arg limit_option(std::string help) {
  return option("limit", "limit", "LIMIT", std::move(help))
      .value_parser(ValueParser::unsigned_int(64))
      .default_value("20");
}
}  // namespace

// Each subcommand is moved into the group once its arguments and texts are set. Its name must
// match a branch in history_from_matches, and its argument ids the keys looked up there.
cli::Command history_command() {
  cli::Command c = group("history");

  cli::Command timeline("timeline");
  timeline.arg(limit_option("Maximum number of snapshots to show (most recent first)"));
  timeline.about("List recent snapshots with timestamps and brief graph stats");
  c.subcommand(std::move(timeline));

  cli::Command page("page");
  page.arg(positional("name", "NAME", "Page name (case-insensitive)")
               .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName))
               .required());
  page.arg(limit_option("Maximum number of snapshots to show"));
  page.about("Show the evolution of a specific page across snapshots");
  c.subcommand(std::move(page));

  cli::Command log("log");
  log.arg(option("since", "since", "TIME-EXPR",
                 "Show only snapshots since this time expression (ISO 8601, relative natural "
                 "language, or VCS ref). E.g. \"2024-01-15\", \"3 days ago\", \"last monday\", "
                 "\"HEAD~5\""));
  log.arg(limit_option("Maximum number of entries to show (most recent first)"));
  log.about("Reverse-chronological timeline of graph-level deltas");
  log.long_about(
      "Reverse-chronological timeline of graph-level deltas.\n\n"
      "Each row shows what changed between consecutive snapshots: pages added or removed, and "
      "net link-count deltas. Identical vault states (same vault_root_hash) are collapsed into a "
      "single entry.");
  c.subcommand(std::move(log));

  c.about("Browse vault history timeline");
  c.long_about(
      "Browse vault history timeline\n\n"
      "Shows the list of temporal snapshots and allows querying graph evolution.");
  return c;
}

// Turns the chosen subcommand into the matching alternative of History, whose type is what
// cmd_history later dispatches on. An argument that cannot be mapped ends the function early with
// the mapping error.
mapping::Mapped<History> history_from_matches(const cli::ArgMatches& m) {
  auto sel = build::nested_subcommand(m);
  if (!sel) return tl::unexpected(sel.error());
  const cli::ArgMatches& sub = sel->matches;
  if (sel->name == "timeline") {
    SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(sub, "limit"));
    return History{history::Timeline{limit}};
  }
  if (sel->name == "page") {
    SKAV_MAP_TRY(name, mapping::required_string(sub, "name"));
    SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(sub, "limit"));
    return History{history::Page{std::move(name), limit}};
  }
  if (sel->name == "log") {
    auto since = mapping::optional_string(sub, "since");
    SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(sub, "limit"));
    return History{history::Log{std::move(since), limit}};
  }
  return tl::unexpected(mapping::invalid_subcommand(sel->name));
}

}  // namespace cmd

namespace {

// The timeline prints this text and the log the next one; in JSON the same text goes under the
// "message" key.
constexpr const char* kNoSnapshotsYet = "No snapshots yet. Run `skav index` to create the first snapshot.";
constexpr const char* kNoSnapshotsFound = "No snapshots found. Run `skav index` to create the first snapshot.";

// The common start of the three subcommands: the canonical vault root, its
// history opened for `what`, and the newest `limit` snapshots.
struct Listed {
  std::string root;
  std::vector<history::SnapshotInfo> snapshots;
};

// `what` completes the text handed to list_existing_snapshots, as in "opening jj workspace for
// history page". The root is returned along with the snapshots because page and log need it again
// to read the states behind them.
Result<Listed> list_for(const GlobalOptions& cli, std::string_view what, std::size_t limit) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto snaps = history::list_existing_snapshots(*root, fmt::format("opening jj workspace for {}", what), limit);
  if (!snaps) return fail(std::move(snaps.error()));
  // The root is moved out last, since the listing above still reads it.
  return Listed{std::move(*root), std::move(*snaps)};
}

// Records written through the generic value, so their keys come out sorted.
template <class T>
Result<json::Value> value_of(const T& record) {
  auto v = json::to_value(record);
  if (!v) return fail(v.error().to_error());
  return std::move(*v);
}

Status print_value(const json::Value& v) { return print_json_result(v); }

Status print_table(const Table& t) {
  write_stdout(t.render());
  return {};
}

// Shortens ids for the tables; the JSON rows do not pass through it. An id of fewer than 12
// characters comes back unchanged, as substr stops at the end.
std::string first12(const std::string& id) { return id.substr(0, 12); }

Status timeline(const GlobalOptions& cli, OutputMode mode, const cmd::history::Timeline& args) {
  // At least one snapshot is listed, so that `--limit 0` on a history with
  // snapshots shows the empty table rather than the no-snapshots message.
  const auto limit = static_cast<std::size_t>(args.limit);
  // With --limit 0 this asks for 1 snapshot, with --limit 5 for 5.
  auto listed = list_for(cli, "history timeline", std::max<std::size_t>(limit, 1));
  if (!listed) return fail(std::move(listed.error()));
  const auto& snaps = listed->snapshots;
  // An empty history counts as success. JSON readers still find "snapshots", as an empty array,
  // next to the message.
  if (snaps.empty()) {
    if (mode == OutputMode::Table) {
      write_stdout(fmt::format("{}\n", kNoSnapshotsYet));
      return {};
    }
    json::Value out;
    out["message"] = kNoSnapshotsYet;
    out["snapshots"] = json::Value::Array{};
    return print_value(out);
  }
  // Takes the limit as the user gave it, not the raised one, so that for 0 the one snapshot listed
  // above does not become a row.
  std::vector<history::TimelineEntry> entries = history::core::timeline_entries(snaps, limit);
  if (mode == OutputMode::Table) {
    Table t({"Change ID", "Timestamp", "Indexed"});
    for (const auto& e : entries) t.add_row({first12(e.change_id), e.timestamp, e.has_cached_index ? "yes" : "no"});
    return print_table(t);
  }
  auto rows = value_of(entries);
  if (!rows) return fail(std::move(rows.error()));
  json::Value out;
  out["snapshots"] = std::move(*rows);
  return print_value(out);
}

// Lists up to a fixed bound and not up to args.limit, because the limit is meant for the rows of
// this page's history. A limit of 5 applied to the listing would look at the 5 newest snapshots
// alone, even if the page is missing from them.
Status page(const GlobalOptions& cli, OutputMode mode, const cmd::history::Page& args) {
  auto listed = list_for(cli, "history page", history::kSnapshotListLimit);
  if (!listed) return fail(std::move(listed.error()));
  const auto& snaps = listed->snapshots;
  history::SnapshotStates states = history::snapshot_parsed_files(listed->root, snaps);
  // A page named by its path ("Sync/Security") is the page of its file's
  // name: no page name holds a "/".
  const std::string name = args.name.find('/') != std::string::npos ? scanner::page_name_of(args.name) : args.name;
  std::vector<history::PageHistoryEntry> rows =
      history::core::page_history(name, snaps, states, static_cast<std::size_t>(args.limit));
  // Unlike an empty result in timeline or log, finding no row is an error in both output modes.
  // The message names the page as the user typed it.
  if (rows.empty()) return fail(fmt::format("PAGE_NOT_FOUND: page '{}' not found in any snapshot", args.name));
  if (mode == OutputMode::Table) {
    Table t({"Timestamp", "Links", "Backlinks", "Orphan", "Changes"});
    for (const auto& r : rows) {
      t.add_row({r.timestamp, std::to_string(r.link_count), std::to_string(r.backlink_count),
                 r.is_orphan ? "yes" : "no", history::core::page_changes_text(r.delta)});
    }
    return print_table(t);
  }
  auto values = value_of(rows);
  if (!values) return fail(std::move(values.error()));
  json::Value out;
  // Also the name as typed, so for "Sync/Security" the JSON repeats the path and not the name used
  // for the lookup.
  out["page"] = args.name;
  out["snapshots"] = std::move(*values);
  return print_value(out);
}

// As in page, args.limit does not cut the listing. It goes to vault_history together with --since,
// so that the time filter is applied to more than the newest `limit` snapshots.
Status log(const GlobalOptions& cli, OutputMode mode, const cmd::history::Log& args) {
  auto listed = list_for(cli, "history log", history::kSnapshotListLimit);
  if (!listed) return fail(std::move(listed.error()));
  // One reading of the local clock is passed down as the reference point, so that an expression
  // such as "3 days ago" is measured from a single moment.
  const time::DateTime now = time::now_local();
  auto entries = history::core::vault_history(listed->snapshots, listed->root, args.since,
                                              static_cast<std::size_t>(args.limit), now);
  if (!entries) return fail(std::move(entries.error()).context("building vault history"));
  // No entries is a success here too, with the message in place of an empty table.
  if (entries->empty()) {
    if (mode == OutputMode::Table) {
      write_stdout(fmt::format("{}\n", kNoSnapshotsFound));
      return {};
    }
    json::Value out;
    out["entries"] = json::Value::Array{};
    out["message"] = kNoSnapshotsFound;
    return print_value(out);
  }
  if (mode == OutputMode::Table) {
    Table t({"Change ID", "Timestamp", "Pages", "Links", "+Pages", "-Pages", "+Links", "-Links"});
    for (const auto& e : *entries) {
      std::vector<std::string> row{first12(e.change_id), e.timestamp, std::to_string(e.total_pages),
                                   std::to_string(e.total_links)};
      if (e.delta) {
        // Page changes are kept as lists, so their sizes are shown, while the link changes are
        // already numbers.
        row.push_back(std::to_string(e.delta->pages_added.size()));
        row.push_back(std::to_string(e.delta->pages_removed.size()));
        row.push_back(std::to_string(e.delta->links_added));
        row.push_back(std::to_string(e.delta->links_removed));
      } else {
        // Without a delta the four change columns get a dash, so the row still has 4 + 4 = 8 cells
        // to match the headers. A dash, unlike a 0, shows that there is no comparison to report.
        row.insert(row.end(), 4, "\u2014");
      }
      t.add_row(std::move(row));
    }
    return print_table(t);
  }
  auto values = value_of(*entries);
  if (!values) return fail(std::move(values.error()));
  json::Value out;
  out["entries"] = std::move(*values);
  return print_value(out);
}

}  // namespace

Status cmd_history(const GlobalOptions& cli, OutputMode mode, const cmd::History& args) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        // The test has to be `if constexpr`: a plain `if` would compile all three calls for each
        // type, and timeline does not accept a Page. The last branch has no test of its own, so a
        // new alternative needs one above it.
        if constexpr (std::is_same_v<T, cmd::history::Timeline>) {
          return timeline(cli, mode, c);
        } else if constexpr (std::is_same_v<T, cmd::history::Page>) {
          return page(cli, mode, c);
        } else {
          return log(cli, mode, c);
        }
      },
      args.command);
}

}  // namespace skav::main
