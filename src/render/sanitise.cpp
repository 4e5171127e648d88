#include "render/sanitise.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <gumbo.h>

#include "base/ascii.hpp"
#include "base/html/html.hpp"

namespace skav::render {

namespace {

using Names = std::initializer_list<std::string_view>;

bool among(std::string_view s, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}
bool among(std::string_view s, Names names) { return std::find(names.begin(), names.end(), s) != names.end(); }

constexpr std::string_view kAllowedTags[] = {
    "a",      "abbr",       "article", "aside",  "b",       "bdi",     "bdo",   "blockquote", "br",   "caption",
    "cite",   "code",       "data",    "dd",     "del",     "details", "dfn",   "div",        "dl",   "dt",
    "em",     "figcaption", "figure",  "footer", "h1",      "h2",      "h3",    "h4",         "h5",   "h6",
    "header", "hr",         "i",       "img",    "ins",     "kbd",     "li",    "main",       "mark", "nav",
    "ol",     "p",          "pre",     "q",      "rp",      "rt",      "ruby",  "s",          "samp", "section",
    "small",  "span",       "strong",  "sub",    "summary", "sup",     "table", "tbody",      "td",   "tfoot",
    "th",     "thead",      "time",    "tr",     "u",       "ul",      "var",   "wbr"};

constexpr std::string_view kCleanContentTags[] = {"script",   "style",    "iframe", "object", "embed",
                                                  "template", "math",     "base",   "frame",  "frameset",
                                                  "noframes", "noscript", "xmp"};

constexpr std::string_view kGenericAttributes[] = {
    "id", "class", "title", "lang", "dir", "role", "aria-label", "aria-hidden", "aria-describedby", "aria-labelledby"};

bool tag_attribute(std::string_view tag, std::string_view attr) {
  if (tag == "a") return among(attr, {"href", "hreflang", "target", "type", "download"});
  if (tag == "img") return among(attr, {"src", "alt", "width", "height", "loading", "decoding"});
  if (tag == "blockquote" || tag == "q") return attr == "cite";
  if (tag == "time") return attr == "datetime";
  if (tag == "th") return among(attr, {"scope", "colspan", "rowspan", "abbr", "headers"});
  if (tag == "td") return among(attr, {"colspan", "rowspan", "headers"});
  if (tag == "ol") return among(attr, {"start", "type", "reversed"});
  if (tag == "li" || tag == "data") return attr == "value";
  if (tag == "details") return attr == "open";
  if (tag == "code" || tag == "pre") return attr == "data-lang";
  return false;
}

bool url_attribute(std::string_view attr) { return among(attr, {"href", "src", "cite"}); }

// A URL without a scheme, or with one of the four. Read up to the first
// ":", "/", "?" or "#" only: a page may hold many long URLs.
bool scheme_allowed(std::string_view url) {
  char scheme[6];
  std::size_t size = 0;
  bool leading = true;
  for (const char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // browsers drop these anywhere
    if (leading && static_cast<unsigned char>(c) <= 0x20) continue;
    leading = false;
    if (c == ':')
      return size <= sizeof scheme && among(std::string_view(scheme, size), {"http", "https", "mailto", "tel"});
    if (c == '/' || c == '?' || c == '#') return true;
    if (size < sizeof scheme) scheme[size] = ascii_lower_char(c);
    ++size;
  }
  return true;
}

bool is_void(std::string_view tag) { return among(tag, {"br", "hr", "img", "wbr", "input"}); }

struct Policy {
  bool ours = false;  // the renderer's own markup allowed too

  bool tag_allowed(std::string_view tag) const { return among(tag, kAllowedTags) || (ours && tag == "input"); }

