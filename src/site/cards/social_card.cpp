#include "site/cards/social_card.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include <immintrin.h>
#include <png.h>
#include <zlib.h>

#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "merkle/blake3.hpp"
#include "site/cards/row_deflate.hpp"
#include "template/builtin_themes.hpp"

namespace skav::site::og {
namespace {

constexpr Rgba kSolid{13, 17, 23, 255};
constexpr Rgba kSubtitleColour{180, 200, 220, 255};
constexpr Rgba kTitleColour{245, 245, 245, 255};
constexpr Rgba kProductColour{140, 160, 180, 255};
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kKeyword = "skav-card";
// Bumped whenever the drawing or its coding changes, so cards of an older
// program are drawn again and a rebuild writes what a fresh build would.
constexpr std::string_view kDrawingVersion = "card-3";
// A background larger than this is refused before it is decoded.
constexpr std::size_t kMaxBackgroundBytes = 64u << 20;
constexpr std::uint64_t kMaxBackgroundPixels = 40'000'000;
constexpr std::size_t kRowBytes = std::size_t{kCardWidth} * 4 + 1;
// The rows the subtitle, title and product name are drawn on.
constexpr std::uint32_t kTextBandStart = 350, kTextBandEnd = 630;

// ---- fonts -------------------------------------------------------------

struct FontFace {
  FT_Face face = nullptr;
  float ascender = 0, descender = 0;                     // font units
  std::vector<std::uint16_t> advances;                   // font units, by glyph
  std::unordered_map<char32_t, std::uint32_t> glyph_of;  // the face's Unicode map

  std::uint32_t glyph(char32_t c) const {
    auto it = glyph_of.find(c);
    return it == glyph_of.end() ? 0 : it->second;
  }
  float advance(std::uint32_t glyph) const { return glyph < advances.size() ? advances[glyph] : 0.0f; }
  float scale(float px) const { return px / (ascender - descender); }
};

struct Fonts {
  FT_Library library = nullptr;
  FontFace bold, regular;
  std::string error;   // why they could not be loaded
  std::string digest;  // of both faces' bytes, part of every card's key
  // FreeType objects are not thread-safe; what rasterises with these
  // faces goes through this.
  mutable std::mutex raster_lock;

  const FontFace& of(Face f) const { return f == Face::Bold ? bold : regular; }
};

Status load_face(FT_Library library, std::string_view path, FontFace& out) {
  const auto* entry = templating::get_file(path);
  if (!entry) return fail("font not found in the built-in themes: " + std::string(path));
  const auto bytes = entry->bytes();
  if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                         &out.face) != 0)
    return fail("not a font FreeType can read: " + std::string(path));
  FT_Face face = out.face;
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0 || face->units_per_EM == 0 || face->ascender <= face->descender)
    return fail("font without Unicode map or metrics: " + std::string(path));
  out.ascender = static_cast<float>(face->ascender);
  out.descender = static_cast<float>(face->descender);
  out.advances.resize(static_cast<std::size_t>(face->num_glyphs));
  for (FT_Long g = 0; g < face->num_glyphs; ++g) {
    FT_Fixed adv = 0;
    if (FT_Get_Advance(face, static_cast<FT_UInt>(g), FT_LOAD_NO_SCALE, &adv) == 0)
      out.advances[static_cast<std::size_t>(g)] = static_cast<std::uint16_t>(std::clamp<FT_Fixed>(adv, 0, 0xFFFF));
  }
  FT_UInt gi = 0;
  for (FT_ULong c = FT_Get_First_Char(face, &gi); gi != 0; c = FT_Get_Next_Char(face, c, &gi))
    out.glyph_of.emplace(static_cast<char32_t>(c), gi);
  return {};
}

// Parsed once per process and kept: the faces live in the program's data.
const Fonts& fonts() {
  static Fonts* loaded = [] {
    auto* f = new Fonts;
    if (FT_Init_FreeType(&f->library) != 0) {
      f->error = "loading bundled Inter-Bold font";
      return f;
    }
    if (auto st = load_face(f->library, "default/static/Inter-Bold.ttf", f->bold); !st)
      f->error = "loading bundled Inter-Bold font: " + st.error().message();
    else if (auto st2 = load_face(f->library, "default/static/Inter-Regular.ttf", f->regular); !st2)
      f->error = "loading bundled Inter-Regular font: " + st2.error().message();
    if (f->error.empty()) {
      merkle::Hasher h;
      h.update(templating::get_file("default/static/Inter-Bold.ttf")->bytes());
      h.update(templating::get_file("default/static/Inter-Regular.ttf")->bytes());
      f->digest = h.finalize().to_hex();
    }
    return f;
  }();
  return *loaded;
}

// The characters of a text, ill-formed bytes as U+FFFD.
template <class Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    fn(d.code_point, i, d.length);
    i += d.length;
  }
}

