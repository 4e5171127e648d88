#include "site/cards/social_card.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "merkle/blake3.hpp"
#include "support/json_member.hpp"
#include "support/temp_dir.hpp"

namespace skav::site::og {
namespace {

using skav::testing::TempDir;

// What Pillow sees in a PNG: its format, size and mode, the pixels asked
// for, and per box the pixels that differ from the background of their
// row (the pixel at x 1195), that is, ink.
struct Seen {
  std::string format, mode;
  int width = 0, height = 0;
  std::vector<std::vector<int>> pixels;
  std::vector<long> ink;
};

struct Box {
  int x0, y0, x1, y1;
};

std::optional<Seen> inspect(const TempDir& dir, const std::string& png, const std::vector<std::pair<int, int>>& points,
                            const std::vector<Box>& boxes) {
  const std::string path = dir.write("card.png", png);
  std::string pts, bxs;
  for (auto [x, y] : points) pts += std::to_string(x) + "," + std::to_string(y) + ";";
  for (const Box& b : boxes)
    bxs += std::to_string(b.x0) + "," + std::to_string(b.y0) + "," + std::to_string(b.x1) + "," + std::to_string(b.y1) +
           ";";
  proc::Command c("/usr/bin/python3");
  c.args({"-c",
          "import sys,json\nfrom PIL import Image\n"
          "im=Image.open(sys.argv[1]); im.load()\n"
          "px=im.convert('RGBA').load()\n"
          "pts=[tuple(map(int,p.split(','))) for p in sys.argv[2].split(';') if p]\n"
          "bxs=[tuple(map(int,b.split(','))) for b in sys.argv[3].split(';') if b]\n"
          "ink=[sum(1 for y in range(y0,y1) for x in range(x0,x1) if px[x,y]!=px[1195,y]) for x0,y0,x1,y1 in bxs]\n"
          "print(json.dumps({'format':im.format,'mode':im.mode,'w':im.width,'h':im.height,"
          "'pixels':[list(px[x,y]) for x,y in pts],'ink':ink}))\n",
          path, pts, bxs});
  auto out = c.run();
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "python3 failed: " << (out ? out->err : out.error().error().report());
    return std::nullopt;
  }
  auto v = json::from_text<json::Value>(out->out);
  if (!v) return std::nullopt;
  Seen s;
  s.format = skav::testing::member(*v, "format").as_string();
  s.mode = skav::testing::member(*v, "mode").as_string();
  s.width = int(skav::testing::member(*v, "w").to_double());
  s.height = int(skav::testing::member(*v, "h").to_double());
  for (const auto& p : skav::testing::member(*v, "pixels").as_array()) {
    std::vector<int> rgba;
    for (const auto& c : p.as_array()) rgba.push_back(int(c.to_double()));
    s.pixels.push_back(rgba);
  }
  for (const auto& n : skav::testing::member(*v, "ink").as_array()) s.ink.push_back(long(n.to_double()));
  return s;
}

// Writes a PNG background through Pillow: `expr` draws on `im`.
std::string make_background(const TempDir& dir, int w, int h, const std::string& expr) {
  const std::string path = dir.file("vault/.skav/static/og-background.png");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  proc::Command c("/usr/bin/python3");
  c.args({"-c",
          "import sys\nfrom PIL import Image, ImageDraw\n"
          "im=Image.new('RGBA',(int(sys.argv[2]),int(sys.argv[3])),(10,200,30,255))\nd=ImageDraw.Draw(im)\n" +
              expr + "\nim.save(sys.argv[1])\n",
          path, std::to_string(w), std::to_string(h)});
  auto out = c.run();
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : "");
  return dir.file("vault");
}

const Box kSubtitleBox{72, 350, 1128, 400};
const Box kTitleLine1{72, 410, 1128, 510};
const Box kTitleLine2{72, 514, 1000, 605};
const Box kBelowTitle{72, 606, 1000, 630};
const Box kProductBox{1000, 570, 1128, 605};
const Box kRightOfProduct{1129, 560, 1190, 630};

