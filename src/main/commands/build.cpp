// The `build` front: loads the vault as it is now, maps the arguments onto
// the publishing pipeline (site/publish.hpp) and prints its summary.
#include <cstdlib>
#include <string>

#include "base/output.hpp"
#include "base/progress/progress.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "site/publish.hpp"

namespace skav::main {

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