std::int32_t to_pixels(float w) {
  if (std::isnan(w)) return 0;
  if (w >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (w <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(w);
}

// ---- glyph bitmaps -----------------------------------------------------

// Coverage of one glyph at one fractional origin, offsets from the origin's
// whole pixel.
struct GlyphBitmap {
  std::int32_t left = 0, top = 0;  // top: rows above the origin's pixel row
  std::int32_t width = 0, rows = 0;
  std::vector<std::uint8_t> coverage;
};

// Fractional origins are kept to a sixteenth of a pixel, so a glyph is
// rasterised a few times per size rather than once per card.
constexpr int kSubpixel = 16;

struct GlyphKey {
  std::uint64_t bits;
  bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& k) const noexcept { return std::hash<std::uint64_t>{}(k.bits); }
};

struct GlyphCache {
  std::shared_mutex lock;
  std::unordered_map<GlyphKey, GlyphBitmap, GlyphKeyHash> map;
  std::size_t bytes = 0;
};
constexpr std::size_t kGlyphCacheBytes = 64u << 20;

GlyphCache& glyph_cache() {
  static GlyphCache* cache = new GlyphCache;
  return *cache;
}

// FreeType objects are not thread-safe, and a title in a script the card
// has not drawn before (CJK: a new glyph nearly every character) would
// have every thread wait on one lock: each thread rasterises with faces
// of its own, opened over the same font bytes.
struct ThreadFaces {
  FT_Library library = nullptr;
  FT_Face bold = nullptr, regular = nullptr;

  ThreadFaces() {
    if (FT_Init_FreeType(&library) != 0) {
      library = nullptr;
      return;
    }
    if (!open("default/static/Inter-Bold.ttf", bold) || !open("default/static/Inter-Regular.ttf", regular)) close();
  }
  ~ThreadFaces() { close(); }
  ThreadFaces(const ThreadFaces&) = delete;
  ThreadFaces& operator=(const ThreadFaces&) = delete;

  bool open(std::string_view path, FT_Face& out) {
    const auto* entry = templating::get_file(path);
    if (!entry) return false;
    const auto bytes = entry->bytes();
    return FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                              static_cast<FT_Long>(bytes.size()), 0, &out) == 0;
  }
  void close() {
    for (FT_Face* face : {&bold, &regular})
      if (*face) FT_Done_Face(*face), *face = nullptr;
    if (library) FT_Done_FreeType(library), library = nullptr;
  }
};

GlyphBitmap rasterise_with(FT_Face ft, const FontFace& face, float px, std::uint32_t glyph, int fx, int fy) {
  GlyphBitmap out;
  // FreeType sizes by the em; the card sizes by ascender to descender.
  const double ppem = double(px) * ft->units_per_EM / (double(face.ascender) - double(face.descender));
  if (FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(ppem * 64.0)), 72, 72) != 0) return out;
  if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return out;
  if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE || ft->glyph->outline.n_points == 0) return out;
  // y grows downwards in the image: the origin's fraction below its pixel
  // row moves the outline down.
  FT_Outline_Translate(&ft->glyph->outline, fx * 64 / kSubpixel, -(fy * 64 / kSubpixel));
  if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) return out;
  const FT_Bitmap& bm = ft->glyph->bitmap;
  out.left = ft->glyph->bitmap_left;
  out.top = ft->glyph->bitmap_top;
  out.width = static_cast<std::int32_t>(bm.width);
  out.rows = static_cast<std::int32_t>(bm.rows);
  out.coverage.resize(std::size_t(out.width) * std::size_t(out.rows));
  for (std::int32_t r = 0; r < out.rows; ++r)
    std::memcpy(out.coverage.data() + std::size_t(r) * std::size_t(out.width), bm.buffer + std::ptrdiff_t(r) * bm.pitch,
                std::size_t(out.width));
  return out;
}

GlyphBitmap rasterise(const FontFace& face, float px, std::uint32_t glyph, int fx, int fy) {
  const Fonts& f = fonts();
  thread_local ThreadFaces own;
  if (FT_Face mine = &face == &f.bold ? own.bold : &face == &f.regular ? own.regular : nullptr)
    return rasterise_with(mine, face, px, glyph, fx, fy);
  std::lock_guard guard(f.raster_lock);
  return rasterise_with(face.face, face, px, glyph, fx, fy);
}

// Calls fn with the bitmap of a glyph, from the cache when it is there.
template <class Fn>
void with_glyph(Face which, const FontFace& face, float px, std::uint32_t glyph, int fx, int fy, Fn&& fn) {
  std::uint32_t px_bits;
  std::memcpy(&px_bits, &px, 4);
  const GlyphKey key{(std::uint64_t(px_bits) << 32) ^ (std::uint64_t(glyph) << 10) ^ (std::uint64_t(fx) << 5) ^
                     std::uint64_t(fy) ^ (which == Face::Bold ? (1ull << 63) : 0)};
  auto& cache = glyph_cache();
  {
    std::shared_lock read(cache.lock);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) {
      fn(it->second);
      return;
    }
  }
  GlyphBitmap bm = rasterise(face, px, glyph, fx, fy);
  std::unique_lock write(cache.lock);
  if (cache.bytes + bm.coverage.size() > kGlyphCacheBytes) {
    write.unlock();
    fn(bm);
    return;
  }
  auto [it, fresh] = cache.map.try_emplace(key, std::move(bm));
  if (fresh) cache.bytes += it->second.coverage.size() + sizeof(GlyphBitmap);
  const GlyphBitmap& kept = it->second;
  write.unlock();
  // Entries are never removed, so the reference stays good.
  fn(kept);
}

// The four channels of one pixel at once, by the sums the plain form
// a * colour + (1 - a) * pixel, clamped to 0-255 and cut to a whole
// number, makes in single precision: the same bytes.
inline void blend_pixel(std::uint8_t* p, __m128 colour, std::uint8_t cov) {
  const float a = float(cov) / 255.0f;
  std::uint32_t packed;
  std::memcpy(&packed, p, 4);
  const __m128i wide =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(packed)), _mm_setzero_si128()), _mm_setzero_si128());
  const __m128 mixed =
      _mm_add_ps(_mm_mul_ps(_mm_set1_ps(a), colour), _mm_mul_ps(_mm_set1_ps(1 - a), _mm_cvtepi32_ps(wide)));
  const __m128 clamped = _mm_min_ps(_mm_max_ps(mixed, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i whole = _mm_cvttps_epi32(clamped);
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(whole, whole), _mm_setzero_si128());
  packed = std::uint32_t(_mm_cvtsi128_si32(bytes));
  std::memcpy(p, &packed, 4);
}

