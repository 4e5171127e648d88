// Social-card images: the 1200x630 PNG link preview of the vault and of
// every page, a background darkened towards the bottom, a subtitle, a
// title over up to two lines and the product name in the lower right.
// The Inter faces come from the built-in theme tree and are parsed once
// per process; a build prepares its canvas (background scaled and
// darkened) once and every card copies it. Everything here is safe to
// call from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/string_map.hpp"
#include "site/output.hpp"

namespace skav::site::og {

inline constexpr std::uint32_t kCardWidth = 1200;
inline constexpr std::uint32_t kCardHeight = 630;
inline constexpr std::int32_t kTextLimit = 1056;

// An 8-bit RGBA image, rows top to bottom.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t{y} * width + x) * 4; }
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (std::size_t{y} * width + x) * 4;
  }
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

enum class Face { Bold, Regular };

// The background of every card of a build: the theme static directory's
// og-background.png when given, else the vault's
// .skav/static/og-background.png; nullopt when neither decodes. A file
// that exists but cannot be used is passed over, its reason put in
// `warning` when given.
std::optional<Image> load_background(std::string_view vault_root, std::optional<std::string_view> theme_static_dir,
                                     std::string* warning = nullptr);

// Width in pixels of `text` at `px` pixels (descender to ascender), no
// kerning; a character the face lacks counts as its missing glyph.
std::int32_t text_width(std::string_view text, Face face, float px);
// `text` when it fits in 1056 pixels, else its longest prefix that fits
// with "…" appended ("…" alone when nothing does).
std::string fit_to_width(std::string_view text, Face face, float px);
// Draws one line whose line box has its top left corner at (x, y).
void draw_text(Image& image, Rgba colour, std::int32_t x, std::int32_t y, float px, Face face, std::string_view text);
// The title's lines: words packed into at most two lines of 1056 pixels
// (Bold, 88), a word too wide alone shortened with "…", and a title cut
// after two lines marked with "…" at the end of the second.
std::vector<std::string> wrap_title(std::string_view title);

// The card without its texts, made once per build from the background.
class Canvas {
 public:
  static Canvas prepare(const std::optional<Image>& background);
  Canvas();
  ~Canvas();
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;

  const Image& image() const { return image_; }
  // Identifies the pixels: the same for two canvases of the same pixels.
  const std::string& digest() const { return digest_; }

 private:
  friend Result<std::string> render_card(const Canvas&, std::string_view, std::string_view);
  struct Rows;
  struct LazyRows;
  // The rows compressed, on the first card drawn: a rebuild that draws no
  // card never pays for them.
  const Rows& rows() const;
  Image image_;
  std::string digest_;
  std::shared_ptr<LazyRows> rows_;
};

// The pixels of a card, as its PNG decodes.
Image card_pixels(const Canvas& canvas, std::string_view title, std::string_view subtitle);

// The PNG bytes of a card, or "loading bundled Inter-Bold font",
// "loading bundled Inter-Regular font" or "encoding OG png".
Result<std::string> render_card(const Canvas& canvas, std::string_view title, std::string_view subtitle);
// The same with a canvas prepared for this card alone.
Result<std::string> render_card(std::string_view title, std::string_view subtitle,
                                const std::optional<Image>& background);

// The content key of a card: the same texts over the same canvas give the
// same key. Written into the PNG, so a rebuild can tell that a card on
// disk is already the one it would draw.
std::string card_key(const Canvas& canvas, std::string_view title, std::string_view subtitle);
// The key stored in PNG bytes, empty when they hold none.
std::string stored_card_key(std::string_view png);

// Cards already drawn, by key, for texts that several pages share (one
// page name in many folders, as a vault in many languages has it): the
// next page of the same texts takes the bytes instead of drawing them.
// Holds at most `max_bytes` of PNG; safe from many threads at once.
class CardMemo {
 public:
  explicit CardMemo(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::shared_ptr<const std::string> find(std::string_view key) const;
  void keep(std::string key, std::shared_ptr<const std::string> png);

 private:
  mutable std::mutex mutex_;
  StringMap<std::shared_ptr<const std::string>> cards_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
};

// Writes the card at `rel` of `out` unless the file there already holds a
// card of the same key; true when it drew (or took from `memo`) and wrote
// the card. With a memo, a card drawn is kept there for the next page.
Result<bool> write_card(OutputDir& out, std::string_view rel, const Canvas& canvas, std::string_view title,
                        std::string_view subtitle, CardMemo* memo = nullptr);

}  // namespace skav::site::og
