// The `build` front: loads the vault as it is now, maps the arguments onto
// the publishing pipeline (site/publish.hpp) and prints its summary.
#include "main/commands/build.hpp"

#include <cstdlib>
#include <string>

#include "base/output.hpp"
#include "base/progress/progress.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "site/publish.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command build_command() {
  Command c("build");
  c.arg(option("out_dir", "out-dir", "OUT_DIR", "Output directory")
            .short_name('o')
            .alias("out")
            .value_parser(build::path_value(Hint::DirPath))
            .default_value("dist"));
  c.arg(option("theme", "theme", "THEME", "Theme name (looks in .skav/themes/<name>/)").default_value("default"));
  c.arg(option("public", "public", "PUBLIC",
               "Public directory whose contents are copied over the output root (overrides "
               "generated pages)")
            .value_parser(build::path_value(Hint::DirPath)));
  c.arg(option("site_url", "site-url", "SITE_URL",
               "Canonical site URL (e.g. `https://notes.example.org`). Used to emit absolute "
               "og:image / twitter:image URLs so social-card scrapers can resolve them. Without "
               "this flag, image URLs are root-relative (`/slug/og.png`) which only works when "
               "the vault is served from the domain root")
            .value_parser(ValueParser::string().with_hint(Hint::Url)));
  c.arg(flag(
      "safe_mode", "safe-mode",
      std::string(kSafeModeHelp) + " Vault hooks and undeclared theme hooks are skipped with a stderr line per skip"));
  c.arg(flag("strict_parsers", "strict-parsers",
             "Make mixed-parser configurations fatal. By default, pages whose resolved parser "
             "doesn't match a matched ecosystem hook's expected parser produce a warning; under "
             "`--strict-parsers` the warning is promoted to an error"));
  augment_scan_args(c);
  c.about("Generate a static HTML site from the vault")
      .after_long_help(
          "Output:\n"
          "  The site goes to -o/--out-dir (dist/ in the current folder by default).\n"
          "  The summary line goes to standard error. With --json, or when standard\n"
          "  output is a pipe or a file, standard output holds one JSON object:\n"
          "  {\"pages\", \"folder_indexes\", \"out_dir\"}.");
  return c;
}

mapping::Mapped<Build> build_from_matches(const cli::ArgMatches& m) {
  Build b;
  SKAV_MAP_TRY(out_dir, mapping::required_string(m, "out_dir"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  b.out_dir = std::move(out_dir);
  b.theme = std::move(theme);
  b.public_ = mapping::optional_string(m, "public");
  b.site_url = mapping::optional_string(m, "site_url");
  SKAV_MAP_TRY(safe_mode, mapping::required_flag(m, "safe_mode"));
  SKAV_MAP_TRY(strict_parsers, mapping::required_flag(m, "strict_parsers"));
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  b.safe_mode = safe_mode;
  b.strict_parsers = strict_parsers;
  b.scan = std::move(scan);
  return b;
}

}  // namespace cmd

Status cmd_build(const GlobalOptions& cli, OutputMode mode, const cmd::Build& args) {
  // A snapshot's records with today's page files would give a site that
  // never existed.
  if (cli.at) return fail(ErrorKind::Usage, "`build` writes the vault as it is now; --at is not supported here");
  // The site needs none of the vault's cache files on disk: they are
  // written beside the build.
  // Pages rendered of the total, on standard error when a person watches
  // it, as `index` shows its steps.
  std::optional<progress::TerminalLine> line;
  if (is_terminal(2)) line.emplace(progress::TerminalLine::Options{});
  vault::OpenOptions open = open_options(cli, args.scan);
  open.defer_cache_write = true;
  auto loaded = vault::load(open);
  if (!loaded) return fail(std::move(loaded.error()));

  const char* no_brotli = std::getenv("SKAV_NO_BROTLI");
  site::PublishOptions options{.out_dir = args.out_dir,
                               .theme = args.theme,
                               .verbose = cli.verbose > 0,
                               .public_dir = args.public_,
                               .site_url = args.site_url,
                               .brotli = !(no_brotli && std::string_view(no_brotli) == "1"),
                               .threads = 0,
                               .safe_mode = args.safe_mode,
                               .strict_parsers = args.strict_parsers,
                               .log = stderr_log()};
  if (line) {
    options.progress = line->callback();
    // A line of the build takes the place of the progress line.
    options.log = [&line](std::string_view text) {
      line->finish();
      write_stderr(std::string(text) + "\n");
    };
  }
  if (mode == OutputMode::Json)
    options.built = [&line](const site::BuildReport& report) {
      if (line) line->finish();
      return print_json_result(site::summary_of(report));
    };
  auto report = site::publish(*loaded, options);
  if (line) line->finish();
  if (!report) return fail(std::move(report.error()));
  // The process ends right after: what the build holds and the load are
  // left to it, rather than freed record by record, which at 10,000 pages
  // costs tens of milliseconds after the site is written.
  left_to_exit(std::move(report->held));
  kept_to_exit(std::move(*loaded));
  return {};
}

}  // namespace skav::main