// Rows an image's drawing touched, for the encoder.
thread_local std::vector<bool>* g_dirty_rows = nullptr;

// A text a card drew: what decides its pixels, and the first and last
// rows it touched (first > last: none).
struct DrawnText {
  std::string what;
  std::uint32_t first = std::numeric_limits<std::uint32_t>::max(), last = 0;
};
thread_local std::vector<DrawnText>* g_drawn = nullptr;

void draw_text_impl(Image& image, Rgba colour, std::int32_t x, std::int32_t y, float px, Face which,
                    std::string_view s) {
  if (s.empty()) return;
  const Fonts& f = fonts();
  if (!f.error.empty()) return;
  const FontFace& face = f.of(which);
  const float scale = face.scale(px);
  const double oy = double(y) + double(face.ascender * scale);
  const double iy = std::floor(oy);
  const int fy = std::clamp(int((oy - iy) * kSubpixel), 0, kSubpixel - 1);
  const __m128 colour_v = _mm_setr_ps(float(colour.r), float(colour.g), float(colour.b), float(colour.a));
  std::uint32_t colour_word;
  std::memcpy(&colour_word, &colour, 4);
  DrawnText* drawn = nullptr;
  if (g_drawn) {
    drawn = &g_drawn->emplace_back();
    const std::int32_t head[] = {x, y, std::int32_t(which)};
    drawn->what.append(reinterpret_cast<const char*>(head), sizeof head);
    drawn->what.append(reinterpret_cast<const char*>(&px), sizeof px);
    drawn->what.append(reinterpret_cast<const char*>(&colour_word), sizeof colour_word);
    drawn->what.append(s);
  }
  const __m128i colour_px = _mm_set1_epi32(int(colour_word));
  float pen = 0;
  for_each_char(s, [&](char32_t ch, std::size_t, std::size_t) {
    const std::uint32_t glyph = face.glyph(ch);
    const double ox = double(x) + double(pen);
    pen += face.advance(glyph) * scale;
    const double ix = std::floor(ox);
    const int fx = std::clamp(int((ox - ix) * kSubpixel), 0, kSubpixel - 1);
    with_glyph(which, face, px, glyph, fx, fy, [&](const GlyphBitmap& bm) {
      if (bm.coverage.empty()) return;
      const std::int64_t x0 = std::int64_t(ix) + bm.left;
      const std::int64_t y0 = std::int64_t(iy) - bm.top;
      // The glyph's columns and rows that fall on the image, found once.
      const std::int64_t col_begin = std::clamp<std::int64_t>(-x0, 0, bm.width);
      const std::int64_t col_end = std::clamp<std::int64_t>(std::int64_t(image.width) - x0, col_begin, bm.width);
      const std::int64_t row_begin = std::clamp<std::int64_t>(-y0, 0, bm.rows);
      const std::int64_t row_end = std::clamp<std::int64_t>(std::int64_t(image.height) - y0, row_begin, bm.rows);
      if (col_begin >= col_end) return;
      for (std::int64_t r = row_begin; r < row_end; ++r) {
        const std::int64_t py = y0 + r;
        const std::uint8_t* cov = bm.coverage.data() + std::size_t(r) * std::size_t(bm.width);
        std::uint8_t* p = image.pixel(std::uint32_t(x0 + col_begin), std::uint32_t(py));
        bool touched = false;
        auto one = [&](std::uint8_t c, std::uint8_t* at) {
          if (c == 0) return;
          // Full coverage blends to the colour itself.
          if (c == 255) std::memcpy(at, &colour, 4);
          else blend_pixel(at, colour_v, c);
          touched = true;
        };
        std::int64_t col = col_begin;
        // Sixteen columns a step: most of a glyph's box is empty or solid.
        for (; col + 16 <= col_end; col += 16, p += 64) {
          const __m128i c16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cov + col));
          if (_mm_movemask_epi8(_mm_cmpeq_epi8(c16, _mm_setzero_si128())) == 0xFFFF) continue;
          if (_mm_movemask_epi8(_mm_cmpeq_epi8(c16, _mm_set1_epi8(char(0xFF)))) == 0xFFFF) {
            for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * k), colour_px);
            touched = true;
            continue;
          }
          for (int k = 0; k < 16; ++k) one(cov[col + k], p + 4 * k);
        }
        for (; col < col_end; ++col, p += 4) one(cov[col], p);
        if (touched && g_dirty_rows) (*g_dirty_rows)[std::size_t(py)] = true;
        if (touched && drawn) {
          drawn->first = std::min(drawn->first, std::uint32_t(py));
          drawn->last = std::max(drawn->last, std::uint32_t(py));
        }
      }
    });
  });
}

// ---- background --------------------------------------------------------

float lanczos3(float x) {
  x = std::fabs(x);
  if (x >= 3.0f) return 0.0f;
  if (x < 1e-8f) return 1.0f;
  const float px = float(M_PI) * x;
  return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}

// The weights of one output sample over the input [left, left + size).
struct Taps {
  std::size_t left = 0;
  std::vector<float> weights;
};

std::vector<Taps> lanczos_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  const float ratio = float(in) / float(out);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 3.0f * sratio;
  for (std::uint32_t o = 0; o < out; ++o) {
    float centre = (float(o) + 0.5f) * ratio;
    const auto left = std::int64_t(std::clamp<float>(std::floor(centre - support), 0, float(in - 1)));
    const auto right = std::int64_t(std::clamp<float>(std::ceil(centre + support), float(left + 1), float(in)));
    centre -= 0.5f;
    Taps& t = taps[o];
    t.left = std::size_t(left);
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = lanczos3((float(i) - centre) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (float& w : t.weights) w /= sum;
  }
  return taps;
}

