#include "site/output.hpp"

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "types/file_bytes.hpp"

namespace skav::site {

bool is_safe_output_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rel.find('/', start);
    std::string_view segment = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<OutputDir> OutputDir::open(std::string root) {
  if (root.empty()) return fail(ErrorKind::Usage, "the output directory is empty");
  if (auto made = fs::create_dirs(root); !made) {
    return fail(std::move(made.error()).context(fmt::format("failed to create {}", fs::escaped_path(root))));
  }
  return OutputDir(std::move(root));
}

OutputDir::OutputDir(OutputDir&& other) noexcept
    : root_(std::move(other.root_)),
      files_written_(other.files_written_.load()),
      files_unchanged_(other.files_unchanged_.load()),
      bytes_written_(other.bytes_written_.load()) {}

Result<std::string> OutputDir::path_of(std::string_view rel) const {
  if (!is_safe_output_path(rel)) {
    return fail(ErrorKind::Refused, fmt::format("refusing to write outside the output directory: {}",
                                                fs::escaped_path(rel)));
  }
  std::string path = root_;
  if (path.back() != '/') path += '/';
  path += rel;
  if (auto inside = fs::check_stays_inside(root_, path); !inside) return fail(std::move(inside.error()));
  return path;
}

Status OutputDir::write(std::string_view rel, std::string_view bytes) {
  auto path = path_of(rel);
  if (!path) return fail(std::move(path.error()));
  if (auto existing = fs::file_identity(*path); existing && existing->size == bytes.size()) {
    types::FileBytes old;
    if (old.read(*path) && old.text() == bytes) {
      files_unchanged_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  fs::WriteOptions options;
  options.create_parents = true;
  // Each run writes the whole site again, so a file lost to a power cut
  // comes back with the next build; the rename alone keeps it whole.
  options.durable = false;
  if (auto written = fs::write_file_atomic(*path, bytes, options); !written) {
    return fail(std::move(written.error()));
  }
  files_written_.fetch_add(1, std::memory_order_relaxed);
  bytes_written_.fetch_add(bytes.size(), std::memory_order_relaxed);
  return {};
}

Status OutputDir::write_pieces(std::string_view rel, std::span<const std::string_view> pieces) {
  auto path = path_of(rel);
  if (!path) return fail(std::move(path.error()));
  std::uint64_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  if (auto existing = fs::file_identity(*path); existing && existing->size == size) {
    types::FileBytes old;
    if (old.read(*path) && old.text().size() == size) {
      std::string_view rest = old.text();
      bool same = true;
      for (std::string_view p : pieces) {
        if (rest.substr(0, p.size()) != p) {
          same = false;
          break;
        }
        rest.remove_prefix(p.size());
      }
      if (same) {
        files_unchanged_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
    }
  }
  fs::WriteOptions options;
  options.create_parents = true;
  options.durable = false;
  // Small pieces go out gathered, not one write each.
  constexpr std::size_t kChunk = 1u << 20;
  auto written = fs::write_file_atomic_pieces(
      *path,
      [&](const fs::PieceSink& sink) -> Status {
        std::string buffer;
        buffer.reserve(kChunk);
        for (std::string_view p : pieces) {
          if (p.size() >= kChunk) {
            if (!buffer.empty()) {
              if (Status s = sink(buffer); !s) return s;
              buffer.clear();
            }
            if (Status s = sink(p); !s) return s;
            continue;
          }
          if (buffer.size() + p.size() > kChunk) {
            if (Status s = sink(buffer); !s) return s;
            buffer.clear();
          }
          buffer.append(p);
        }
        return buffer.empty() ? Status{} : sink(buffer);
      },
      options);
  if (!written) return fail(std::move(written.error()));
  files_written_.fetch_add(1, std::memory_order_relaxed);
  bytes_written_.fetch_add(size, std::memory_order_relaxed);
  return {};
}

OutputDir::Counts OutputDir::counts() const {
  return {.files_written = files_written_.load(),
          .files_unchanged = files_unchanged_.load(),
          .bytes_written = bytes_written_.load()};
}

}  // namespace skav::site
