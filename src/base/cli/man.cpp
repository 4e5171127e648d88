// The roff(7) manual page of the root command, laid out in the sections
// builder-style parsers use: NAME, SYNOPSIS, DESCRIPTION, OPTIONS,
// SUBCOMMANDS, EXTRA (the after-help) and VERSION.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli/command.hpp"
#include "base/cli/complete_tree.hpp"
#include "base/text/utf8.hpp"

namespace skav::cli {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid input yields U+FFFD and one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const text::Decoded d = text::decode_at(s, i);
  // A bad byte still moves the index forward by one; the loop in esc has no increment of its own
  // and relies on this to go on.
  i += d.valid ? d.length : 1;
  return d.code_point;
}

// Text made safe for roff: its escape character, hyphens (which roff may
// render as typographic dashes), quote glyphs and non-ASCII characters are
// written as escapes; control characters are dropped.
std::string esc(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      // Roff would read a bare backslash as the start of an escape, so "a\b" has to leave here as
      // "a\eb".
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '`': out += "\\(ga"; break;
      case '^': out += "\\(ha"; break;
      case '~': out += "\\(ti"; break;
      default:
        if (cp >= 0x80) {
          // The longest result, "\[u10FFFF]", is 10 characters plus the terminator, so 16 bytes
          // are enough. U+00E9 is written as "\[u00E9]".
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp >= 0x20 && cp != 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp == '\t') {
          // A tab keeps words apart as one space. A newline matches no branch and is dropped
          // without a space, so "a\nb" would become "ab"; that is why block splits its lines first
          // and the NAME text goes through one_line.
          out += ' ';
        }
    }
  }
  return out;
}

// A macro argument in double quotes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Quotes are replaced after esc has run. In the other order, esc would turn the backslash of
  // "\(dq" into "\e". A plain quote would end the macro argument early.
  for (char c : esc(s)) {
    if (c == '"') out += "\\(dq";
    else out += c;
  }
  return out + "\"";
}

// The argument must be raw text, since it is escaped here; the font switches stay outside esc. The
// end switch selects roman, not the previous font, so bold and italic cannot be nested.
std::string bold(std::string_view s) { return "\\fB" + esc(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + esc(s) + "\\fR"; }

// Collects the page as one growing string. Requests and text lines both end in a newline, which
// puts the dot of the next request at the start of its line. text expects escaped input, while
// block takes raw text and escapes it itself.
class Page {
 public:
  // The line is written as it is: callers quote or escape its arguments and must not pass a
  // newline, since what follows it would become a line of its own.
  void control(const std::string& line) { out_ += "." + line + "\n"; }
  // A text line; one that starts with a control character is guarded.
  void text(const std::string& line) {
    // An empty input line would itself make roff put out vertical space.
    if (line.empty()) return;
    // Without the zero-width "\&", a line such as ".config" would be taken as a request instead of
    // being printed.
    if (line[0] == '.' || line[0] == '\'') out_ += "\\&";
    out_ += line + "\n";
  }
  // Free text of several lines: blank lines separate paragraphs (`gap` is
  // the request that does it), indented lines are kept as laid out.
  void block(std::string_view body, const char* gap) {
    std::vector<std::string_view> lines;
    // The "<=" gives a last empty piece after a final newline: "a\n" yields "a" and "". An empty
    // body yields one empty piece. Both are removed by the trimming that follows.
    for (std::size_t start = 0; start <= body.size();) {
      std::size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      lines.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    while (!lines.empty() && trimmed(lines.back()).empty()) lines.pop_back();
    bool verbatim = false, pending_gap = false, any = false;
    for (auto line : lines) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (trimmed(line).empty()) {
        // The gap is held back until more text comes, so several blank lines make one gap and
        // leading ones make none.
        pending_gap = any;
        continue;
      }
      const bool indented = line[0] == ' ' || line[0] == '\t';
      // Filling is switched back on before the gap is written, and the gap comes before "nf"
      // below. With "a", a blank line, "  b" and "c", the output is a, gap, nf, "  b", fi, c.
      if (verbatim && !indented) {
        control("fi");
        verbatim = false;
      }
      if (pending_gap) control(gap);
      pending_gap = false;
      if (indented && !verbatim) {
        control("nf");
        verbatim = true;
      }
      text(esc(line));
      any = true;
    }
    // A body that ends in an indented line would otherwise leave the rest of the page unfilled.
    if (verbatim) control("fi");
  }
  const std::string& str() const { return out_; }

 private:
  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }
  std::string out_;
};

// The same test as in add_positional in matcher.cpp, so the dots mark the positionals that go on
// taking words there.
bool is_multiple(const Arg& a) { return a.max_values() > 1 || a.get_action() == ArgAction::Append; }