TEST(SocialCard, ASolidCardWithItsTextsInPlace) {
  TempDir dir;
  auto png = render_card("Getting started", "My vault", std::nullopt);
  ASSERT_TRUE(png) << png.error().report();
  auto seen = inspect(dir, *png, {{5, 5}, {5, 283}, {5, 284}, {5, 629}, {1190, 450}},
                      {kSubtitleBox, kTitleLine1, kTitleLine2, kProductBox, kRightOfProduct});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->format, "PNG");
  EXPECT_EQ(seen->mode, "RGBA");
  EXPECT_EQ(seen->width, 1200);
  EXPECT_EQ(seen->height, 630);
  EXPECT_EQ(seen->pixels[0], (std::vector<int>{13, 17, 23, 255}));
  EXPECT_EQ(seen->pixels[1], (std::vector<int>{13, 17, 23, 255}));  // row 283 is not darkened
  EXPECT_EQ(seen->pixels[2], (std::vector<int>{13, 17, 23, 255}));  // row 284: 180 * (1/347)^1.4 < 1
  EXPECT_EQ(seen->pixels[3], (std::vector<int>{0, 0, 0, 255}));     // the last row loses 179
  // Row 450: t = 167/347, d = trunc(180 * t^1.4) = 64, red 13 - 64 stops at 0.
  EXPECT_EQ(seen->pixels[4], (std::vector<int>{0, 0, 0, 255}));
  EXPECT_GT(seen->ink[0], 500);   // subtitle
  EXPECT_GT(seen->ink[1], 2000);  // title, one line
  EXPECT_EQ(seen->ink[2], 0);     // no second line
  EXPECT_GT(seen->ink[3], 200);   // product name
  EXPECT_EQ(seen->ink[4], 0);     // which ends at x 1128
}

// Every page of a site gets a card, so their bytes add up: on a plain
// canvas the rows above the texts, a deflate block each, would cost 11 KB.
TEST(SocialCard, TheRowsAboveTheTextsCostFewBytes) {
  auto png = render_card("", "", std::nullopt);
  ASSERT_TRUE(png) << png.error().report();
  EXPECT_LT(png->size(), 12u * 1024);
}

// A page's card is most of what a built page adds besides its HTML: a
// short title on the plain canvas stays small, and so does a long one.
// Coded row by row, or with the drawn rows Sub-filtered, they took 26.5
// and 42.7 KB.
TEST(SocialCard, CardsOfShortAndLongTitlesStaySmall) {
  const Canvas canvas = Canvas::prepare(std::nullopt);
  const struct {
    const char* title;
    std::size_t most;
  } cases[] = {{"Page 00396", 20'500}, {"Getting started with the knowledge vault notes", 36'000}};
  for (const auto& c : cases) {
    auto png = render_card(canvas, c.title, "v10000");
    ASSERT_TRUE(png) << png.error().report();
    EXPECT_LT(png->size(), c.most) << c.title;
  }
}

TEST(SocialCard, LongTitlesWrapOnTwoLinesAndMarkTheCut) {
  const auto two = wrap_title("A title long enough for two lines");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(two[1].ends_with("…"));
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  const auto cut = wrap_title(words);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[1].ends_with("…")) << cut[1];
  for (const auto& line : cut) EXPECT_LE(text_width(line, Face::Bold, 88), kTextLimit) << line;
  EXPECT_EQ(wrap_title("   \t "), std::vector<std::string>{""});
  EXPECT_EQ(wrap_title("Short"), std::vector<std::string>{"Short"});

  TempDir dir;
  auto png = render_card(words, "vault", std::nullopt);
  ASSERT_TRUE(png);
  auto seen = inspect(dir, *png, {}, {kTitleLine1, kTitleLine2, kBelowTitle});
  ASSERT_TRUE(seen);
  EXPECT_GT(seen->ink[0], 2000);
  EXPECT_GT(seen->ink[1], 2000);
  EXPECT_EQ(seen->ink[2], 0);  // no third line hanging off the card
}