  bool attribute_allowed(std::string_view tag, std::string_view attr, std::string_view value) const {
    if (among(attr, kGenericAttributes) || tag_attribute(tag, attr)) return true;
    if (!ours) return false;
    if (tag == "input") return attr == "type" || attr == "checked" || attr == "disabled";
    if (tag == "th" || tag == "td") return attr == "align" && among(value, {"left", "center", "right"});
    if (tag == "a") {
      if (attr == "style") return value == "opacity:0.5;color:gray;";
      return attr == "data-footnote-ref" || attr == "data-footnote-backref";
    }
    if (tag == "section") return attr == "data-footnotes";
    return false;
  }

  // An element dropped with everything inside it.
  bool drop(std::string_view tag, const GumboElement& el) const {
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML) return true;  // svg and MathML hold their own scripts
    if (among(tag, kCleanContentTags)) return true;
    if (tag == "input") {
      const GumboAttribute* type = gumbo_get_attribute(&el.attributes, "type");
      return !ours || !type || std::string_view(type->value) != "checkbox";
    }
    return false;
  }
};

const GumboNode* child(const GumboNode* n, unsigned i) {
  return static_cast<const GumboNode*>(n->v.element.children.data[i]);
}

void fmt_close(std::string& out, std::string_view tag) {
  out += "</";
  out += tag;
  out += '>';
}

// The children of `parent` from `from` on, written under the policy. The
// last of `held` (a probe) is left out, and the others' end tags too: they
// stay open for what follows.
void serialise(const GumboNode* parent, unsigned from, const Policy& policy, std::string& out,
               std::span<const GumboNode* const> held = {}) {
  // An explicit stack: pages may nest elements deeper than a thread's stack
  // would allow recursion to follow. Entries with a closing tag to write
  // carry it; the others are nodes still to visit.
  struct Item {
    const GumboNode* node;
    std::string_view close;
  };
  std::vector<Item> stack;
  const GumboVector& top = parent->v.element.children;
  for (unsigned i = top.length; i-- > from;) stack.push_back({child(parent, i), {}});
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (!item.node) {
      out += "</";
      out += item.close;
      out += '>';
      continue;
    }
    const GumboNode* n = item.node;
    if (!held.empty() && n == held.back()) continue;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: html::append_html_escaped(out, n->v.text.text); continue;
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_TEMPLATE: continue;
      case GUMBO_NODE_ELEMENT: break;
    }
    const GumboElement& el = n->v.element;
    const char* name = el.tag == GUMBO_TAG_UNKNOWN ? "" : gumbo_normalized_tagname(el.tag);
    const std::string_view tag = name ? name : "";
    if (policy.drop(tag, el)) continue;
    const bool keep = !tag.empty() && policy.tag_allowed(tag);
    if (keep) {
      out += '<';
      out += tag;
      for (unsigned a = 0; a < el.attributes.length; ++a) {
        const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[a]);
        const std::string_view an = attr->name, av = attr->value;
        if (!policy.attribute_allowed(tag, an, av)) continue;
        if (url_attribute(an) && !scheme_allowed(av)) continue;
        out += ' ';
        out += an;
        out += "=\"";
        html::append_html_escaped(out, av);
        out += '"';
      }
      out += '>';
      if (is_void(tag)) continue;
      if (std::find(held.begin(), held.end(), n) == held.end()) stack.push_back({nullptr, tag});
    }
    const GumboVector& kids = el.children;
    for (unsigned i = kids.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(kids.data[i]), {}});
  }
}

