/*
 * Turns tables and values into TOML text, either as a whole document through to_text or piece by
 * piece through Writer. Both ways end in write_inline for the right side of a key and in quote_key
 * for keys and header parts. to_text recurses between write_body and write_section, which share
 * one output string and one path stack. Writer only appends, so a value lands in whichever section
 * header was written last.
 */
#include "base/toml/writer.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace skav::toml {

namespace {

// An empty key can only be written as "", so it is not bare. Bytes from 0x80 up fail the test too,
// so a key with non-ASCII letters gets quoted.
bool bare(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Each part is quoted on its own, so a dot inside a key is not taken for a separator: the path a,
// b.c gives a."b.c".
std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += quote_key(path[i]);
  }
  return out;
}

// Written as a [section] rather than inline.
bool section_table(const Value& v) { return v.is_table() && v.as_table().origin() != Origin::Inline; }

// An empty array has no element to carry a [[header]], so it goes inline as [] and its key is
// kept. One item that is not a section table sends the whole array inline.
bool section_array(const Value& v) {
  if (!v.is_array()) return false;
  const Array& a = v.as_array();
  if (a.empty()) return false;
  for (const Value& item : a.items()) {
    if (!section_table(item)) return false;
  }
  return true;
}

void write_inline(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::String: out += quote_string(v.as_string()); return;
    case Kind::Integer: out += fmt::format("{}", v.as_integer()); return;
    case Kind::Float: out += format_float(v.as_float()); return;
    case Kind::Boolean: out += v.as_boolean() ? "true" : "false"; return;
    case Kind::Datetime: out += v.as_datetime().text; return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array().items()) {
        if (!first) out += ", ";
        first = false;
        write_inline(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Table: {
      const Table& t = v.as_table();
      if (t.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const Entry& e : t.entries()) {
        if (!first) out += ", ";
        first = false;
        out += quote_key(e.key);
        out += " = ";
        write_inline(out, e.value);
      }
      out += " }";
      return;
    }
  }
}

void write_section(std::string& out, const Table& t, std::vector<std::string>& path, bool header_needed);

void write_body(std::string& out, const Table& t, std::vector<std::string>& path) {
  // Plain entries go first, because a key written after a sub-table's header would be read as part
  // of that sub-table.
  for (const Entry& e : t.entries()) {
    if (section_table(e.value) || section_array(e.value)) continue;
    out += quote_key(e.key);
    out += " = ";
    write_inline(out, e.value);
    out += '\n';
  }
  for (const Entry& e : t.entries()) {
    if (section_table(e.value)) {
      path.push_back(e.key);
      const Table& sub = e.value.as_table();
      // A table with nothing of its own needs no header unless it is empty.
      bool own = sub.empty();
      // If a is implicit and holds only the section b, own stays false and the output starts at
      // [a.b]. With a plain entry in a as well, [a] is written first to hold it.
      for (const Entry& se : sub.entries()) {
        if (!section_table(se.value) && !section_array(se.value)) own = true;
      }
      write_section(out, sub, path, own || !sub.implicit());
      path.pop_back();
    } else if (section_array(e.value)) {
      path.push_back(e.key);
      for (const Value& item : e.value.as_array().items()) {
        if (!out.empty()) out += '\n';
        out += "[[" + dotted(path) + "]]\n";
        write_body(out, item.as_table(), path);
      }
      path.pop_back();
    }
  }
}

void write_section(std::string& out, const Table& t, std::vector<std::string>& path, bool header_needed) {
  if (header_needed) {
    if (!out.empty()) out += '\n';
    out += "[" + dotted(path) + "]\n";
  }
  write_body(out, t, path);
}

}  // namespace

std::string quote_key(std::string_view key) { return bare(key) ? std::string(key) : quote_string(key); }

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative; compared as they are, they
    // would fall below 0x20 and be escaped one by one.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string out(buf, r.ptr);
  // to_chars gives the shortest digits that read back to the same double, which for 3.0 is "3".
  // That would read as an integer, so ".0" is added; "1e+16" has an e and stays as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string inline_text(const Value& v) {
  std::string out;
  write_inline(out, v);
  return out;
}

std::string to_text(const Table& root) {
  std::string out;
  std::vector<std::string> path;
  write_body(out, root, path);
  return out;
}

Writer& Writer::comment(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    // An empty text still gives a "#" line, and a closing line feed gives one more: "a\n" becomes
    // "# a" and then "#".
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out_ += line.empty() ? "#" : "# ";
    // Control characters other than tab may not stand in a comment.
    for (char c : line) {
      unsigned char u = static_cast<unsigned char>(c);
      out_ += ((u < 0x20 && u != '\t') || u == 0x7f) ? ' ' : c;
    }
    out_ += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return *this;
}

void Writer::header(const std::vector<std::string>& path, bool array) {
  // Adds the blank line before a header only when the text is not empty and does not already end
  // in one.
  if (!out_.empty() && !(out_.size() >= 2 && out_.compare(out_.size() - 2, 2, "\n\n") == 0)) out_ += '\n';
  out_ += array ? "[[" : "[";
  out_ += dotted(path);
  out_ += array ? "]]\n" : "]\n";
}

Writer& Writer::table(const std::vector<std::string>& path) {
  header(path, false);
  return *this;
}

Writer& Writer::array_table(const std::vector<std::string>& path) {
  header(path, true);
  return *this;
}

Writer& Writer::value(std::string_view key, const Value& v) {
  out_ += quote_key(key);
  out_ += " = ";
  write_inline(out_, v);
  out_ += '\n';
  return *this;
}

Writer& Writer::strings(std::string_view key, const std::vector<std::string>& items) {
  Array a;
  for (const std::string& s : items) a.items().emplace_back(s);
  return value(key, Value(std::move(a)));
}

}  // namespace skav::toml