TEST(SocialCard, FittingShortensWithAnEllipsis) {
  const std::string huge(200000, 'W');  // one pass, however long
  struct Case {
    std::string text;
    Face face;
    float px;
    bool kept;
  } cases[] = {
      {"Fits", Face::Bold, 88, true},
      {"", Face::Regular, 42, true},
      {std::string(60, 'W'), Face::Bold, 88, false},
      {std::string(200, 'i') + " tail", Face::Regular, 42, false},
      {huge, Face::Regular, 42, false},
      {"Ωμέγα Кириллица " + std::string(80, 'x'), Face::Regular, 42, false},
  };
  for (const auto& c : cases) {
    const std::string fit = fit_to_width(c.text, c.face, c.px);
    EXPECT_LE(text_width(fit, c.face, c.px), kTextLimit);
    if (c.kept) {
      EXPECT_EQ(fit, c.text);
      continue;
    }
    ASSERT_TRUE(fit.ends_with("…")) << fit.substr(0, 80);
    const std::string prefix = fit.substr(0, fit.size() - 3);
    EXPECT_TRUE(c.text.starts_with(prefix));
    // The longest such prefix: one more character would not fit.
    const std::string longer = c.text.substr(0, prefix.size() + 1) + "…";
    EXPECT_GT(text_width(longer, c.face, c.px), kTextLimit);
  }
  EXPECT_EQ(text_width("", Face::Bold, 88), 0);
  EXPECT_GT(text_width("skav", Face::Bold, 28), 40);
  EXPECT_LT(text_width("skav", Face::Bold, 28), 80);
}

TEST(SocialCard, NonLatinTextsAndAnEmptyTitleOrSubtitle) {
  struct Case {
    const char* title;
    const char* subtitle;
    bool title_ink, subtitle_ink;
  } cases[] = {
      {"Привет мир", "Ελληνικά", true, true},
      {"日本語のページ", "", true, false},  // glyphs Inter lacks draw its missing-glyph box
      {"", "only a subtitle", false, true},
      {" \n\t", "x", false, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto png = render_card(c.title, c.subtitle, std::nullopt);
    ASSERT_TRUE(png) << c.title;
    auto seen = inspect(dir, *png, {}, {kTitleLine1, kSubtitleBox, kProductBox});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ink[0] > 300, c.title_ink) << c.title << " " << seen->ink[0];
    EXPECT_EQ(seen->ink[1] > 100, c.subtitle_ink) << c.subtitle << " " << seen->ink[1];
    EXPECT_GT(seen->ink[2], 200) << "product name";
  }
}

TEST(SocialCard, BackgroundsAreCroppedAroundTheCentreAndScaled) {
  struct Case {
    const char* name;
    int w, h;
    std::string draw;
    std::vector<int> top_left;                  // the card's pixel (0, 0)
    std::vector<int> bottom = {0, 21, 0, 255};  // (600, 629): darkened by 179, alpha kept
  } cases[] = {
      // Used pixel for pixel: the corner pixel marked red stays red.
      {"exact", 1200, 630, "d.point((0,0),fill=(255,0,0,255))", {255, 0, 0, 255}},
      // The middle 1200 columns are taken: blue margins never show.
      {"wide",
       2400,
       630,
       "d.rectangle((0,0,599,629),fill=(0,0,255,255)); d.rectangle((1800,0,2399,629),fill=(0,0,255,255))",
       {10, 200, 30, 255}},
      // 1000 x 525 from row 237, scaled up; one colour stays that colour.
      {"square", 1000, 1000, "d.rectangle((0,0,999,236),fill=(0,0,255,255))", {10, 200, 30, 255}},
      {"half transparent",
       600,
       315,
       "d.rectangle((0,0,599,314),fill=(100,100,100,128))",
       {100, 100, 100, 128},
       {0, 0, 0, 128}},
      // A one-pixel sliver still makes a card.
      {"sliver", 1, 700, "", {10, 200, 30, 255}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string vault = make_background(dir, c.w, c.h, c.draw);
    std::string warning;
    auto bg = load_background(vault, std::nullopt, &warning);
    ASSERT_TRUE(bg) << c.name << ": " << warning;
    EXPECT_EQ(bg->width, std::uint32_t(c.w));
    auto png = render_card("T", "S", bg);
    ASSERT_TRUE(png) << c.name;
    auto seen = inspect(dir, *png, {{0, 0}, {1199, 100}, {600, 629}}, {});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->width, 1200);
    EXPECT_EQ(seen->pixels[0], c.top_left) << c.name;
    if (std::string_view(c.name) == "wide") {
      EXPECT_EQ(seen->pixels[1], (std::vector<int>{10, 200, 30, 255}));
    }
    EXPECT_EQ(seen->pixels[2], c.bottom) << c.name;
  }
}