// One fragment parsed as the content of a <div>, freed with it.
class Parsed {
 public:
  explicit Parsed(std::string_view html) {
    options_.fragment_context = GUMBO_TAG_DIV;
    options_.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options_.max_errors = 0;
    out_ = gumbo_parse_with_options(&options_, html.data(), html.size());
  }
  ~Parsed() {
    if (out_) gumbo_destroy_output(&options_, out_);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  const GumboNode* root() const { return out_ ? out_->root : nullptr; }

 private:
  GumboOptions options_ = kGumboDefaultOptions;
  GumboOutput* out_ = nullptr;
};

std::string clean(std::string_view html, const Policy& policy) {
  const Parsed parsed(html);
  if (!parsed.root()) return html::html_escape(html);
  std::string out;
  serialise(parsed.root(), 0, policy, out);
  return out;
}

// Put after a run of blocks, this element comes out last at the top, as
// written, only when the run left the parser as it found it: nothing open
// (an open <p> too, which a block-level tag would close), no formatting
// element to reopen, no table to put it before, no tag, comment, raw text
// or foreign content unfinished. Inside elements that are only open it
// comes out as the last of each.
constexpr std::string_view kProbe = "<abbr>s</abbr>";

bool is_probe(const GumboNode* n) {
  const GumboElement& el = n->v.element;
  if (el.tag != GUMBO_TAG_ABBR || el.tag_namespace != GUMBO_NAMESPACE_HTML || el.children.length != 1) return false;
  const GumboNode* text = child(n, 0);
  return n->parse_flags == GUMBO_INSERTION_NORMAL && text->type == GUMBO_NODE_TEXT &&
         std::string_view(text->v.text.text) == "s";
}

// Elements that drop a line feed right after their start tag.
bool eats_first_line_feed(GumboTag tag) { return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING; }

// Elements the writer's own blocks are read inside as they are at the top:
// not formatting, not closed by a block's start tag, no scope of their own.
// A pre or listing (a listing is read as a pre) differs only in the line
// feed after its start tag, which the run that opens it holds.
bool holds_blocks_as_the_top(const GumboNode* n) {
  // Left open, its end is implied at the end of the input.
  if ((n->parse_flags & ~GUMBO_INSERTION_IMPLICIT_END_TAG) != GUMBO_INSERTION_NORMAL ||
      n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
    return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING: return true;
    default: return false;
  }
}

// The elements from the top down to the probe, the probe last, when the
// run left only such elements open; empty otherwise.
std::vector<const GumboNode*> probe_path(const GumboNode* root) {
  std::vector<const GumboNode*> path;
  for (const GumboNode* n = root;;) {
    const unsigned kids = n->v.element.children.length;
    if (kids == 0) return {};
    const GumboNode* last = child(n, kids - 1);
    if (last->type != GUMBO_NODE_ELEMENT) return {};
    path.push_back(last);
    if (is_probe(last)) return path;
    if (!holds_blocks_as_the_top(last)) return {};
    n = last;
  }
}

// The elements a run left open, outermost first, when the probe came out
// inside them and nothing else is unfinished; empty otherwise, and for
// elements the writer's own blocks may close without an end tag.
std::vector<std::string_view> left_open(const GumboNode* root) {
  std::vector<std::string_view> names;
  const GumboNode* n = root;
  for (;;) {
    const GumboVector& kids = n->v.element.children;
    if (kids.length == 0) return {};
    const auto* last = static_cast<const GumboNode*>(kids.data[kids.length - 1]);
    if (last->type != GUMBO_NODE_ELEMENT) return {};
    const GumboElement& el = last->v.element;
    if (el.tag == GUMBO_TAG_ABBR && el.children.length == 1 && n != root) return names;
    if (el.tag == GUMBO_TAG_UNKNOWN || el.tag_namespace != GUMBO_NAMESPACE_HTML) return {};
    const std::string_view name = gumbo_normalized_tagname(el.tag);
    if (among(name, {"p", "li", "dd", "dt", "option", "optgroup", "rb", "rp", "rt", "rtc", "tr", "td", "th", "tbody",
                     "thead", "tfoot", "caption", "colgroup"}))
      return {};
    names.push_back(name);
    n = last;
  }
}

bool name_at(std::string_view html, std::size_t at, std::string_view name) {
  if (at + name.size() > html.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower_char(html[at + i]) != name[i]) return false;
  }
  const std::size_t e = at + name.size();
  if (e == html.size()) return true;
  const char c = html[e];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
}