// The crop scaled to the card: rows first, keeping fractions, then columns.
Image scale_to_card(const Image& src, std::uint32_t cx, std::uint32_t cy, std::uint32_t cw, std::uint32_t ch) {
  const auto vtaps = lanczos_taps(ch, kCardHeight);
  std::vector<float> mid(std::size_t(cw) * kCardHeight * 4);
  for (std::uint32_t oy = 0; oy < kCardHeight; ++oy) {
    const Taps& t = vtaps[oy];
    float* row = mid.data() + std::size_t(oy) * cw * 4;
    for (std::size_t i = 0; i < t.weights.size(); ++i) {
      const float w = t.weights[i];
      const std::uint8_t* in = src.pixel(cx, cy + std::uint32_t(t.left + i));
      for (std::size_t k = 0; k < std::size_t(cw) * 4; ++k) row[k] += w * float(in[k]);
    }
  }
  const auto htaps = lanczos_taps(cw, kCardWidth);
  Image out{kCardWidth, kCardHeight, std::vector<std::uint8_t>(std::size_t(kCardWidth) * kCardHeight * 4)};
  for (std::uint32_t oy = 0; oy < kCardHeight; ++oy) {
    const float* row = mid.data() + std::size_t(oy) * cw * 4;
    for (std::uint32_t ox = 0; ox < kCardWidth; ++ox) {
      const Taps& t = htaps[ox];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const float* in = row + (t.left + i) * 4;
        for (int k = 0; k < 4; ++k) acc[k] += t.weights[i] * in[k];
      }
      std::uint8_t* p = out.pixel(ox, oy);
      for (int k = 0; k < 4; ++k) p[k] = std::uint8_t(std::lround(std::clamp(acc[k], 0.0f, 255.0f)));
    }
  }
  return out;
}

Image card_background(const std::optional<Image>& background) {
  if (!background || background->width == 0 || background->height == 0) {
    Image out{kCardWidth, kCardHeight, std::vector<std::uint8_t>(std::size_t(kCardWidth) * kCardHeight * 4)};
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) std::memcpy(&out.rgba[i], &kSolid, 4);
    return out;
  }
  const Image& bg = *background;
  const float ratio = 1.9047619f;
  std::uint32_t cw, ch;
  if (float(bg.width) / float(bg.height) > ratio) {
    ch = bg.height;
    cw = std::uint32_t(float(bg.height) * ratio);
  } else {
    cw = bg.width;
    ch = std::uint32_t(float(bg.width) / ratio);
  }
  // A sliver of an image (1 pixel high, say) still gives a crop to scale.
  cw = std::clamp<std::uint32_t>(cw, 1, bg.width);
  ch = std::clamp<std::uint32_t>(ch, 1, bg.height);
  const std::uint32_t cx = (bg.width - cw) / 2, cy = (bg.height - ch) / 2;
  if (cw == kCardWidth && ch == kCardHeight) {
    Image out{kCardWidth, kCardHeight, std::vector<std::uint8_t>(std::size_t(kCardWidth) * kCardHeight * 4)};
    for (std::uint32_t y = 0; y < kCardHeight; ++y)
      std::memcpy(out.pixel(0, y), bg.pixel(cx, cy + y), std::size_t(kCardWidth) * 4);
    return out;
  }
  return scale_to_card(bg, cx, cy, cw, ch);
}

void darken(Image& image) {
  const std::uint32_t s = std::uint32_t(float(kCardHeight) * 0.45f);
  for (std::uint32_t y = s; y < kCardHeight; ++y) {
    const float t = float(y - s) / float(kCardHeight - s);
    const auto d = std::uint8_t(std::min(255.0f, std::max(0.0f, 180.0f * std::pow(t, 1.4f))));
    if (d == 0) continue;
    std::uint8_t* p = image.pixel(0, y);
    for (std::uint32_t x = 0; x < kCardWidth; ++x, p += 4)
      for (int k = 0; k < 3; ++k) p[k] = p[k] > d ? std::uint8_t(p[k] - d) : 0;
  }
}

// ---- PNG ---------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, std::uint32_t(data.size()));
  const std::size_t start = out.size();
  out.append(type);
  out.append(data);
  const auto crc = crc32_of(0, reinterpret_cast<const std::uint8_t*>(out.data() + start), out.size() - start);
  put_u32(out, std::uint32_t(crc));
}

// The filtered bytes from 4 on, 32 or 16 a step; where they stopped.
__attribute__((target("avx2"))) std::size_t sub_filter_avx2(const std::uint8_t* __restrict px,
                                                            std::uint8_t* __restrict out, std::size_t end) {
  std::size_t i = 4;
  for (; i + 32 <= end; i += 32) {
    const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + i));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + i - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 1 + i), _mm256_sub_epi8(now, left));
  }
  return i;
}

std::size_t sub_filter_sse2(const std::uint8_t* __restrict px, std::uint8_t* __restrict out, std::size_t end) {
  std::size_t i = 4;
  for (; i + 16 <= end; i += 16) {
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + i - 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + i), _mm_sub_epi8(now, left));
  }
  return i;
}

