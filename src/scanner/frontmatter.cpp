#include "scanner/frontmatter.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "markdown/text.hpp"

namespace skav::scanner {

std::optional<FrontmatterBlock> find_frontmatter(std::string_view text) {
  std::string_view rest = markdown::trim_white_space(text);
  std::size_t start = static_cast<std::size_t>(rest.data() - text.data());
  std::string_view t = text.substr(start);
  if (!t.starts_with("---")) return std::nullopt;
  std::size_t close = t.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  FrontmatterBlock b;
  b.block_start = start;
  b.yaml_start = start + 3;
  b.yaml_end = start + close;
  b.block_end = start + close + 4;
  return b;
}

bool may_hold_frontmatter(std::string_view head) {
  const std::string_view rest = markdown::trim_white_space(head);
  const std::string_view t = head.substr(static_cast<std::size_t>(rest.data() - head.data()));
  // A short remainder may be white space or "---" cut off at the end.
  constexpr std::size_t kUndecided = 8;
  return t.size() < kUndecided || t.starts_with("---");
}

namespace {

// Most pages show in their first bytes that they have no frontmatter.
constexpr std::size_t kHead = 512;

// Whether the first kHead bytes of a page's text rule a block out.
bool head_rules_out(std::string_view text) {
  return text.size() >= kHead && !may_hold_frontmatter(text.substr(0, kHead));
}

}  // namespace

std::optional<std::string> read_frontmatter_text(int fd, const std::string& path) {
  auto text = fs::read_open_file_head(fd, path, kHead);
  if (!text) return std::nullopt;
  if (text->size() == kHead) {
    if (head_rules_out(*text)) return std::string();
    auto rest = fs::read_open_file(fd, path, fs::kNoSizeLimit);
    if (!rest) return std::nullopt;
    *text += *rest;
  }
  if (!text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string_view> frontmatter_text_in(std::string_view whole) {
  if (head_rules_out(whole)) return std::string_view();
  if (!text::is_valid_utf8(whole)) return std::nullopt;
  return whole;
}

namespace {

class LimitError : public std::exception {
 public:
  explicit LimitError(std::string m) : m_(std::move(m)) {}
  const char* what() const noexcept override { return m_.c_str(); }

 private:
  std::string m_;
};

// Nesting the YAML reader would recurse into, measured before it runs:
// flow brackets, and block structure (indentation and compact "- " items).
std::optional<std::string> too_deep(std::string_view yaml) {
  std::size_t flow = 0;
  std::size_t pos = 0;
  while (pos < yaml.size()) {
    std::size_t nl = yaml.find('\n', pos);
    std::string_view line = yaml.substr(pos, (nl == std::string_view::npos ? yaml.size() : nl) - pos);
    pos = nl == std::string_view::npos ? yaml.size() : nl + 1;
    std::size_t i = 0, block = 0;
    while (i < line.size() && line[i] == ' ') ++i, ++block;
    while (i + 1 < line.size() && (line[i] == '-' || line[i] == '?' || line[i] == ':') && line[i + 1] == ' ') {
      i += 2;
      block += 2;
      while (i < line.size() && line[i] == ' ') ++i, ++block;
    }
    if (block > 4 * kFrontmatterMaxDepth) return fmt::format("nesting deeper than {} levels", kFrontmatterMaxDepth);
    for (char c : line) {
      if (c == '[' || c == '{') {
        if (++flow > kFrontmatterMaxDepth) return fmt::format("nesting deeper than {} levels", kFrontmatterMaxDepth);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
    }
  }
  return std::nullopt;
}

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// A plain scalar by the YAML 1.2 core schema.
json::Value typed_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  auto integer = [&](std::string_view digits, int base, bool negative) -> std::optional<json::Value> {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (p != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (!negative) return json::Value(u);
    if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return json::Value(static_cast<std::int64_t>(0 - u));
    return std::nullopt;
  };
  if (v.starts_with("0o") && all_of(v.substr(2), "01234567")) {
    if (auto r = integer(v.substr(2), 8, false)) return *r;
  }
  if (v.starts_with("0x") && all_of(v.substr(2), "0123456789abcdefABCDEF")) {
    if (auto r = integer(v.substr(2), 16, false)) return *r;
  }
  bool negative = v.starts_with("-");
  std::string_view body = (v.starts_with("-") || v.starts_with("+")) ? v.substr(1) : v;
  if (all_of(body, "0123456789")) {
    if (auto r = integer(body, 10, negative)) return *r;
    return std::stod(s);
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  {
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    bool dot = i < body.size() && body[i] == '.';
    if (dot) {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    bool ok = int_digits > 0 || (dot && frac_digits > 0);
    if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    if (ok && i == body.size()) {
      double d = std::strtod(s.c_str(), nullptr);
      if (std::isfinite(d)) return d;
      return s;  // JSON has no infinities
    }
  }
  // .inf and .nan have no JSON form; they stay text.
  return s;
}

// The YAML library decodes the escapes "\N" and "\_" to the lone bytes
// 0x85 and 0xA0, which are no UTF-8: each such byte where no valid
// sequence holds it becomes its character (U+0085, U+00A0).
std::string utf8_escapes(std::string s) {
  if (text::is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    if (!d.valid && (b == 0x85 || b == 0xA0)) {
      out += static_cast<char>(0xC2);
      out += s[i];
      ++i;
      continue;
    }
    const std::size_t n = d.valid && d.length > 0 ? d.length : 1;
    out.append(s, i, n);
    i += n;
  }
  return out;
}

struct Converter {
  std::size_t node_budget = 0;
  std::size_t byte_budget = 0;
  std::size_t nodes = 0;
  std::size_t bytes = 0;

  // Aliases share one node in the YAML tree but are copied on conversion,
  // so a small text can stand for a huge value; every copy is paid for.
  void spend(std::size_t n) {
    bytes += n;
    if (bytes > byte_budget)
      throw LimitError(fmt::format("more than {} bytes of values (alias expansion)", byte_budget));
  }

  json::Value convert(const YAML::Node& n, std::size_t depth) {
    if (++nodes > node_budget) throw LimitError(fmt::format("more than {} values (alias expansion)", node_budget));
    spend(kFrontmatterValueOverhead);
    if (depth > kFrontmatterMaxDepth)
      throw LimitError(fmt::format("nesting deeper than {} levels", kFrontmatterMaxDepth));
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: return nullptr;
      case YAML::NodeType::Scalar:
        spend(n.Scalar().size());
        // "?" is the tag of a plain scalar; quoted and explicitly tagged
        // scalars stay text.
        if (n.Tag() == "?") return typed_scalar(n.Scalar());
        return utf8_escapes(n.Scalar());
      case YAML::NodeType::Sequence: {
        json::Value::Array a;
        for (const YAML::Node& item : n) a.push_back(convert(item, depth + 1));
        return a;
      }
      case YAML::NodeType::Map: {
        json::Value::Object o;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) continue;  // only text keys have a JSON form
          spend(kv.first.Scalar().size());
          o[kv.first.Scalar()] = convert(kv.second, depth + 1);
        }
        return o;
      }
    }
    return nullptr;
  }
};

// The YAML lines with CRLF line ends read as LF. The block stops before
// the closing line's line feed, so a CR at its very end is a line end too;
// any other CR stays.
std::string yaml_text(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r' && (i + 1 == block.size() || block[i + 1] == '\n')) continue;
    out += block[i];
  }
  return out;
}

}  // namespace

std::size_t frontmatter_node_budget(std::size_t yaml_bytes) { return kFrontmatterNodeBudget + yaml_bytes; }
std::size_t frontmatter_byte_budget(std::size_t yaml_bytes) { return kFrontmatterByteAllowance + 2 * yaml_bytes; }

std::optional<json::Value> yaml_mapping(std::string_view text, std::string* problem) {
  std::string yaml = yaml_text(text);
  auto report = [&](std::string reason) -> std::optional<json::Value> {
    if (problem) *problem = std::move(reason);
    return std::nullopt;
  };
  if (auto deep = too_deep(yaml)) return report(*deep);
  try {
    YAML::Node root = YAML::Load(yaml);
    if (!root.IsMap()) return std::nullopt;
    Converter c;
    c.node_budget = frontmatter_node_budget(yaml.size());
    c.byte_budget = frontmatter_byte_budget(yaml.size());
    json::Value v = c.convert(root, 0);
    if (v.is_object()) return v;
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    return report(e.what());
  } catch (const LimitError& e) {
    return report(e.what());
  } catch (const std::exception& e) {
    return report(e.what());
  }
}

std::string malformed_frontmatter_warning(std::string_view reason, std::string_view path) {
  std::string out = fmt::format("Warning: malformed frontmatter YAML: {}", text::for_terminal(reason));
  if (!path.empty()) out += fmt::format(" (in {})", fs::escaped_path(path));
  return out;
}

json::Value parse_frontmatter(std::string_view text, std::string_view path) {
  json::Value empty{json::Value::Object{}};
  auto block = find_frontmatter(text);
  if (!block) return empty;
  std::string problem;
  auto v = yaml_mapping(text.substr(block->yaml_start, block->yaml_end - block->yaml_start), &problem);
  if (v) return std::move(*v);
  if (!problem.empty()) log_line(malformed_frontmatter_warning(problem, path));
  return empty;
}

}  // namespace skav::scanner
