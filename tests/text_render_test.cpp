// Text as the canvas measures and draws it: stacks of combining marks are
// cut at Unicode's stream-safe limit.
#include "printers/text_render.h"

#include <cairo-ps.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "support/test_support.h"

namespace zorp {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(TextRenderTest, StreamSafeKeepsThirtyMarksOnACharacter) {
  const std::string acute = "\xCC\x81";          // U+0301, above
  const std::string dotBelow = "\xCC\xA3";       // U+0323, below
  const std::string music = "\xF0\x9D\x85\xA5";  // U+1D165, a four-byte mark
  const struct {
    std::string Text, Safe;
  } cases[] = {
      {"plain text", "plain text"},
      {"a" + Repeat(acute, 30) + "b", "a" + Repeat(acute, 30) + "b"},
      {"a" + Repeat(acute, 31) + "b", "a" + Repeat(acute, 30) + "b"},
      {"a" + Repeat(acute + dotBelow, 1000), "a" + Repeat(acute + dotBelow, 15)},
      // Every character begins a stack of its own.
      {Repeat("a" + Repeat(acute, 40), 3), Repeat("a" + Repeat(acute, 30), 3)},
      {Repeat(acute, 33) + " " + Repeat(music, 31), Repeat(acute, 30) + " " + Repeat(music, 30)},
  };
  for (const auto& c : cases) {
    std::string kept;
    EXPECT_EQ(textrender::StreamSafe(c.Text, kept), c.Safe) << c.Text.size();
  }
}

// Pieces that exercise what a layout does beyond summing advances: kerning
// and ligatures, blanks and tabs at every position, control bytes and line
// breaks drawn as glyphs, bytes that are not UTF-8, marks, scripts that run
// right to left or need shaping, and characters that come from fallback fonts.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "a",
      "b",
      "W",
      "AV",
      "To",
      "ffi",
      "fl",
      " ",
      " ",
      "  ",
      "\t",
      "\t",
      "\t\t",
      "x\t",
      "\r",
      "\n",
      "\r\n",
      "\x01",
      "\x1F",
      "\x7F",
      "\xFF",
      "\xC3",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xC2\xA0",
      "\xE2\x80\x8B",
      "\xE2\x80\x8D",
      "\xCC\x81",
      "\xCC\xA3\xCC\x81",
      "e\xCC\x81",
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",                                          // shalom
      "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",                                          // salam
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",  // namaste
      "\xE4\xB8\xAD\xE6\x96\x87",
      "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1",
      "\xF0\x9F\x98\x80",
      "\xEF\xAC\x81",
      "\xC3\x91",
      "1.5",
      "\"",
      "MOQqpj"};
  return pieces;
}

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      escaped += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      escaped += hex;
    }
  }
  return escaped;
}

// A text of pieces, long or short, or of any bytes at all.
std::string RandomText(std::mt19937& random) {
  std::string text;
  switch (random() % 4) {
    case 0:
      for (size_t count = random() % 400; count > 0; --count) text += Pieces()[random() % Pieces().size()];
      break;
    case 1:
      for (size_t count = random() % 60; count > 0; --count) text += static_cast<char>(random() % 256);
      break;
    default:
      for (size_t count = random() % 24; count > 0; --count) text += Pieces()[random() % Pieces().size()];
  }
  return text;
}

TEST(TextRenderTest, WidthIsTheLayoutsWidth) {
  std::mt19937 random(12);
  const struct {
    const char* Name;
    int32_t Size;
    bool Bold, Italic, Underline, StrikeOut;
  } fonts[] = {
      {"DejaVu Sans", 10, false, false, false, false},   {"DejaVu Sans", 1, false, false, false, false},
      {"default", 4, true, false, true, false},          {"DejaVu Serif", 24, false, true, false, true},
      {"DejaVu Sans Mono", 7, true, true, false, false}, {"Nimbus Roman", 12, false, false, true, true},
      {"Courier", 11, false, false, false, false},       {"Nimbus Sans", 9, true, true, false, false},
      {"No Such Font", 9, false, false, false, false},   {"DejaVu Sans", -13, false, false, false, false},
      {"DejaVu Sans", 0, false, false, false, false},
  };
  for (const auto& f : fonts) {
    for (int32_t ppi : {600, 96}) {
      TFont font;
      font.Name = f.Name;
      font.Size = f.Size;
      font.Bold = f.Bold;
      font.Italic = f.Italic;
      font.Underline = f.Underline;
      font.StrikeOut = f.StrikeOut;
      font.PixelsPerInch = ppi;
      for (int i = 0; i < 150; ++i) {
        const std::string text = RandomText(random);
        ASSERT_EQ(textrender::MeasureWidth(font, text), textrender::MeasureText(font, text).Width)
            << f.Name << " " << f.Size << " " << ppi << " [" << Escaped(text) << "]";
      }
    }
  }
}

