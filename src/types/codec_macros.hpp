// Declares and defines the JSON codec of a record of this module whose
// shape is its `json_shape`, so that other modules can embed it while the
// shape stays out of their translation units. Use inside namespace skav::json.
#pragma once

#include "base/json/codec.hpp"

#define SKAV_TYPES_DECLARE_CODEC(T)                    \
  template <>                                          \
  struct Codec<skav::types::T> {                       \
    static bool read(Reader&, skav::types::T&);        \
    static void write(Writer&, const skav::types::T&); \
  };

#define SKAV_TYPES_DEFINE_CODEC(T)                                   \
  bool Codec<types::T>::read(Reader& r, types::T& out) {             \
    static constexpr auto shape = types::json_shape(Of<types::T>{}); \
    return detail::read_shape(r, out, shape);                        \
  }                                                                  \
  void Codec<types::T>::write(Writer& w, const types::T& v) {        \
    static constexpr auto shape = types::json_shape(Of<types::T>{}); \
    detail::write_shape(w, v, shape);                                \
  }