// A row as PNG stores it with the Sub filter, which looks only along the
// row: each row then compresses on its own, and a card reuses the rows its
// text leaves alone.
void sub_filter_row(const std::uint8_t* __restrict px, std::uint8_t* __restrict out) {
  static const bool avx2 = can_run(SumWay::Avx2);
  out[0] = 1;
  std::memcpy(out + 1, px, 4);
  constexpr std::size_t kEnd = std::size_t(kCardWidth) * 4;
  for (std::size_t i = avx2 ? sub_filter_avx2(px, out, kEnd) : sub_filter_sse2(px, out, kEnd); i < kEnd; ++i)
    out[1 + i] = std::uint8_t(px[i] - px[i - 4]);
}

struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater(int level, int strategy) { ok = deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  // Raw deflate of `in` ending on a byte boundary, appended to `out`;
  // another piece may follow it in the same stream.
  bool piece(const std::uint8_t* in, std::size_t n, std::string& out) {
    if (!ok || deflateReset(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    // Into a buffer kept between pieces: growing `out` to the bound would
    // clear a megabyte per card only to cut it back.
    const std::size_t bound = deflateBound(&z, uLong(n)) + 16;
    if (buffer.size() < bound) buffer.resize(bound);
    z.next_out = buffer.data();
    z.avail_out = uInt(bound);
    const int rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK || z.avail_in != 0) return false;
    out.append(reinterpret_cast<const char*>(buffer.data()), bound - z.avail_out);
    return true;
  }
  std::vector<Bytef> buffer;
};

// A run of rows compressed on its own, with its checksum.
struct Packed {
  std::string bytes;
  std::uint32_t adler = 1;
};

}  // namespace

// The canvas's rows as PNG stores them, and each run of them that a card
// leaves alone, compressed once for every card over the canvas.
struct Canvas::Rows {
  std::vector<std::uint8_t> filtered;  // every row, Sub-filtered
  // The rows under the text go to the encoder made for runs and strokes,
  // not to zlib: true for canvases that encoder does at least as well on
  // (plain and gradient backgrounds; not photographs).
  bool plain = false;
  // Elsewhere each row compressed on its own, with its checksum, made
  // once on every core: a run of them is their concatenation.
  std::vector<std::string> deflated;
  std::vector<std::uint32_t> adler;
  // By first and end row. The texts of most cards touch the same rows, so
  // there are few; past a bound a run is made again for each card.
  mutable std::shared_mutex lock;
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const Packed>> runs;
  mutable std::size_t kept_bytes = 0;
  // Rows [y, end) of the canvas, compressed the first time a card asks;
  // null when zlib fails.
  std::shared_ptr<const Packed> run(std::uint32_t y, std::uint32_t end) const;
};

// ---- public ------------------------------------------------------------

std::optional<Image> load_background(std::string_view vault_root, std::optional<std::string_view> theme_static_dir,
                                     std::string* warning) {
  std::vector<std::string> candidates;
  if (theme_static_dir) candidates.push_back(std::string(*theme_static_dir) + "/og-background.png");
  candidates.push_back(std::string(vault_root) + "/.skav/static/og-background.png");
  for (const std::string& path : candidates) {
    auto note = [&](std::string why) {
      if (warning && warning->empty()) *warning = "social-card background " + fs::escaped_path(path) + ": " + why;
    };
    auto head = fs::read_file_head(path, kMaxBackgroundBytes + 1);
    if (!head) {
      if (fs::file_identity(path)) note(head.error().message());
      continue;
    }
    if (head->size() > kMaxBackgroundBytes) {
      note("larger than 64 MiB");
      continue;
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, head->data(), head->size())) {
      note(std::string("not a PNG image (") + img.message + ")");
      png_image_free(&img);
      continue;
    }
    if (std::uint64_t(img.width) * img.height > kMaxBackgroundPixels || img.width == 0 || img.height == 0) {
      note("image of " + std::to_string(img.width) + "x" + std::to_string(img.height) + " pixels is too large");
      png_image_free(&img);
      continue;
    }
    img.format = PNG_FORMAT_RGBA;
    Image out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
      note(std::string("cannot decode (") + img.message + ")");
      png_image_free(&img);
      continue;
    }
    return out;
  }
  return std::nullopt;
}

std::int32_t text_width(std::string_view s, Face which, float px) {
  const Fonts& f = fonts();
  if (!f.error.empty()) return 0;
  const FontFace& face = f.of(which);
  const float scale = face.scale(px);
  float w = 0;
  for_each_char(s, [&](char32_t c, std::size_t, std::size_t) { w += face.advance(face.glyph(c)) * scale; });
  return to_pixels(w);
}

std::string fit_to_width(std::string_view s, Face which, float px) {
  const Fonts& f = fonts();
  if (!f.error.empty()) return std::string(s);
  const FontFace& face = f.of(which);
  const float scale = face.scale(px);
  // One pass: the width of every prefix followed by "…", summed in the
  // order a measure of that candidate would sum them. Advances are never
  // negative, so once neither the text nor a shorter prefix can fit, the
  // rest of a long text need not be looked at.
  float ellipsis = 0;
  for_each_char(kEllipsis,
                [&](char32_t c, std::size_t, std::size_t) { ellipsis += face.advance(face.glyph(c)) * scale; });
  float w = 0;
  std::size_t best = 0, at = 0;
  while (at < s.size()) {
    if (to_pixels(w + ellipsis) <= kTextLimit) best = at;
    else if (to_pixels(w) > kTextLimit) break;
    const auto d = text::decode_at(s, at);
    w += face.advance(face.glyph(d.code_point)) * scale;
    at += d.length;
  }
  if (at >= s.size() && to_pixels(w) <= kTextLimit) return std::string(s);
  return std::string(s.substr(0, best)) + std::string(kEllipsis);
}