// The first block from `from` whose author HTML closes more of one of the
// `open` names than it opens, counting from there; past the last block
// when none does.
std::size_t first_closing(std::string_view html, std::span<const HtmlRange> author, std::size_t from,
                          std::span<const std::string_view> open) {
  std::vector<long> depth(open.size(), 0);
  for (std::size_t b = from; b < author.size(); ++b) {
    const std::string_view block = html.substr(author[b].begin, author[b].end - author[b].begin);
    for (std::size_t p = block.find('<'); p != std::string_view::npos; p = block.find('<', p + 1)) {
      const bool close = p + 1 < block.size() && block[p + 1] == '/';
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (!name_at(block, p + 1 + close, open[i])) continue;
        depth[i] += close ? -1 : 1;
        if (depth[i] < 0) return b;
      }
    }
  }
  return author.size();
}
}  // namespace

std::string clean_html(std::string_view html) { return clean(html, Policy{}); }

std::string clean_rendered_html(std::string_view html) { return clean(html, Policy{.ours = true}); }

// The writer's own markup as the policy leaves it: its URLs may have a
// scheme the policy drops with the attribute. Its attribute values are
// quoted and escaped, and its text holds no quote, so an attribute is
// found by its `="` ("=" is rare in text) and a URL by the name before it.
void append_own(std::string& out, std::string_view own, bool urls_allowed) {
  if (urls_allowed) {
    out.append(own);
    return;
  }
  constexpr std::string_view kHref = " href", kSrc = " src";
  std::size_t from = 0;
  for (std::size_t eq = own.find("=\""); eq != std::string_view::npos; eq = own.find("=\"", eq)) {
    const std::size_t value = eq + 2;
    const std::size_t close = own.find('"', value);
    if (close == std::string_view::npos) break;
    const std::string_view before = own.substr(0, eq);
    const std::size_t name = before.ends_with(kHref) ? kHref.size() : before.ends_with(kSrc) ? kSrc.size() : 0;
    if (name != 0 && !scheme_allowed(own.substr(value, close - value))) {
      out.append(own.substr(from, eq - name - from));
      from = close + 1;
    }
    eq = close + 1;
  }
  out.append(own.substr(from));
}

bool url_allowed(std::string_view url) { return scheme_allowed(url); }

