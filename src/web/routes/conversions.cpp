/*
 * Stateless conversions from header values, authors, bytes and indexed files to what handlers work
 * with; an absent header or text stays absent instead of turning into false or an empty string.
 */
#include "web/routes/conversions.hpp"

#include "base/text/utf8.hpp"
#include "http/message.hpp"
#include "scanner/names.hpp"

namespace skav::web {

std::optional<bool> header_flag(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // The length picks the one spelling to compare with, so an empty value or "0" gives false, not
  // none.
  if (value->size() == 1) return *value == "1";
  if (value->size() == 4) return http::iequals(*value, "true");
  return false;
}

std::string author_or_system(const std::optional<std::string>& author) { return author ? *author : "system"; }

std::optional<std::string> lossy_text(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return text::decode_lossy(*bytes);
}

std::vector<std::string> collect_page_slugs(const std::vector<types::ParsedFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back(scanner::page_slug(f.path));
  return out;
}

}  // namespace skav::web