void draw_text(Image& image, Rgba colour, std::int32_t x, std::int32_t y, float px, Face face, std::string_view s) {
  draw_text_impl(image, colour, x, y, px, face, s);
}

std::vector<std::string> wrap_title(std::string_view title) {
  const Fonts& f = fonts();
  const FontFace& face = f.bold;
  const float scale = f.error.empty() ? face.scale(88.0f) : 0.0f;
  auto adv = [&](char32_t c) { return f.error.empty() ? face.advance(face.glyph(c)) * scale : 0.0f; };
  // Widths grow a character at a time, in the order a measure of the whole
  // line would add them, so a long title costs one pass.
  struct Line {
    std::string text;
    float width = 0;
  };
  std::vector<std::string> lines;
  Line current;
  bool cut = false;
  std::size_t i = 0;
  while (i < title.size() && lines.size() < 2) {
    while (i < title.size() && text::is_white_space(text::decode_at(title, i).code_point))
      i += text::decode_at(title, i).length;
    if (i >= title.size()) break;
    const std::size_t start = i;
    float alone = 0, joined = current.text.empty() ? 0.0f : current.width + adv(' ');
    while (i < title.size()) {
      const auto d = text::decode_at(title, i);
      if (text::is_white_space(d.code_point)) break;
      alone += adv(d.code_point);
      joined += adv(d.code_point);
      i += d.length;
    }
    const std::string_view word = title.substr(start, i - start);
    if (to_pixels(joined) <= kTextLimit) {
      if (!current.text.empty()) current.text += ' ';
      current.text.append(word);
      current.width = joined;
      continue;
    }
    if (!current.text.empty()) lines.push_back(std::move(current.text));
    current = Line{std::string(word), alone};
    if (to_pixels(alone) > kTextLimit) {
      current.text = fit_to_width(word, Face::Bold, 88.0f);
      current.width = float(text_width(current.text, Face::Bold, 88.0f));
    }
    if (lines.size() == 2) cut = true;
  }
  if (lines.empty() && current.text.empty()) return {std::string()};
  if (!cut && !current.text.empty()) lines.push_back(std::move(current.text));
  // A title too long for two lines ends its second line with "…", so the
  // card shows that it was cut.
  if (cut && !lines[1].ends_with(kEllipsis))
    lines[1] = fit_to_width(lines[1] + std::string(kEllipsis), Face::Bold, 88.0f);
  return lines;
}

namespace {

void draw_texts(Image& card, std::string_view title, std::string_view subtitle) {
  draw_text(card, kSubtitleColour, 72, 350, 42.0f, Face::Regular, fit_to_width(subtitle, Face::Regular, 42.0f));
  const auto lines = wrap_title(title);
  for (std::size_t i = 0; i < lines.size() && i < 2; ++i)
    draw_text(card, kTitleColour, 72, std::int32_t(410 + 104 * i), 88.0f, Face::Bold, lines[i]);
  const std::int32_t px = 1128 - text_width("skav", Face::Bold, 28.0f);
  draw_text(card, kProductColour, px, 570, 28.0f, Face::Bold, "skav");
}

}  // namespace

Image card_pixels(const Canvas& canvas, std::string_view title, std::string_view subtitle) {
  Image card = canvas.image();
  if (card.width == kCardWidth && card.height == kCardHeight) draw_texts(card, title, subtitle);
  return card;
}

Canvas::Canvas() = default;
Canvas::~Canvas() = default;
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;

struct Canvas::LazyRows {
  std::once_flag once;
  Rows rows;
};

Canvas Canvas::prepare(const std::optional<Image>& background) {
  Canvas c;
  c.image_ = card_background(background);
  darken(c.image_);
  c.digest_ =
      merkle::blake3(std::string_view(reinterpret_cast<const char*>(c.image_.rgba.data()), c.image_.rgba.size()))
          .to_hex();
  c.rows_ = std::make_shared<LazyRows>();
  return c;
}

