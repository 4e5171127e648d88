// Response compression, chosen by the request's Accept-Encoding: Brotli,
// zstd, gzip or deflate (the zlib format, as HTTP names it). Bodies under
// 32 bytes, images other than SVG, gRPC and event streams, 1xx, 204 and
// 304 answers, answers that already carry a Content-Encoding and answers
// to HEAD go out as they are. Every answer that could be compressed says
// `Vary: Accept-Encoding`.
#pragma once

#include <optional>
#include <string_view>

#include "http/router.hpp"

namespace skav::http {

enum class Encoding { Identity, Brotli, Zstd, Gzip, Deflate };

std::string_view encoding_name(Encoding e);

// The encoding an Accept-Encoding value asks for: the highest weight wins,
// ties go to Brotli, then zstd, gzip and deflate; "*" stands for any
// coding the value does not name.
Encoding choose_encoding(std::optional<std::string_view> accept_encoding);

// The layer.
Layer compression();

}  // namespace skav::http