namespace {

char folded(char c) { return ascii_lower_char(c); }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool blank_from(std::string_view s, std::size_t at) {
  return at >= s.size() || s.find_first_not_of(" \t\n", at) == std::string_view::npos;
}

// The end of the start tag `s` opens, read as the HTML parser reads it:
// attributes after white space, values quoted or up to white space or ">".
// npos when it is not one whole tag with a name of ASCII letters, digits
// and "-" (the Markdown parser found the tag by the same grammar).
struct Attribute {
  std::string_view name, value;
};

// With `closed`, a "/" just before the last ">" is read too and told there.
std::size_t start_tag_end(std::string_view s, std::string& name, std::vector<Attribute>* attributes = nullptr,
                          bool* closed = nullptr) {
  constexpr std::size_t npos = std::string_view::npos;
  name.clear();
  if (attributes) attributes->clear();
  if (closed) *closed = false;
  auto self_closing = [&](std::size_t p) {
    if (!closed || s[p] != '/' || p + 2 != s.size() || s[p + 1] != '>') return false;
    *closed = true;
    return true;
  };
  if (s.size() < 3 || s[0] != '<' || !((s[1] >= 'a' && s[1] <= 'z') || (s[1] >= 'A' && s[1] <= 'Z'))) return npos;
  std::size_t p = 1;
  for (; p < s.size() && is_name_char(s[p]); ++p) name += folded(s[p]);
  auto space = [&](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (p < s.size()) {
    if (s[p] == '>') return p + 1;
    if (self_closing(p)) return s.size();
    if (!space(s[p])) return npos;
    while (p < s.size() && space(s[p])) ++p;
    if (p < s.size() && s[p] == '>') return p + 1;
    if (p < s.size() && self_closing(p)) return s.size();
    const std::size_t attr = p;
    while (p < s.size() && !space(s[p]) && s[p] != '=' && s[p] != '>' && s[p] != '/' && s[p] != '"' && s[p] != '\'' &&
           s[p] != '<')
      ++p;
    if (p == attr) return npos;
    if (attributes) attributes->push_back({s.substr(attr, p - attr), {}});
    while (p < s.size() && space(s[p])) ++p;
    if (p >= s.size() || s[p] != '=') continue;
    ++p;
    while (p < s.size() && space(s[p])) ++p;
    if (p >= s.size()) return npos;
    if (s[p] == '"' || s[p] == '\'') {
      const std::size_t close = s.find(s[p], p + 1);
      if (close == npos) return npos;
      if (attributes) attributes->back().value = s.substr(p + 1, close - p - 1);
      p = close + 1;
    } else {
      const std::size_t value = p;
      while (p < s.size() && !space(s[p]) && s[p] != '>' && s[p] != '"' && s[p] != '\'' && s[p] != '<' && s[p] != '=' &&
             s[p] != '`')
        ++p;
      if (p == value) return npos;
      if (attributes) attributes->back().value = s.substr(value, p - value);
    }
  }
  return npos;
}

// Whether `block` is "</name>" for `name`, then only blanks.
bool lone_end_tag(std::string_view block, std::string_view name) {
  if (block.size() < name.size() + 3 || !block.starts_with("</") || block[name.size() + 2] != '>') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (folded(block[i + 2]) != name[i]) return false;
  return blank_from(block, name.size() + 3);
}

}  // namespace

std::size_t lone_comment(std::string_view run) {
  // "<!--" then a body that does not start with ">" or "->" (the parser
  // ends an empty comment there) and holds no "-->" or "--!>" before its
  // end.
  constexpr std::size_t npos = std::string_view::npos;
  if (!run.starts_with("<!--") || run.substr(4).starts_with(">") || run.substr(4).starts_with("->")) return 0;
  const std::size_t close = run.find("-->", 4);
  if (close == npos) return 0;
  if (const std::size_t bang = run.find("--!>", 4); bang != npos && bang < close) return 0;
  return blank_from(run, close + 3) ? close + 3 : 0;
}

UnknownTag unknown_element_tag(std::string_view run) {
  // The Markdown parser gives an inline tag whole: "<", an optional "/",
  // a name of ASCII letters, digits and "-", then white space, "/" or ">"
  // before attributes whose quoted values end where the HTML parser ends
  // them, and a ">" last.
  if (run.size() < 3 || run[0] != '<' || run.back() != '>') return UnknownTag::None;
  const bool end = run[1] == '/';
  std::size_t p = end ? 2 : 1;
  const std::size_t from = p;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p >= run.size() || !letter(run[p])) return UnknownTag::None;
  std::string name;
  for (; p < run.size() && (letter(run[p]) || (run[p] >= '0' && run[p] <= '9') || run[p] == '-'); ++p)
    name += static_cast<char>(run[p] >= 'A' && run[p] <= 'Z' ? run[p] + 32 : run[p]);
  if (p == from || p >= run.size() || std::string_view(" \t\n\r\f/>").find(run[p]) == std::string_view::npos)
    return UnknownTag::None;
  if (gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) != GUMBO_TAG_UNKNOWN) return UnknownTag::None;
  return end ? UnknownTag::End : UnknownTag::Start;
}

namespace {

// Phrasing elements the policy keeps whose tags the HTML parser reads in a
// paragraph as written when they nest: no scope, no implied end, no
// special rule but the formatting list (b, code, em, i, s, small, strong,
// u) and a's closing an a before it, which the writer guards against.
constexpr std::string_view kPhrasing[] = {"a",     "abbr", "b",      "bdi", "bdo", "cite", "code", "data", "del",
                                          "dfn",   "em",   "i",      "ins", "kbd", "mark", "q",    "s",    "samp",
                                          "small", "span", "strong", "sub", "sup", "time", "u",    "var"};
constexpr std::string_view kPhrasingVoid[] = {"br", "wbr", "img"};

}  // namespace

