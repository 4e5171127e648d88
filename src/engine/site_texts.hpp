// The texts that describe the whole site for machines, built without
// templates: the compact pages list, the sitemap and llms.txt. The static
// build writes them at the site root; the server answers them per request.
#pragma once

#include <string>
#include <string_view>

#include "engine/context.hpp"

namespace skav::engine {

// Text escaped for a JSON string literal: backslash, quote, \n \r \t,
// other controls as \u00XX, and "<" as \u003c so that it can stand inside
// an HTML script element.
std::string json_string_escape(std::string_view text);
// [{"n":title,"s":slug},...] over the site's pages, compact.
std::string pages_json(const context::SiteContext& site);
// The Sitemaps 0.9 text: the site root, then one location per page, each
// percent-encoded for a URL and then escaped for XML.
std::string render_sitemap(const context::SiteContext& site);
// The resource list for language models; "serve" lists the API routes,
// any other mode the static site's files.
std::string render_llms_txt(const context::SiteContext& site, std::string_view mode);

}  // namespace skav::engine
