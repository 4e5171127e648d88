// The host of an http or https URL as the WHATWG URL Standard parses and
// serialises it: tabs and line breaks dropped, slashes and backslashes after
// the scheme skipped, userinfo and port set aside, the host percent-decoded,
// mapped through IDNA, and read as an IPv4 address (decimal, octal or hex
// parts) or an IPv6 address where it is one. Only what the audit needs: the
// rest of the URL (path, query, fragment) is not parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skav::cap::audit_diff {

// The serialised host of an absolute http or https URL; nothing for another
// scheme, a relative reference, or a URL the standard's parser rejects.
std::optional<std::string> url_host(std::string_view url);

}  // namespace skav::cap::audit_diff