// Returns finished roff markup that must not be escaped again. Named options come before
// positionals; an optional counter with a short and a long name reads like [-v|--verbose...].
std::string synopsis(const Command& cmd, const std::vector<Arg>& args, const std::vector<Command>& subs) {
  std::string line = bold(cmd.get_bin_name());
  for (const Arg& a : args) {
    if (a.is_positional()) continue;
    std::string names;
    if (a.get_short()) names += bold(std::string("-") + *a.get_short());
    if (a.get_long()) names += std::string(names.empty() ? "" : "|") + bold("--" + *a.get_long());
    if (a.takes_value()) names += " " + italic(a.display_value_name());
    if (a.get_action() == ArgAction::Count || a.get_action() == ArgAction::Append) names += "...";
    line += " " + (a.is_required() ? names : "[" + names + "]");
  }
  for (const Arg& a : args) {
    if (!a.is_positional()) continue;
    std::string v = italic(a.display_value_name());
    v = a.is_required() ? "<" + v + ">" : "[" + v + "]";
    if (is_multiple(a)) v += "...";
    // The matcher refuses words for such a positional until "--" has been seen, so the separator
    // is shown with it.
    if (a.is_last()) v = "[" + esc("--") + "] " + v;
    line += " " + v;
  }
  if (!subs.empty())
    line += cmd.is_subcommand_required() ? " <" + italic("subcommands") + ">" : " [" + italic("subcommands") + "]";
  return line;
}

void arg_body(Page& page, const Arg& a) {
  const std::string& help = a.get_long_help() ? *a.get_long_help() : a.get_help();
  page.block(help, "sp");
  const auto& values = a.get_value_parser().possible_values;
  if (a.takes_value() && !values.empty()) {
    std::string list;
    for (const auto& v : values) list += (list.empty() ? "" : ", ") + esc(v);
    // Without a break, roff would fill the list into the last line of the help text.
    if (!help.empty()) page.control("br");
    page.text("[" + italic("possible values: ") + list + "]");
  }
  // The variable is named, never its value: the value may be a secret.
  if (const auto& env = a.get_env()) {
    page.control("RS");
    page.text("May also be specified with the " + bold(*env) + " environment variable.");
    page.control("RE");
  }
}

// The result brings its own leading space or is empty, so callers append it untested. Defaults a
// and b give " [default: a,b]"; they are joined raw and escaped once.
std::string default_part(const Arg& a) {
  if (!a.takes_value() || a.get_default_values().empty()) return {};
  std::string joined;
  for (const auto& d : a.get_default_values()) joined += (joined.empty() ? "" : ",") + d;
  return " [default: " + esc(joined) + "]";
}

}  // namespace

std::string generate_man_page(const Command& root) {
  using detail::user_args;
  using detail::user_subcommands;
  const std::vector<Arg> args = user_args(root, {}, true);
  const std::vector<Command> subs = user_subcommands(root);
  const std::string& name = root.get_name();
  Page page;

  std::string source = name;
  if (root.get_version()) source += " " + *root.get_version();
  // The quotes keep a name and version with a space between them one macro argument.
  page.control("TH " + quoted(name) + " 1 \"\" " + quoted(source));

  page.control("SH NAME");
  // The short text is preferred here and the long one is the fallback; the description below
  // chooses the other way round. With neither set, both are empty.
  const std::string& about =
      root.get_about().empty() && root.get_long_about() ? *root.get_long_about() : root.get_about();
  page.text(esc(name) + (about.empty() ? "" : " \\- " + esc(detail::one_line(about))));

  page.control("SH SYNOPSIS");
  page.text(synopsis(root, args, subs));

  const std::string& description = root.get_long_about() ? *root.get_long_about() : about;
  page.control("SH DESCRIPTION");
  page.block(description, "PP");

  if (!args.empty()) {
    page.control("SH OPTIONS");
    for (const Arg& a : args) {
      if (a.is_positional()) continue;
      std::string header;
      if (a.get_short()) header += bold(std::string("-") + *a.get_short());
      if (a.get_long()) header += std::string(header.empty() ? "" : ", ") + bold("--" + *a.get_long());
      // The matcher takes this form for both spellings: long_option splits at "=" and
      // short_options drops one "=" in front of the value.
      if (a.takes_value()) header += "=" + italic(a.display_value_name());
      header += default_part(a);
      // TP takes the next input line as its tag, so the header must be a single line written
      // directly after it.
      page.control("TP");
      page.text(header);
      arg_body(page, a);
    }
    // A second pass puts positionals after the named options within the same section.
    for (const Arg& a : args) {
      if (!a.is_positional()) continue;
      std::string header = italic(a.display_value_name());
      header = a.is_required() ? "<" + header + ">" : "[" + header + "]";
      if (is_multiple(a)) header += "...";
      header += default_part(a);
      page.control("TP");
      page.text(header);
      arg_body(page, a);
    }
  }

  if (!subs.empty()) {
    // One page is installed: a subcommand is named as it is typed, its own
    // options are in its --help, never in a page of its own.
    page.control("SH SUBCOMMANDS");
    page.text(esc("The options of each: ") + bold(name) + " " + italic("SUBCOMMAND") + " " + bold("--help") + ".");
    for (const Command& s : subs) {
      page.control("TP");
      page.text(bold(name + " " + s.get_name()));
      page.block(s.get_about(), "sp");
    }
  }

  // The choice depends on whether the long text is set, not on its content: one that is set but
  // empty hides the short text, and the section is left out.
  const auto& after = root.get_after_long_help() ? root.get_after_long_help() : root.get_after_help();
  if (after && !after->empty()) {
    page.control("SH EXTRA");
    page.block(*after, "PP");
  }
  for (const auto& [title, text] : root.get_man_sections()) {
    // The title goes into the request unescaped, so it has to be valid roff on one line.
    page.control("SH " + title);
    page.block(text, "PP");
  }

  if (root.get_version()) {
    page.control("SH VERSION");
    page.text(esc("v" + *root.get_version()));
  }
  return page.str();
}

}  // namespace skav::cli
