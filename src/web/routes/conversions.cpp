#include "web/routes/conversions.hpp"

#include "base/text/utf8.hpp"
#include "http/message.hpp"
#include "scanner/names.hpp"

namespace skav::web {

std::optional<bool> header_flag(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  if (value->size() == 1) return *value == "1";
  if (value->size() == 4) return http::iequals(*value, "true");
  return false;
}

std::string author_or_system(const std::optional<std::string>& author) { return author ? *author : "system"; }

std::optional<std::string> lossy_text(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return text::decode_lossy(*bytes);
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::vector<std::string> collect_page_slugs(const std::vector<types::ParsedFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back(scanner::page_slug(f.path));
  return out;
}

}  // namespace skav::web
