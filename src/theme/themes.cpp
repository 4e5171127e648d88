/*
 * Manages the themes of a vault, each a directory under the path themes_dir gives, where an
 * installed theme takes precedence over a bundled one of the same name. An install validates its
 * arguments, fills a staging directory through install_from_git, reads the manifest to settle the
 * name, writes the source record and only then moves the directory to its final place. Listing,
 * removing, exporting and resolving work on the same directory and consult the bundled themes for
 * names that are not installed or are shadowed. Problems that need not stop a command go to the
 * Reporter as warnings, the others come back as errors.
 */
#include "theme/themes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/output.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"
#include "types/state_dir.hpp"

namespace skav::theme {

namespace {

using config::join_path;

// Either callback of the Reporter may be unset, in which case the line is dropped.
void warn(const Reporter& r, const std::string& line) {
  if (r.warning) r.warning(line);
}
void verbose(const Reporter& r, const std::string& line) {
  if (r.verbose) r.verbose(line);
}

// lstat does not follow links, so a dangling symbolic link counts as existing and its name is not
// taken for a free one.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error os_error(int err, std::string outer) { return Error::from_errno(err).context(std::move(outer)); }

// The nanoseconds within the current second, the number in a staging name.
long clock_nanos() {
  timespec ts{};
  // Zero is good enough when the clock fails: the number is only a starting point, and the callers
  // count up from it until a name is free.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return ts.tv_nsec;
}

// A directory name under `dir` starting with `prefix` that nothing uses
// yet, created empty so no other install takes it.
Result<std::string> claim_dir(const std::string& dir, std::string_view prefix) {
  long n = clock_nanos();
  for (int tries = 0; tries < 1000; ++tries, ++n) {
    std::string path = join_path(dir, fmt::format("{}{}", prefix, n));
    // mkdir tests and claims the name in one step, so two installs cannot both get it. A taken
    // number moves on to the next, 512 to 513, while an error other than EEXIST would recur and
    // ends the loop at once.
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return fail(os_error(errno, fmt::format("failed to create {}", path)));
  }
  return fail(fmt::format("failed to create a staging directory in {}", dir));
}

// A name under `dir` starting with `prefix` that nothing uses yet.
std::string unused_name(const std::string& dir, std::string_view prefix) {
  long n = clock_nanos();
  std::string path;
  // Unlike claim_dir this creates nothing, because the caller renames a directory to the name it
  // gets.
  do {
    path = join_path(dir, fmt::format("{}{}", prefix, n++));
  } while (exists(path));
  return path;
}

Status write_new_file(const std::string& path, std::string_view bytes) {
  // An existing file is emptied and rewritten, but a symbolic link at `path` makes the open fail,
  // so the bytes never land in the link's target.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(os_error(errno, fmt::format("failed to write {}", path)));
  if (int err = write_all(fd.get(), bytes); err != 0)
    return fail(os_error(err, fmt::format("failed to write {}", path)));
  // Closed by hand because some file systems report a failed write only at close. release() gives
  // up ownership first, so the descriptor is not closed a second time by the destructor.
  if (::close(fd.release()) != 0) return fail(os_error(errno, fmt::format("failed to write {}", path)));
  return {};
}

// Removes a directory the install made, ignoring failures.
void discard(const std::string& path) { (void)fs::remove_tree(path); }

// The staging directory becomes `final`: a rename, or a copy where the
// rename cannot be done. On failure nothing is left at `final`.
Status move_into_place(const std::string& staging, const std::string& final_dir) {
  // A rename within one file system makes the whole theme appear at once. Any failure, such as
  // staging and target being on different file systems, leads to the copy.
  if (::rename(staging.c_str(), final_dir.c_str()) == 0) return {};
  Status copied = copy_dir_recursive(staging, final_dir);
  // The copy's result is already held in `copied`, so staging can go whether it succeeded or not.
  discard(staging);
  if (!copied) {
    // A half-copied theme must not stay behind: install_theme needs this name free to move the
    // previous version back.
    discard(final_dir);
    return copied;
  }
  return {};
}

}  // namespace

std::string themes_dir(std::string_view vault_root) {
  return join_path(types::state_dir(std::string(vault_root)), "themes");
}

Result<std::string> resolve_vault_root(std::string_view dir, std::string_view prefix) {
  // An empty `dir` means the current directory, though the error message still shows the argument
  // as it was given.
  std::string d(dir.empty() ? "." : dir);
  char buf[PATH_MAX];
  // realpath resolves links and fails for a path that does not exist, so the vault directory must
  // be there already.
  if (!::realpath(d.c_str(), buf)) return fail(os_error(errno, fmt::format("{} {}", prefix, dir)));
  return std::string(buf);
}

bool is_builtin_theme(std::string_view name) {
  for (const std::string& n : templating::builtin_theme_names()) {
    if (n == name) return true;
  }
  return false;
}

std::vector<templating::ThemeFileRecord> bundled_theme_files(std::string_view name) {
  return templating::builtin_dir_file_records(name);
}

// --- list -----------------------------------------------------------------------

Result<ThemeList> list_themes(const std::string& vault_root, const Reporter& report) {
  std::vector<ThemeListRow> bundled;
  for (const std::string& name : templating::builtin_theme_names()) {
    // There are three outcomes: an error is reported, a missing manifest passes silently, and a
    // loaded one fills in the details. The theme gets its row in each case.
    auto m = templating::load_builtin_manifest(name);
    if (!m)
      warn(report, fmt::format("warning: failed to load bundled manifest for {}: {}", config::quoted(name),
                               m.error().message()));
    ThemeListRow row{.name = name, .source = "bundled", .version = {}, .description = {}, .origin_url = {}};
    if (m && *m) {
      row.version = (*m)->theme.version;
      row.description = (*m)->theme.description;
    }
    bundled.push_back(std::move(row));
  }

  std::vector<ThemeListRow> rows;
  const std::string dir = themes_dir(vault_root);
  if (fs::is_dir(dir)) {
    auto entries = fs::list_dir(dir);
    if (!entries) return fail(entries.error().error().context(fmt::format("failed to read {}", dir)));
    for (const fs::DirEntry& e : *entries) {
      const std::string path = join_path(dir, e.name);
      // Plain files in the themes directory are not themes, and a name that is not valid UTF-8 is
      // left out of the list.
      if (!fs::is_dir(path) || !text::is_valid_utf8(e.name)) continue;
      ThemeListRow row{.name = e.name,
                       .source = is_builtin_theme(e.name) ? "installed (shadows bundled)" : "installed",
                       .version = {},
                       .description = {},
                       .origin_url = {}};
      auto m = config::ThemeManifest::load_from_dir(path);
      // A broken manifest costs the row its version and description, not its place in the list.
      if (!m) {
        warn(report, fmt::format("warning: failed to load manifest for installed theme {}: {}", config::quoted(e.name),
                                 m.error().message()));
      } else if (*m) {
        row.version = (*m)->theme.version;
        row.description = (*m)->theme.description;
      }
      const std::string record = join_path(path, config::kThemeSourceFile);
      // Checked before reading, so a theme without a source record, such as an exported one,
      // causes no warning.
      if (exists(record)) {
        auto text = fs::read_text_file(record);
        if (!text) {
          warn(report, fmt::format("warning: failed to read .skav-source.toml for {}: {}", config::quoted(e.name),
                                   text.error().chain().back()));
        } else if (auto src = config::read_provenance(*text); !src) {
          warn(report, fmt::format("warning: failed to parse .skav-source.toml for {}: {}", config::quoted(e.name),
                                   src.error().message()));
        } else {
          row.origin_url = src->source.url;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  for (ThemeListRow& b : bundled) {
    // An installed theme replaces the bundled row of the same name, so a shadowed theme shows up
    // once, with its installed details.
    bool shadowed = std::any_of(rows.begin(), rows.end(), [&](const ThemeListRow& r) { return r.name == b.name; });
    if (!shadowed) rows.push_back(std::move(b));
  }
  // Names compare byte by byte, which puts "Zen" before "ash".
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ThemeListRow& a, const ThemeListRow& b) { return a.name < b.name; });
  ThemeList out;
  // Counted before the move, which leaves `rows` empty.
  out.total = rows.size();
  out.themes = std::move(rows);
  return out;
}

// --- install --------------------------------------------------------------------

Result<ThemeHooks> theme_hooks(const std::string& theme_dir) {
  ThemeHooks out;
  const std::string hooks = join_path(theme_dir, "hooks");
  // A theme without a hooks directory is normal and gives two empty lists, not an error.
  if (!fs::is_dir(hooks)) return out;
  auto entries = fs::list_dir(hooks);
  if (!entries) return fail(entries.error().error().context(fmt::format("failed to read {}", hooks)));
  for (const fs::DirEntry& e : *entries) {
    // Names must match exactly: "transform" is a hook, "transform.sh" is not, and neither is a
    // directory called "transform".
    if (!fs::is_regular_file(join_path(hooks, e.name))) continue;
    for (std::string_view point : kLifecycleHookNames) {
      if (e.name == point) out.lifecycle.push_back(e.name);
    }
    for (std::string_view stage : {"pre-parse", "transform", "post-render"}) {
      if (e.name == stage) out.render.push_back(e.name);
    }
  }
  // The programs of a render stage: the regular files of <stage>.d that are
  // not manifests and not hidden.
  for (std::string_view stage : {"pre-parse", "transform", "post-render"}) {
    const std::string stage_dir = join_path(hooks, fmt::format("{}.d", stage));
    if (!fs::is_dir(stage_dir)) continue;
    auto files = fs::list_dir(stage_dir);
    // An unreadable stage directory is passed over, whereas an unreadable hooks directory above
    // fails the call.
    if (!files) continue;
    for (const fs::DirEntry& f : *files) {
      // With "10-links", "10-links.toml" and ".10-links.swp" in transform.d, only
      // "transform.d/10-links" is recorded. front() can be used without a check since directory
      // entries have no empty names.
      if (!text::is_valid_utf8(f.name) || f.name.front() == '.' ||
          (f.name.size() >= 5 && f.name.compare(f.name.size() - 5, 5, ".toml") == 0) ||
          !fs::is_regular_file(join_path(stage_dir, f.name)))
        continue;
      out.render.push_back(fmt::format("{}.d/{}", stage, f.name));
    }
  }
  std::sort(out.lifecycle.begin(), out.lifecycle.end());
  // Sorting merges the two loops' results: "transform" comes right before "transform.d/10-links",
  // because a prefix sorts ahead of longer text.
  std::sort(out.render.begin(), out.render.end());
  return out;
}

Result<InstalledTheme> install_theme(std::string_view dir, const InstallRequest& request, const Reporter& report,
                                     const InstallSettings& settings) {
  // The path, the name and the source are checked before anything is created or fetched, so a
  // typing mistake costs no clone and leaves no directory behind.
  if (request.path) {
    if (Status ok = check_install_path(*request.path); !ok) return fail(std::move(ok.error()));
  }
  if (request.name) {
    if (Status ok = config::validate_theme_name(*request.name); !ok) {
      return fail(std::move(ok.error()).context(fmt::format("invalid --name {}", config::quoted(*request.name))));
    }
  }
  auto source = parse_source(request.source);
  if (!source) return fail(std::move(source.error()));
  // parse_source leaves the path unset, and install_from_git reads it from here to find the
  // theme's root in the clone.
  source->path = request.path;
  auto root = resolve_vault_root(dir, "cannot resolve vault directory:");
  if (!root) return fail(std::move(root.error()));
  const std::string themes = themes_dir(*root);
  if (Status made = types::create_state_dirs(*root, themes); !made) {
    return fail(Error(made.error().chain().back()).context(fmt::format("failed to create {}", themes)));
  }
  // Staging lies in the themes directory itself, next to the final place, so that the move at the
  // end can normally be a plain rename.
  auto staging = claim_dir(themes, ".install-tmp-");
  if (!staging) return fail(std::move(staging.error()));

  // From here on every failure takes the staging directory away.
  auto abandon = [&](Error e) -> Result<InstalledTheme> {
    discard(*staging);
    return fail(std::move(e));
  };

  verbose(report, fmt::format("theme: url={}", source->url));
  verbose(report, source->ref ? fmt::format("theme: ref={}", *source->ref) : "theme: ref=(default branch)");
  const auto started = std::chrono::steady_clock::now();
  CopyOptions copy{.limits = settings.limits,
                   .note = [&](std::string_view note) { verbose(report, fmt::format("theme: {}", note)); }};
  auto outcome = install_from_git(*source, *staging, copy, settings.git);
  if (!outcome) {
    // A message with this prefix means the clone worked and the copy failed, so "failed to clone"
    // would mislead. The check depends on install_from_git starting such errors with kCopyFailed.
    if (outcome.error().message().starts_with(kCopyFailed)) return abandon(std::move(outcome.error()));
    return abandon(
        std::move(outcome.error()).context(fmt::format("failed to clone {}", config::quoted(request.source))));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  verbose(report, fmt::format("theme: commit={}", outcome->commit));
  verbose(report, fmt::format("theme: clone={}ms", ms));
  verbose(report, fmt::format("theme: files={}", outcome->files_copied));
  verbose(report, fmt::format("theme: size={} bytes", outcome->bytes_copied));

  std::optional<config::ThemeManifest> manifest;
  // An unreadable manifest does not stop the install: `manifest` stays empty, and without --name
  // the name then comes from the path or the url.
  if (auto m = config::ThemeManifest::load_from_dir(*staging); !m) {
    warn(report, fmt::format("warning: failed to read theme.toml: {}", m.error().message()));
  } else {
    manifest = std::move(*m);
  }
  if (manifest && manifest->theme.min_skav_version) {
    // A theme that asks for a newer version is still installed; the user only gets the warning.
    if (auto w = config::min_version_warning(*manifest->theme.min_skav_version)) warn(report, *w);
  }
  auto name =
      derive_theme_name(request.name, manifest ? std::optional<std::string>(manifest->theme.name) : std::nullopt,
                        request.path, source->url);
  if (!name) return abandon(std::move(name.error()).context("could not determine theme name"));

  // The source record goes in before the move, so the theme arrives whole.
  if (Status s = config::write_provenance(*staging, source->url, source->ref, request.path, outcome->commit); !s) {
    return abandon(std::move(s.error()).context("failed to write provenance"));
  }

  const std::string final_dir = join_path(themes, *name);
  std::optional<std::string> aside;
  // This conflict can be detected only after the fetch, because the name may come from the
  // manifest just read.
  if (exists(final_dir)) {
    if (!request.force) {
      return abandon(Error::problem(
          ErrorKind::Conflict,
          fmt::format("theme {} is already installed; use --force to overwrite", config::quoted(*name))));
    }
    // The old version is renamed, not deleted, so it can be put back if the move below fails. It
    // also clears the final name for the new theme.
    std::string old = unused_name(themes, ".replace-old-");
    if (::rename(final_dir.c_str(), old.c_str()) != 0) {
      return abandon(os_error(errno, fmt::format("failed to remove existing theme {}", final_dir)));
    }
    aside = std::move(old);
  }
  if (Status moved = move_into_place(*staging, final_dir); !moved) {
    discard(*staging);
    // move_into_place leaves nothing at the final name when it fails, so the old version can take
    // its place again. If even that fails, the warning tells the user where it is.
    if (aside && ::rename(aside->c_str(), final_dir.c_str()) != 0) {
      warn(report, fmt::format("warning: the previous theme could not be moved back and stays at {}", *aside));
    }
    return fail(std::move(moved.error()));
  }
  if (aside) {
    // The new theme is in place by now, so a leftover of the old one is worth a warning but does
    // not fail the install.
    if (Status gone = fs::remove_tree(*aside); !gone) {
      warn(report, fmt::format("warning: failed to remove the previous version of the theme at {}: {}", *aside,
                               gone.error().message()));
    }
  }

  // `source` is the full url that was cloned, so for the short form user/repo it differs from what
  // the user typed.
  InstalledTheme out{.name = *name,
                     .version = manifest ? std::optional<std::string>(manifest->theme.version) : std::nullopt,
                     .source = source->url,
                     .ref = source->ref,
                     .path = request.path,
                     .hooks = {},
                     .render_hooks = {}};
  // Read from the final directory, since staging is gone. For the same reason an error is returned
  // directly and not through abandon.
  auto hooks = theme_hooks(final_dir);
  if (!hooks) return fail(std::move(hooks.error()));
  out.hooks = std::move(hooks->lifecycle);
  out.render_hooks = std::move(hooks->render);
  return out;
}

// --- remove and export -----------------------------------------------------------

Result<RemovedTheme> remove_theme(std::string_view dir, std::string_view name, const Reporter& report) {
  // The name becomes part of a path that is removed with everything in it, so it must pass the
  // theme-name rule first.
  if (Status ok = config::validate_theme_name(name); !ok) {
    return fail(std::move(ok.error()).context(fmt::format("invalid theme name {}", config::quoted(name))));
  }
  auto root = resolve_vault_root(dir);
  if (!root) return fail(std::move(root.error()));
  const std::string path = join_path(themes_dir(*root), name);
  const bool bundled = is_builtin_theme(name);
  // A bundled theme has a directory here only when a version of it was installed or exported;
  // without one there is nothing on disk to remove, and the message says which case it is.
  if (!fs::is_dir(path)) {
    return fail(ErrorKind::NotFound, bundled ? fmt::format("cannot remove bundled theme {}", config::quoted(name))
                                             : fmt::format("theme {} is not installed", config::quoted(name)));
  }
  if (bundled) {
    warn(report, fmt::format("warning: removing installed version of {}; the bundled theme will be used instead",
                             config::quoted(name)));
  }
  if (Status gone = fs::remove_tree(path); !gone) {
    return fail(std::move(gone.error()).context(fmt::format("failed to remove theme directory {}", path)));
  }
  return RemovedTheme{.name = std::string(name), .was_shadowing = bundled};
}

Result<ExportedTheme> export_theme(std::string_view dir, std::string_view name, bool force) {
  if (Status ok = config::validate_theme_name(name); !ok) {
    return fail(std::move(ok.error()).context(fmt::format("invalid theme name {}", config::quoted(name))));
  }
  if (!is_builtin_theme(name)) return fail(ErrorKind::NotFound, "only bundled themes can be exported");
  auto root = resolve_vault_root(dir);
  if (!root) return fail(std::move(root.error()));
  const std::string out_dir = join_path(themes_dir(*root), name);
  // With `force` the existing directory is written over, not cleared: files with the same names
  // are replaced, and others in it stay.
  if (!force && fs::is_dir(out_dir)) {
    return fail(ErrorKind::Conflict,
                fmt::format(".skav/themes/{}/ already exists\nhint: use --force to overwrite", name));
  }
  if (Status made = types::create_state_dirs(*root, out_dir); !made) {
    return fail(
        Error(made.error().chain().back()).context(fmt::format("failed to create theme directory {}", out_dir)));
  }
  ExportedTheme out{.name = std::string(name), .path = out_dir};
  for (const templating::ThemeFileRecord& f : bundled_theme_files(name)) {
    const std::string target = join_path(out_dir, f.path);
    // A record's path may contain subdirectories, so the parent is made for each file before it is
    // written.
    const std::string parent = fs::parent_dir(target);
    if (Status made = fs::create_dirs(parent); !made) {
      return fail(Error(made.error().chain().back()).context(fmt::format("failed to create directory {}", parent)));
    }
    // Stops at the first failure and leaves the files written so far in place.
    if (Status w = write_new_file(target, f.bytes); !w) return fail(std::move(w.error()));
    ++out.files_written;
  }
  return out;
}

// --- use ------------------------------------------------------------------------

Result<config::ResolvedTheme> resolve_theme(std::string_view name, const std::string& vault_root) {
  // Checked before the name is joined to a path. The test for ".." looks anywhere in the text, so
  // "a..b" is refused along with "../a".
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return fail(fmt::format("invalid theme name '{}': must not contain '/', '\\', or '..'", name));
  }
  std::optional<config::ResolvedTheme> resolved = config::ResolvedTheme::of(name);
  // ("default" passes the rule.)
  if (name == "default") return *resolved;
  // error() is read without a check, so validate_theme_name has to fail for each name that
  // ResolvedTheme::of turned down.
  if (!resolved) return fail(std::move(config::validate_theme_name(name).error()));
  const std::string themes = themes_dir(vault_root);
  if (fs::is_dir(join_path(themes, name)) || is_builtin_theme(name)) return *resolved;
  std::vector<std::string> available;
  // A missing or unreadable themes directory only shortens the hint, since the lookup has already
  // failed.
  if (auto entries = fs::list_dir(themes)) {
    for (const fs::DirEntry& e : *entries) {
      if (text::is_valid_utf8(e.name) && fs::is_dir(join_path(themes, e.name))) available.push_back(e.name);
    }
  }
  std::sort(available.begin(), available.end());
  for (const std::string& b : templating::builtin_theme_names()) {
    // An installed theme that shadows a bundled one is in the list already and must not appear
    // twice.
    if (std::find(available.begin(), available.end(), b) == available.end()) available.push_back(b);
  }
  std::sort(available.begin(), available.end());
  std::string hint = "no themes available";
  if (!available.empty()) {
    hint = "available themes: ";
    for (std::size_t i = 0; i < available.size(); ++i) hint += (i ? ", " : "") + available[i];
  }
  return fail(ErrorKind::NotFound,
              fmt::format("theme '{}' not found: not a bundled theme and .skav/themes/{}/ does not exist\nhint: {}",
                          name, name, hint));
}

std::optional<config::ThemeManifest> load_theme(const std::string& vault_root, std::string_view name) {
  const std::string installed = join_path(themes_dir(vault_root), name);
  if (fs::is_dir(installed)) {
    // An installed theme whose manifest is missing or broken falls through to the bundled manifest
    // of the same name. No error is reported here: the caller gets a manifest or nothing.
    if (auto m = config::ThemeManifest::load_from_dir(installed); m && *m) return std::move(**m);
  }
  if (auto m = templating::load_builtin_manifest(name); m && *m) return std::move(**m);
  return std::nullopt;
}

}  // namespace skav::theme
