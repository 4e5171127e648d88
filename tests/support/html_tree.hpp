// The tree the HTML parser (gumbo) reads from an HTML fragment, one node a
// line, neighbouring text joined: two outputs with the same tree are the
// same document to a reader. Shared by the render tests and
// bench/html_tree (render_output_diff.sh).
#pragma once

#include <string>

#include <gumbo.h>

namespace skav::testing {

namespace html_tree_detail {

inline std::string fmt_tag(const GumboElement& el) {
  std::string s = "<";
  s += el.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(el.tag);
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML) s += " ns";
  for (unsigned a = 0; a < el.attributes.length; ++a) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[a]);
    s += std::string(" ") + attr->name + "=\"" + attr->value + "\"";
  }
  return s + ">";
}

// The tree gumbo reads, one node a line; neighbouring text joined, as a
// reader sees it.
inline void dump(const GumboNode* n, int depth, std::string& out, std::string& text) {
  auto flush = [&] {
    if (text.empty()) return;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += "\"" + text + "\"\n";
    text.clear();
  };
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
    text += n->v.text.text;
    return;
  }
  if (n->type != GUMBO_NODE_ELEMENT) {
    flush();
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += n->type == GUMBO_NODE_COMMENT ? "<!--" + std::string(n->v.text.text) + "-->\n" : "(node)\n";
    return;
  }
  flush();
  const GumboElement& el = n->v.element;
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += fmt_tag(el);
  out += '\n';
  std::string inner;
  for (unsigned i = 0; i < el.children.length; ++i)
    dump(static_cast<const GumboNode*>(el.children.data[i]), depth + 1, out, inner);
  if (!inner.empty()) {
    out.append(static_cast<std::size_t>(depth + 1) * 2, ' ');
    out += "\"" + inner + "\"\n";
  }
}

}  // namespace html_tree_detail

inline std::string html_tree(const std::string& html) {
  using html_tree_detail::dump;
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out, text;
  const GumboVector& top = parsed->root->v.element.children;
  for (unsigned i = 0; i < top.length; ++i) dump(static_cast<const GumboNode*>(top.data[i]), 0, out, text);
  if (!text.empty()) out += "\"" + text + "\"\n";
  gumbo_destroy_output(&options, parsed);
  return out;
}

}  // namespace skav::testing