TEST(SocialCard, AnUnusableBackgroundFallsBackWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"not a png", "GIF89a....", "not a PNG image"},
      {"cut short", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "PNG"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("vault/.skav/static/og-background.png", c.bytes);
    std::string warning;
    EXPECT_FALSE(load_background(dir.file("vault"), std::nullopt, &warning)) << c.name;
    EXPECT_NE(warning.find(c.reason), std::string::npos) << c.name << ": " << warning;
  }
  TempDir none;
  std::string warning;
  EXPECT_FALSE(load_background(none.path(), std::nullopt, &warning));
  EXPECT_EQ(warning, "");  // no file is no problem
}

TEST(SocialCard, AThemeBackgroundComesBeforeTheVaults) {
  TempDir dir;
  make_background(dir, 1200, 630, "d.rectangle((0,0,1199,629),fill=(250,0,0,255))");
  std::filesystem::create_directories(dir.file("theme"));
  std::filesystem::rename(dir.file("vault/.skav/static/og-background.png"), dir.file("theme/og-background.png"));
  const std::string vault = make_background(dir, 1200, 630, "");
  auto bg = load_background(vault, dir.file("theme"), nullptr);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->pixel(0, 0)[0], 250);
  // A theme folder without one leaves the vault's.
  bg = load_background(vault, dir.file("nowhere"), nullptr);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->pixel(0, 0)[0], 10);
}

TEST(SocialCard, CardsAreReusedByContent) {
  TempDir dir;
  auto out = OutputDir::open(dir.file("site"));
  ASSERT_TRUE(out);
  const Canvas canvas = Canvas::prepare(std::nullopt);
  struct Step {
    const char* title;
    const char* subtitle;
    bool drawn;
  } steps[] = {
      {"Page", "Vault", true},    {"Page", "Vault", false},        {"Page 2", "Vault", true},
      {"Page 2", "Vault", false}, {"Page 2", "Other vault", true},
  };
  for (const auto& s : steps) {
    auto drawn = write_card(*out, "page/og.png", canvas, s.title, s.subtitle);
    ASSERT_TRUE(drawn) << drawn.error().report();
    EXPECT_EQ(*drawn, s.drawn) << s.title << " / " << s.subtitle;
  }
  const std::string png = dir.read("site/page/og.png");
  EXPECT_EQ(stored_card_key(png), card_key(canvas, "Page 2", "Other vault"));
  EXPECT_EQ(stored_card_key("not a png"), "");
  // Another background is another card.
  Image red{4, 4, std::vector<std::uint8_t>(64, 200)};
  EXPECT_NE(card_key(Canvas::prepare(red), "Page 2", "Other vault"), card_key(canvas, "Page 2", "Other vault"));
  // The same texts on the same canvas give the same bytes.
  EXPECT_EQ(*render_card(canvas, "Page 2", "Other vault"), png);
}