const Canvas::Rows& Canvas::rows() const {
  std::call_once(rows_->once, [this] {
    Rows& rows = rows_->rows;
    rows.filtered.resize(std::size_t(kCardHeight) * kRowBytes);
    auto row_at = [&](std::uint32_t y) { return rows.filtered.data() + std::size_t(y) * kRowBytes; };
    for (std::uint32_t y = 0; y < kCardHeight; ++y) sub_filter_row(image_.pixel(0, y), row_at(y));
    // Both encoders over the canvas rows the texts are drawn on.
    const std::size_t band_size = std::size_t(kTextBandEnd - kTextBandStart) * kRowBytes;
    std::string by_rows, by_zlib;
    std::uint32_t unused = 1;
    deflate_rows(row_at(kTextBandStart), band_size, kRowBytes, by_rows, unused);
    Deflater good(Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
    rows.plain = good.piece(row_at(kTextBandStart), band_size, by_zlib) && by_rows.size() <= by_zlib.size();
    if (rows.plain) return;
    // A row equal to the one above takes its bytes; the others are
    // compressed on every core, each on its own.
    std::vector<std::uint32_t> first_of(kCardHeight), distinct;
    for (std::uint32_t y = 0; y < kCardHeight; ++y) {
      first_of[y] = y > 0 && std::memcmp(row_at(y), row_at(y - 1), kRowBytes) == 0 ? first_of[y - 1] : y;
      if (first_of[y] == y) distinct.push_back(y);
    }
    rows.deflated.resize(kCardHeight);
    rows.adler.resize(kCardHeight);
    constexpr std::size_t kRowsAPiece = 16;
    parallel_for((distinct.size() + kRowsAPiece - 1) / kRowsAPiece, usable_cores(), [&](std::size_t piece) {
      Deflater z(Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
      const std::size_t end = std::min(distinct.size(), (piece + 1) * kRowsAPiece);
      for (std::size_t k = piece * kRowsAPiece; k < end; ++k) {
        const std::uint32_t y = distinct[k];
        rows.adler[y] = adler32_of(1, row_at(y), kRowBytes);
        if (!z.piece(row_at(y), kRowBytes, rows.deflated[y])) rows.deflated[y].clear();
      }
    });
    for (std::uint32_t y = 0; y < kCardHeight; ++y)
      if (first_of[y] != y) {
        rows.deflated[y] = rows.deflated[first_of[y]];
        rows.adler[y] = rows.adler[first_of[y]];
      }
  });
  return rows_->rows;
}

std::shared_ptr<const Packed> Canvas::Rows::run(std::uint32_t y, std::uint32_t end) const {
  const std::uint64_t key = (std::uint64_t(y) << 32) | end;
  {
    std::shared_lock read(lock);
    if (auto it = runs.find(key); it != runs.end()) return it->second;
  }
  auto packed = std::make_shared<Packed>();
  if (plain) {
    // In one piece: row by row each would cost its own block header, most
    // of a card's bytes.
    deflate_rows(filtered.data() + std::size_t(y) * kRowBytes, std::size_t(end - y) * kRowBytes, kRowBytes,
                 packed->bytes, packed->adler);
  } else {
    for (std::uint32_t r = y; r < end; ++r) {
      if (deflated[r].empty()) return nullptr;
      packed->bytes.append(deflated[r]);
      packed->adler = std::uint32_t(adler32_combine(packed->adler, adler[r], z_off_t(kRowBytes)));
    }
  }
  constexpr std::size_t kMostKept = 16u << 20;
  std::unique_lock write(lock);
  if (auto it = runs.find(key); it != runs.end()) return it->second;  // made beside this one
  if (kept_bytes + packed->bytes.size() > kMostKept) return packed;
  kept_bytes += packed->bytes.size();
  return runs.emplace(key, std::move(packed)).first->second;
}

namespace {

// A run of rows a card drew on, compressed: its bytes follow from the
// canvas and the texts drawn on its rows alone. Most runs recur from card
// to card (the subtitle, the vault's name on every page's card, and the
// product name), so each thread keeps its last few, known by the canvas,
// the rows and those texts, and compresses a run only the first time it
// sees it.
struct KeptRun {
  std::string key;  // empty: none
  std::string packed;
  std::uint32_t adler = 1;
  std::uint64_t used = 0;
};

class KeptRuns {
 public:
  KeptRun* find(std::string_view key) {
    for (KeptRun& r : runs_)
      if (!r.key.empty() && r.key == key) {
        r.used = ++clock_;
        return &r;
      }
    return nullptr;
  }
  // The least lately used place, holding this run now; its bytes and
  // checksum are the caller's to fill.
  KeptRun& take(std::string_view key) {
    KeptRun& r = *std::min_element(runs_.begin(), runs_.end(),
                                   [](const KeptRun& a, const KeptRun& b) { return a.used < b.used; });
    r.key.assign(key);
    r.packed.clear();
    r.adler = 1;
    r.used = ++clock_;
    return r;
  }

 private:
  std::array<KeptRun, 3> runs_{};  // most cards draw three runs
  std::uint64_t clock_ = 0;
};

// What decides the pixels of rows [y, end) of a card over `canvas`: the
// texts that touched them, each with where and how it was drawn.
std::string run_key(std::string_view canvas, std::uint32_t y, std::uint32_t end, const std::vector<DrawnText>& drawn) {
  std::string key(canvas);
  const std::uint32_t rows[] = {y, end};
  key.append(reinterpret_cast<const char*>(rows), sizeof rows);
  for (const DrawnText& d : drawn) {
    if (d.first > d.last || d.last < y || d.first >= end) continue;
    const std::uint64_t size = d.what.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(d.what);
  }
  return key;
}

}  // namespace

Result<std::string> render_card(const Canvas& canvas, std::string_view title, std::string_view subtitle) {
  const Fonts& f = fonts();
  if (!f.error.empty()) return fail(f.error);
  if (!canvas.rows_ || canvas.image_.width != kCardWidth || canvas.image_.height != kCardHeight)
    return fail("encoding OG png: the canvas was not prepared");
  const Canvas::Rows& rows = canvas.rows();

  // Each thread keeps a copy of the canvas and puts back the rows a card
  // drew on, rather than copying the whole canvas per card.
  thread_local Image card;
  thread_local std::string card_digest;
  if (card_digest != canvas.digest_ || card.rgba.size() != canvas.image_.rgba.size()) {
    card = canvas.image_;
    card_digest = canvas.digest_;
  }
  std::vector<bool> dirty(kCardHeight, false);
  struct Restore {
    Image& card;
    const Image& from;
    const std::vector<bool>& dirty;
    ~Restore() {
      for (std::uint32_t y = 0; y < kCardHeight; ++y)
        if (dirty[y]) std::memcpy(card.pixel(0, y), from.pixel(0, y), std::size_t(kCardWidth) * 4);
    }
  } restore{card, canvas.image_, dirty};
  thread_local std::vector<DrawnText> drawn;
  drawn.clear();
  g_dirty_rows = &dirty;
  g_drawn = &drawn;
  draw_texts(card, title, subtitle);
  g_dirty_rows = nullptr;
  g_drawn = nullptr;

  std::string png;
  png.reserve(65536);
  png.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, kCardWidth);
  put_u32(ihdr, kCardHeight);
  ihdr.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(png, "IHDR", ihdr);
  std::string text_chunk(kKeyword);
  text_chunk += '\0';
  text_chunk += card_key(canvas, title, subtitle);
  put_chunk(png, "tEXt", text_chunk);

  // Only the rows under the text are compressed per card; the rest are
  // the canvas's, compressed once.
  thread_local Deflater z(1, Z_DEFAULT_STRATEGY);
  // Room for every row, made once per thread and never cleared: each run
  // of rows is filtered into it before it is read.
  thread_local const std::unique_ptr<std::uint8_t[]> filtered_rows =
      std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(kCardHeight) * kRowBytes);
  thread_local KeptRuns kept_runs;
  std::string idat;
  idat.reserve(65536);
  idat.append("\x78\x01", 2);
  std::uint32_t adler = 1;
  for (std::uint32_t y = 0; y < kCardHeight;) {
    // Runs of rows: those the texts left alone as the canvas has them, the
    // others as drawn.
    std::uint32_t end = y + 1;
    while (end < kCardHeight && dirty[end] == dirty[y]) ++end;
    const std::size_t run_size = std::size_t(end - y) * kRowBytes;
    if (!dirty[y]) {
      const std::shared_ptr<const Packed> run = rows.run(y, end);
      if (!run) return fail("encoding OG png: deflate failed");
      idat.append(run->bytes);
      adler = std::uint32_t(adler32_combine(adler, run->adler, z_off_t(run_size)));
      y = end;
      continue;
    }
    const std::string key = run_key(canvas.digest_, y, end, drawn);
    KeptRun* run = kept_runs.find(key);
    if (!run) {
      std::uint8_t* const filtered = filtered_rows.get();
      // On a plain canvas the drawn rows go unfiltered: the ink, the
      // canvas and the few shades between recur there as the same four
      // bytes, which the Sub filter would turn into differences that
      // change at every edge (a page's card 16 KB against 19.5 KB).
      for (std::uint32_t r = y; r < end; ++r) {
        std::uint8_t* const out = filtered + std::size_t(r - y) * kRowBytes;
        if (rows.plain) {
          out[0] = 0;
          std::memcpy(out + 1, card.pixel(0, r), kRowBytes - 1);
        } else {
          sub_filter_row(card.pixel(0, r), out);
        }
      }
      run = &kept_runs.take(key);
      if (rows.plain) {
        deflate_rows(filtered, run_size, kRowBytes, run->packed, run->adler);
      } else {
        run->adler = adler32_of(1, filtered, run_size);
        if (!z.piece(filtered, run_size, run->packed)) {
          run->key.clear();
          return fail("encoding OG png: deflate failed");
        }
      }
    }
    idat.append(run->packed);
    adler = std::uint32_t(adler32_combine(adler, run->adler, z_off_t(run_size)));
    y = end;
  }
  idat.append("\x03\x00", 2);  // the last block: empty, fixed codes
  put_u32(idat, adler);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  return png;
}

