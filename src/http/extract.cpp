/*
 * Decides from Content-Type whether a body may be read as JSON or as a form, and words the
 * refusals for query strings, forms and JSON bodies. The body extractors ask about the type first,
 * then check the size and parse last, so a wrong type is refused before the body is looked at.
 * Nothing here keeps state.
 */
#include "http/extract.hpp"

namespace skav::http {

namespace {

bool printable(std::string_view v) { return visible_ascii(v).has_value(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value || !printable(*value)) return false;
  // Parameters are cut off before the test: "application/json; charset=utf-8" leaves
  // "application/json", and without a ";" the whole value stays.
  std::string_view essence = trim(value->substr(0, value->find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The last plus counts, so "a+b+json" passes, while "+json" has nothing before the plus and
  // fails.
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus > 0 && iequals(subtype.substr(plus + 1), "json");
}

bool is_form_content_type(std::optional<std::string_view> value) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  return value && printable(*value) && value->substr(0, kForm.size()) == kForm;
}

Rejection query_rejection(std::string_view message) {
  return {400, "Failed to deserialize query string: " + std::string(message)};
}

Rejection form_rejection(std::string_view message) {
  return {422, "Failed to deserialize form body: " + std::string(message)};
}

Rejection form_type_rejection() {
  return {415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"};
}

Rejection json_type_rejection() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_too_large_rejection() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection json_rejection(const json::TrackedError& e) {
  // Text that parses but does not fit the record is a 422; text that is not JSON is a 400.
  if (e.about_record) return {422, "Failed to deserialize the JSON body into the target type: " + e.qualified()};
  return {400, "Failed to parse the request body as JSON: " + e.qualified()};
}

}  // namespace skav::http