PhrasingTag phrasing_tag(std::string_view run, std::string& name) {
  name.clear();
  std::vector<Attribute> attributes;
  if (run.starts_with("</")) {
    std::size_t p = 2;
    while (p < run.size() && is_name_char(run[p])) name += folded(run[p++]);
    while (p < run.size() && (run[p] == ' ' || run[p] == '\t' || run[p] == '\n')) ++p;
    if (p + 1 != run.size() || run[p] != '>' || !among(name, kPhrasing)) return PhrasingTag::None;
    return PhrasingTag::End;
  }
  bool closed = false;
  if (start_tag_end(run, name, &attributes, &closed) != run.size()) return PhrasingTag::None;
  const bool is_void = among(name, kPhrasingVoid);
  // A "/" on another element's start tag is ignored, which leaves it open.
  if (!(is_void || (!closed && among(name, kPhrasing)))) return PhrasingTag::None;
  // Values as written: no character reference to read, no carriage return
  // or NUL the parser would change, no name given twice (the first wins).
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].value.find_first_of(std::string_view("&\r\0", 3)) != std::string_view::npos)
      return PhrasingTag::None;
    for (std::size_t j = 0; j < i; ++j)
      if (attributes[j].name.size() == attributes[i].name.size() &&
          std::equal(attributes[j].name.begin(), attributes[j].name.end(), attributes[i].name.begin(),
                     [](char a, char b) { return folded(a) == folded(b); }))
        return PhrasingTag::None;
  }
  return is_void ? PhrasingTag::Void : PhrasingTag::Start;
}

namespace {

// A noted run as the policy leaves it: a comment or a tag of an unknown
// element dropped, a phrasing element's tag with the attributes it keeps.
void append_noted(std::string& out, std::string_view run, const Policy& policy) {
  if (run.starts_with("<!") || unknown_element_tag(run) != UnknownTag::None) return;
  std::string name, attribute;
  if (run.starts_with("</")) {
    for (std::size_t p = 2; p < run.size() && is_name_char(run[p]); ++p) name += folded(run[p]);
    fmt_close(out, name);
    return;
  }
  std::vector<Attribute> attributes;
  bool closed = false;
  start_tag_end(run, name, &attributes, &closed);
  out += '<';
  out += name;
  for (const Attribute& a : attributes) {
    attribute.clear();
    for (char c : a.name) attribute += folded(c);
    if (!policy.attribute_allowed(name, attribute, a.value)) continue;
    if (url_attribute(attribute) && !scheme_allowed(a.value)) continue;
    out += ' ';
    out += attribute;
    out += "=\"";
    html::append_html_escaped(out, a.value);
    out += '"';
  }
  out += '>';
}

}  // namespace

