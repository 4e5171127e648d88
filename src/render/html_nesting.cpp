// How deep the HTML of a page being written nests, read as it grows.
#include "base/ascii.hpp"
#include "render/writer.hpp"

namespace skav::render {

namespace {

bool is_void_element(std::string_view name) {
  // By length first: most tags written (p, a, li, code, em) are none.
  static constexpr std::string_view kBySize[][4] = {{},
                                                    {},
                                                    {"br", "hr"},
                                                    {"col", "img", "wbr"},
                                                    {"area", "base", "link", "meta"},
                                                    {"embed", "input", "param", "track"},
                                                    {"source"}};
  if (name.size() >= std::size(kBySize)) return false;
  char lower[6];
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = ascii_lower_char(name[i]);
  const std::string_view folded(lower, name.size());
  for (std::string_view v : kBySize[name.size()])
    if (!v.empty() && folded == v) return true;
  return false;
}

}  // namespace

bool HtmlNesting::within(std::string_view html) {
  if (over_) return false;
  for (std::size_t p = html.find('<', read_); p != std::string_view::npos; p = html.find('<', p + 1)) {
    // A "<" at the end is read again once the byte after it is there.
    if (p + 1 >= html.size()) {
      read_ = p;
      return true;
    }
    const char c = html[p + 1];
    if (c == '/') {
      if (depth_ > 0) --depth_;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      std::size_t e = p + 1;
      while (e < html.size() && ((html[e] >= 'a' && html[e] <= 'z') || (html[e] >= 'A' && html[e] <= 'Z') ||
                                 (html[e] >= '0' && html[e] <= '9')))
        ++e;
      // A name cut at the end is read again once the rest is there.
      if (e == html.size()) {
        read_ = p;
        return true;
      }
      // A void element holds nothing open: a page of many images or line
      // breaks is not deep.
      if (is_void_element(html.substr(p + 1, e - p - 1))) continue;
      if (++depth_ > limit_) {
        over_ = true;
        return false;
      }
    }
  }
  read_ = html.size();
  return true;
}

}  // namespace skav::render