// Pages of one name in many folders share one drawing: the card kept is
// the card drawn, written at every path; a memo too small keeps nothing
// and every card is drawn.
TEST(SocialCard, SharedTextsAreDrawnOnceAndWrittenAtEachPath) {
  TempDir dir;
  auto out = OutputDir::open(dir.file("site"));
  ASSERT_TRUE(out);
  const Canvas canvas = Canvas::prepare(std::nullopt);
  const std::string alone = *render_card(canvas, "Sync", "Vault");
  for (const std::size_t cap : {std::size_t{64} << 20, std::size_t{16}}) {
    CardMemo memo(cap);
    const std::string top = std::to_string(cap) + "/";
    for (const char* lang : {"en", "de", "ja"}) {
      const std::string rel = top + lang + "/sync/og.png";
      auto drawn = write_card(*out, rel, canvas, "Sync", "Vault", &memo);
      ASSERT_TRUE(drawn) << drawn.error().report();
      EXPECT_TRUE(*drawn) << rel;
      EXPECT_EQ(dir.read("site/" + rel), alone) << rel;
    }
    const auto kept = memo.find(card_key(canvas, "Sync", "Vault"));
    EXPECT_EQ(kept != nullptr, cap > alone.size());
    if (kept) {
      EXPECT_EQ(*kept, alone);
    }
    // Other texts are other cards, never the one kept.
    ASSERT_TRUE(write_card(*out, top + "fr/sync/og.png", canvas, "Sync", "Other", &memo));
    EXPECT_EQ(dir.read("site/" + top + "fr/sync/og.png"), *render_card(canvas, "Sync", "Other"));
  }
}

// The bytes of a card may be coded any way PNG allows; what it decodes to
// is fixed. Decoded by libpng (through the background loader) and by
// Pillow, over canvases that take each way of compressing the text rows.
// A thread keeps the runs of rows it compressed for the cards before:
// each card in a long mixed sequence is byte for byte the card a fresh
// thread, which has kept nothing, makes of the same texts.
TEST(SocialCard, CardsAfterOthersAreTheCardsMadeAlone) {
  Image noise{1200, 630, std::vector<std::uint8_t>(std::size_t(1200) * 630 * 4)};
  std::uint32_t seed = 7;
  for (std::uint8_t& b : noise.rgba) b = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  const Canvas canvases[] = {Canvas::prepare(std::nullopt), Canvas::prepare(noise)};
  struct Card {
    int canvas;
    const char* title;
    const char* subtitle;
  } cards[] = {{0, "Page 00001", "vault"},
               {0, "Page 00002", "vault"},
               {1, "Page 00002", "vault"},
               {0, "Page 00003", "vault"},
               {0, "A title long enough for two lines and then some more words that are cut off", "vault"},
               {0, "Page 00003", "another vault"},
               {0, "", "vault"},
               {1, "Page 00004", "vault"},
               // Marks above capitals reach up towards the subtitle's rows.
               {0, "ǺẪ ÅÉÎ", "vault"},
               {0, "Page 00001", "vault"},
               {0, "ǺẪ ÅÉÎ", "vault gyp"}};
  std::vector<std::string> along;
  for (const Card& c : cards) {
    auto png = render_card(canvases[c.canvas], c.title, c.subtitle);
    ASSERT_TRUE(png) << c.title;
    along.push_back(std::move(*png));
  }
  for (std::size_t i = 0; i < std::size(cards); ++i) {
    std::string alone;
    std::thread([&] {
      if (auto png = render_card(canvases[cards[i].canvas], cards[i].title, cards[i].subtitle)) alone = std::move(*png);
    }).join();
    EXPECT_EQ(along[i], alone) << i << ": " << cards[i].title;
  }
}

// Canvases that take each way of compressing the text rows, and texts
// of every kind a title takes.
struct Sample {
  const char* name;
  std::optional<Image> background;
};

std::vector<Sample> sample_canvases() {
  Image gradient{1200, 630, std::vector<std::uint8_t>(std::size_t(1200) * 630 * 4)};
  Image noise = gradient;
  std::uint32_t seed = 1;
  for (std::uint32_t y = 0; y < 630; ++y)
    for (std::uint32_t x = 0; x < 1200; ++x) {
      std::uint8_t* g = gradient.pixel(x, y);
      g[0] = std::uint8_t(y / 3), g[1] = std::uint8_t(40 + y / 5), g[2] = 90, g[3] = 255;
      std::uint8_t* n = noise.pixel(x, y);
      for (int k = 0; k < 4; ++k) n[k] = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    }
  Image glass{600, 315, std::vector<std::uint8_t>(std::size_t(600) * 315 * 4, 128)};
  return {{"solid", std::nullopt}, {"gradient", gradient}, {"noise", noise}, {"half transparent", glass}};
}