// The rendering of one layout of the whole text at (x, y), unhinted as the
// canvas lays out, on an A8 surface.
std::vector<unsigned char> RenderedLayout(const std::string& text, double size, int width, int height, double x,
                                          bool piecewise) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
  cairo_t* cr = cairo_create(surface);
  if (piecewise) {
    TFont font;
    font.Name = "DejaVu Sans";
    font.Size = static_cast<int32_t>(size * 72 / 96);
    font.PixelsPerInch = 96;
    textrender::ShowText(cr, x, 2, font, text);
  } else {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    pango_layout_context_changed(layout);
    cairo_font_options_destroy(options);
    PangoFontDescription* desc = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    cairo_move_to(cr, x, 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> pixels(data, data + cairo_image_surface_get_stride(surface) * height);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pixels;
}

// Tab stops far out on the line: a long run of tabs is drawn piece by piece
// at the stops, where one layout would take time in the square of its tabs.
TEST(TextRenderTest, ManyTabsDrawWhereOneLayoutDrawsThem) {
  TFont font;
  font.Name = "DejaVu Sans";
  font.Size = 3;
  font.PixelsPerInch = 96;
  std::string text;
  for (int i = 0; i < 300; ++i) text += i % 7 == 0 ? "To\t\t" : "ab\t";
  const int32_t width = textrender::MeasureWidth(font, text);
  ASSERT_EQ(width, textrender::MeasureText(font, text).Width);

  auto render = [&](bool piecewise) { return RenderedLayout(text, 4, width + 20, 20, 3, piecewise); };
  const std::vector<unsigned char> pieces = render(true);
  EXPECT_GT(std::count_if(pieces.begin(), pieces.end(), [](unsigned char a) { return a != 0; }), 300);
  EXPECT_TRUE(pieces == render(false));
}

// A long text is shaped piece by piece: its width is the layout's but for
// what kerning across a cut would have taken (none in these texts), and for
// where U+2028, which a layout draws as a glyph, meets tabs; a text wider
// than a limit is shaped only until that is clear.
TEST(TextRenderTest, LongTextsAreMeasuredPieceByPiece) {
  TFont font;
  font.Name = "DejaVu Sans";
  font.Size = 10;
  font.PixelsPerInch = 600;
  std::mt19937 random(3);
  for (int i = 0; i < 6; ++i) {
    const bool separators = i % 2 == 1;
    std::string text;
    while (text.size() < 40000) {
      const std::string& piece = Pieces()[random() % Pieces().size()];
      if (separators || piece != "\xE2\x80\xA8") text += piece;
    }
    const int32_t layout = textrender::MeasureText(font, text).Width;
    EXPECT_NEAR(textrender::MeasureWidth(font, text), layout, separators ? layout / 200 : 0) << i;
    EXPECT_EQ(textrender::MeasureWidth(font, text, layout + layout / 100), textrender::MeasureWidth(font, text));
    EXPECT_GT(textrender::MeasureWidth(font, text, layout / 3), layout / 3);
  }
  // A word of 16 MiB shaped to its end would take a gigabyte.
  const std::string word(16 * 1024 * 1024, 'w');
  const bool measured = test::ResetPeakMemory();
  const int64_t before = test::ResidentMemoryBytes();
  EXPECT_GT(textrender::MeasureWidth(font, word, 5000), 5000);
  if (measured) {
    EXPECT_LT(test::PeakMemoryBytes() - before, 16 << 20);
  }
}

// A long text is drawn piece by piece as one layout draws it, and only the
// pieces that reach onto the surface: a word of megabytes on a PostScript
// page writes what the page shows.
TEST(TextRenderTest, LongTextsAreDrawnOnlyWhereTheyCanBeSeen) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "ab cd ";
  for (double x : {3.0, -20000.0}) {
    SCOPED_TRACE(x);
    const std::vector<unsigned char> pieces = RenderedLayout(text, 8, 6000, 16, x, true);
    EXPECT_GT(std::count_if(pieces.begin(), pieces.end(), [](unsigned char a) { return a != 0; }), 3000);
    EXPECT_TRUE(pieces == RenderedLayout(text, 8, 6000, 16, x, false));
  }

  TFont font;
  font.Name = "DejaVu Sans";
  font.Size = 10;
  font.PixelsPerInch = 600;
  const std::string word(1024 * 1024, 'w');
  const double wordWidth = textrender::MeasureWidth(font, word);
  for (double x : {100.0, -wordWidth / 2, 4960 - wordWidth}) {
    SCOPED_TRACE(x);
    size_t written = 0;
    auto count = [](void* closure, const unsigned char*, unsigned int length) {
      *static_cast<size_t*>(closure) += length;
      return CAIRO_STATUS_SUCCESS;
    };
    const bool measured = test::ResetPeakMemory();
    const int64_t before = test::ResidentMemoryBytes();
    cairo_surface_t* surface = cairo_ps_surface_create_for_stream(count, &written, 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 72.0 / 600, 72.0 / 600);
    textrender::ShowText(cr, x, 100, font, word);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    // Glyphs across the page and the PostScript around them; every glyph of
    // the word would be megabytes.
    EXPECT_GT(written, 1000u);
    EXPECT_LT(written, 200000u);
    if (measured) {
      EXPECT_LT(test::PeakMemoryBytes() - before, 32 << 20);
    }
  }
}

}  // namespace
}  // namespace zorp