Result<std::string> render_card(std::string_view title, std::string_view subtitle,
                                const std::optional<Image>& background) {
  return render_card(Canvas::prepare(background), title, subtitle);
}

std::string card_key(const Canvas& canvas, std::string_view title, std::string_view subtitle) {
  merkle::Hasher h;
  h.update_piece(kDrawingVersion).update_piece(fonts().digest).update_piece(canvas.digest());
  h.update_piece(title).update_piece(subtitle);
  return h.finalize().to_hex();
}

std::string stored_card_key(std::string_view png) {
  // The key chunk sits right after the header chunk.
  if (png.size() < 8 + 25 + 12 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return {};
  std::size_t at = 8 + 25;
  auto u32 = [&](std::size_t p) {
    return (std::uint32_t(std::uint8_t(png[p])) << 24) | (std::uint32_t(std::uint8_t(png[p + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[p + 2])) << 8) | std::uint32_t(std::uint8_t(png[p + 3]));
  };
  const std::uint32_t len = u32(at);
  if (png.substr(at + 4, 4) != "tEXt" || len > 256 || at + 8 + len > png.size()) return {};
  const std::string_view data = png.substr(at + 8, len);
  if (!data.starts_with(kKeyword) || data.size() <= kKeyword.size() || data[kKeyword.size()] != '\0') return {};
  return std::string(data.substr(kKeyword.size() + 1));
}

std::shared_ptr<const std::string> CardMemo::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = cards_.find(key);
  return it == cards_.end() ? nullptr : it->second;
}

void CardMemo::keep(std::string key, std::shared_ptr<const std::string> png) {
  std::lock_guard lock(mutex_);
  if (bytes_ + png->size() > max_bytes_) return;
  if (cards_.emplace(std::move(key), png).second) bytes_ += png->size();
}

Result<bool> write_card(OutputDir& out, std::string_view rel, const Canvas& canvas, std::string_view title,
                        std::string_view subtitle, CardMemo* memo) {
  auto path = out.path_of(rel);
  if (!path) return tl::unexpected(path.error());
  std::string key = card_key(canvas, title, subtitle);
  if (auto head = fs::read_file_head(*path, 512); head && stored_card_key(*head) == key) return false;
  std::shared_ptr<const std::string> png = memo ? memo->find(key) : nullptr;
  if (!png) {
    auto drawn = render_card(canvas, title, subtitle);
    if (!drawn) return tl::unexpected(drawn.error());
    png = std::make_shared<const std::string>(std::move(*drawn));
    if (memo) memo->keep(std::move(key), png);
  }
  if (auto st = out.write(rel, *png); !st) return tl::unexpected(st.error());
  return true;
}

}  // namespace skav::site::og