const std::pair<const char*, const char*> kSampleTexts[] = {
    {"", ""},
    {"Getting started", "My vault"},
    {"A title long enough for two lines and then some more words that are cut off at the end", "Vault"},
    {"Привет мир — Übersicht 日本語",
     "An extremely long subtitle that goes on and on past the width of the card itself"},
    {"Page 00396", "v1000"},
    // The same letters again and again, far apart: the coding reaches back
    // to earlier edges.
    {"mmmm mmmm mmmm mmmm mmmm MMMM", "vvvv vvvv vvvv vvvv vvvv vvvv vvvv vvvv"},
};

// A rebuild keeps a card whose key matches, and a site is compared file
// by file with the one built before: how a card is drawn and coded may get
// faster, and differ only with a new drawing version in the key. The
// digests are of the cards the plain drawing and the row encoder with its
// table of earlier places made, with the rows a card leaves alone in runs
// and a plain canvas's drawn rows unfiltered (drawing version card-3).
TEST(SocialCard, TheBytesOfACardStayTheSame) {
  const char* want[] = {"32949956a7b57acc3dd694c4748d5c66b34b136421904a88116705f80315223b",
                        "350d135e9b0cf003bf1acf0a553fd521a48a8fe3c145e9e85cc55955a9f22b8a",
                        "10eb60aa5a088cbcfd044e54f8d9b59b46ba606b960ef9656a4fbd7ee5319aaa",
                        "db51e5633d9cfff95b0df974d89b262c16209c8e211683c29c79fab3dbfc8ec5"};
  const std::vector<Sample> canvases = sample_canvases();
  for (std::size_t k = 0; k < canvases.size(); ++k) {
    const Canvas canvas = Canvas::prepare(canvases[k].background);
    merkle::Hasher h;
    for (const auto& [title, subtitle] : kSampleTexts) {
      auto png = render_card(canvas, title, subtitle);
      ASSERT_TRUE(png) << canvases[k].name << " / " << title;
      h.update_piece(*png);
    }
    EXPECT_EQ(h.finalize().to_hex(), want[k]) << canvases[k].name;
  }
}

TEST(SocialCard, ThePngDecodesToTheCardsPixels) {
  for (const Sample& c : sample_canvases()) {
    const Canvas canvas = Canvas::prepare(c.background);
    for (const auto& [title, subtitle] : kSampleTexts) {
      TempDir dir;
      auto png = render_card(canvas, title, subtitle);
      ASSERT_TRUE(png) << c.name << " / " << title;
      const Image want = card_pixels(canvas, title, subtitle);
      dir.write("vault/.skav/static/og-background.png", *png);
      std::string why;
      auto got = load_background(dir.file("vault"), std::nullopt, &why);
      ASSERT_TRUE(got) << c.name << " / " << title << ": " << why;
      ASSERT_EQ(got->width, 1200u);
      ASSERT_EQ(got->height, 630u);
      EXPECT_TRUE(got->rgba == want.rgba) << c.name << " / " << title;
      if (std::string_view(title).empty()) continue;
      const std::string raw = dir.write("want.rgba", std::string(want.rgba.begin(), want.rgba.end()));
      proc::Command py("/usr/bin/python3");
      py.args({"-c",
               "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1]); im.load()\n"
               "print(im.mode == 'RGBA' and im.tobytes() == open(sys.argv[2],'rb').read())\n",
               dir.file("vault/.skav/static/og-background.png"), raw});
      auto out = py.run();
      ASSERT_TRUE(out && out->status.success()) << (out ? out->err : "");
      EXPECT_EQ(out->out, "True\n") << c.name << " / " << title;
    }
  }
}

}  // namespace
}  // namespace skav::site::og