std::string clean_author_blocks(std::string_view html, std::span<const HtmlRange> author,
                                std::span<const HtmlRange> unknown_tags, bool own_urls_allowed, std::size_t* parses) {
  const Policy policy{.ours = true};
  std::string out, input;
  out.reserve(html.size() + html.size() / 16);
  std::size_t copied = 0;
  const std::size_t n = author.size();
  // Elements a run left open, which hold the writer's blocks after it as
  // the top does: the next run is read inside them, from their start tags.
  std::vector<std::string_view> open;
  std::string reopen, name;
  auto write = [&](const GumboNode* root, std::span<const GumboNode* const> held) {
    // The reopened elements are the first of each level; what the run
    // added follows them, and each one it closed gets its end tag.
    std::vector<const GumboNode*> reopened;
    for (const GumboNode* e = root; reopened.size() < open.size(); e = reopened.back()) reopened.push_back(child(e, 0));
    for (std::size_t i = reopened.size(); i-- > 0;) {
      serialise(reopened[i], i + 1 == reopened.size() ? 0 : 1, policy, out, held);
      if (std::find(held.begin(), held.end(), reopened[i]) == held.end() && policy.tag_allowed(open[i]))
        fmt_close(out, open[i]);
    }
    serialise(root, open.empty() ? 0 : 1, policy, out, held);
  };
  std::size_t tag = 0;
  for (std::size_t k = 0; k < n;) {
    const std::size_t begin = author[k].begin;
    append_own(out, html.substr(copied, begin - copied), own_urls_allowed);
    // The tags of blocks read inside an earlier run are passed.
    while (tag < unknown_tags.size() && unknown_tags[tag].begin < begin) ++tag;
    const std::string_view block = html.substr(begin, author[k].end - begin);
    // The end tag of the innermost element left open, alone: it closes
    // that element and nothing else.
    if (!open.empty() && lone_end_tag(block, open.back())) {
      if (policy.tag_allowed(open.back())) fmt_close(out, open.back());
      out.append(block.substr(open.back().size() + 3));
      open.pop_back();
      reopen.clear();
      for (std::string_view name : open) {
        reopen += '<';
        reopen += name;
        reopen += '>';
        if (name == "pre" || name == "listing") reopen += '\n';
      }
      copied = author[k].end;
      ++k;
      continue;
    }
    // A listing's start tag alone on its line, as the book opens each of
    // its listings: the policy drops the element and its attributes, and
    // the line feed after it is the listing's to eat.
    if (const std::size_t tag_end = start_tag_end(block, name);
        tag_end == block.size() - 1 && block.back() == '\n' && name == "listing") {
      open.emplace_back("listing");
      reopen += "<listing>\n";
      copied = author[k].end;
      ++k;
      continue;
    }
    if (tag < unknown_tags.size() && unknown_tags[tag].begin < author[k].end) {
      std::size_t from = begin;
      for (; tag < unknown_tags.size() && unknown_tags[tag].begin < author[k].end; ++tag) {
        append_own(out, html.substr(from, unknown_tags[tag].begin - from), own_urls_allowed);
        append_noted(out, html.substr(unknown_tags[tag].begin, unknown_tags[tag].end - unknown_tags[tag].begin),
                     policy);
        from = unknown_tags[tag].end;
      }
      append_own(out, html.substr(from, author[k].end - from), own_urls_allowed);
      copied = author[k].end;
      ++k;
      continue;
    }
    // The run is blocks k..j. One that leaves elements open goes on to the
    // first later block closing one of them; any other (a formatting
    // element the writer's own markup may close, raw text, a comment)
    // takes twice as many blocks each time, so a page costs at most about
    // twice its runs.
    std::size_t j = k, step = 1;
    for (;;) {
      const std::size_t end = j < n ? author[j].end : html.size();
      input = reopen;
      input.append(html.substr(begin, end - begin));
      if (parses) ++*parses;
      if (end == html.size()) {
        const Parsed parsed(input);
        if (parsed.root()) {
          write(parsed.root(), {});
        } else {
          out += html::html_escape(html.substr(begin));
        }
        return out;
      }
      input += kProbe;
      const Parsed parsed(input);
      const std::vector<const GumboNode*> path =
          parsed.root() ? probe_path(parsed.root()) : std::vector<const GumboNode*>{};
      if (!path.empty()) {
        write(parsed.root(), path);
        open.clear();
        reopen.clear();
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
          open.push_back(gumbo_normalized_tagname(path[i]->v.element.tag));
          reopen += '<';
          reopen += open.back();
          reopen += '>';
          // Its line feed is eaten here, not from the run after it.
          if (eats_first_line_feed(path[i]->v.element.tag)) reopen += '\n';
        }
        copied = end;
        k = j + 1;
        break;
      }
      const std::vector<std::string_view> left =
          parsed.root() ? left_open(parsed.root()) : std::vector<std::string_view>{};
      const std::size_t closing = left.empty() ? n : first_closing(html, author, j + 1, left);
      if (closing < n) {
        j = closing;
      } else {
        j += step;
        step *= 2;
      }
    }
  }
  append_own(out, html.substr(copied), own_urls_allowed);
  for (std::size_t i = open.size(); i-- > 0;)
    if (policy.tag_allowed(open[i])) fmt_close(out, open[i]);
  return out;
}

}  // namespace skav::render
