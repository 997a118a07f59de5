#include "printers/text_render.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace zorp::textrender {

namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct FontDescriptionFree {
  void operator()(PangoFontDescription* desc) const { pango_font_description_free(desc); }
};
struct AttrListUnref {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};
struct FontOptionsDestroy {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};

// Unhinted metrics: the output is vector PostScript, and metrics that do not
// snap to pixels are the same whatever the resolution they are measured at.
void SetUnhinted(PangoContext* context) {
  std::unique_ptr<cairo_font_options_t, FontOptionsDestroy> options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options.get());
}

// The context for measuring without a device; identity matrix, so sizes
// come out in the units of the absolute font size.
PangoContext* MeasuringContext() {
  static GObjectPtr<PangoContext> context = [] {
    GObjectPtr<PangoContext> made(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    SetUnhinted(made.get());
    return made;
  }();
  return context.get();
}

// The context that widths are shaped in: its font description changes with
// every text, so it is not the one that layouts are made in.
PangoContext* ShapingContext() {
  static GObjectPtr<PangoContext> context = [] {
    GObjectPtr<PangoContext> made(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    SetUnhinted(made.get());
    return made;
  }();
  return context.get();
}

double PixelSize(const TFont& font) {
  int32_t points = font.Size == 0 ? 10 : std::abs(font.Size);
  int32_t ppi = font.PixelsPerInch > 0 ? font.PixelsPerInch : 96;
  return points * static_cast<double>(ppi) / 72.0;
}

// No text of any script stacks more marks on one character, and shaping
// places a stack in time quadratic in its height.
constexpr int MaxNonStarters = 30;

using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;

FontDescriptionPtr Describe(const TFont& font) {
  FontDescriptionPtr desc(pango_font_description_new());
  const std::string& name = font.Name;
  pango_font_description_set_family(desc.get(), name.empty() || name == "default" ? "Sans" : name.c_str());
  pango_font_description_set_absolute_size(desc.get(), PixelSize(font) * PANGO_SCALE);
  pango_font_description_set_weight(desc.get(), font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc.get(), font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}

// The text as it is laid out: texts come as the job gave them, so bytes that
// are not UTF-8 become replacement characters instead of failing the whole
// page, and stacks of marks are cut. valid and kept hold what the result
// views when it is not the text itself.
std::string_view LaidOutText(const std::string& text, std::unique_ptr<gchar, decltype(&g_free)>& valid,
                             std::string& kept) {
  std::string_view utf8 = text;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    valid.reset(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    utf8 = valid.get();
  }
  return StreamSafe(utf8, kept);
}

GObjectPtr<PangoLayout> MakeLayout(PangoContext* context, const TFont& font, const std::string& text) {
  GObjectPtr<PangoLayout> layout(pango_layout_new(context));
  pango_layout_set_font_description(layout.get(), Describe(font).get());
  if (font.Underline || font.StrikeOut) {
    std::unique_ptr<PangoAttrList, AttrListUnref> attrs(pango_attr_list_new());
    if (font.Underline) pango_attr_list_insert(attrs.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.StrikeOut) pango_attr_list_insert(attrs.get(), pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout.get(), attrs.get());
  }
  // A text is one line: line breaks in it are drawn as glyphs, not followed.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  std::unique_ptr<gchar, decltype(&g_free)> valid(nullptr, &g_free);
  std::string kept;
  const std::string_view utf8 = LaidOutText(text, valid, kept);
  pango_layout_set_text(layout.get(), utf8.data(), static_cast<int>(utf8.size()));
  return layout;
}

}  // namespace

std::string_view StreamSafe(std::string_view text, std::string& kept) {
  int run = 0;
  size_t copied = 0;
  bool dropped = false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    if (static_cast<unsigned char>(*p) < 0x80 || g_unichar_combining_class(g_utf8_get_char(p)) == 0) {
      run = 0;
      continue;
    }
    if (++run <= MaxNonStarters) continue;
    const size_t at = static_cast<size_t>(p - text.data());
    kept.append(text, copied, at - copied);
    copied = static_cast<size_t>(g_utf8_next_char(p) - text.data());
    dropped = true;
  }
  if (!dropped) return text;
  kept.append(text, copied, std::string_view::npos);
  return kept;
}

namespace {

int32_t PangoToPixels(int units) { return static_cast<int32_t>(std::lround(units / double(PANGO_SCALE))); }

}  // namespace

TSize MeasureText(const TFont& font, const std::string& text) {
  GObjectPtr<PangoLayout> layout = MakeLayout(MeasuringContext(), font, text);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  return {PangoToPixels(logical.width), PangoToPixels(logical.height)};
}

namespace {

// The context that widths are shaped in, set to the font.
PangoContext* ShapingContext(const TFont& font) {
  PangoContext* context = ShapingContext();
  pango_context_set_font_description(context, Describe(font).get());
  return context;
}

PangoShapeFlags ShapeFlags(PangoContext* context) {
  return pango_context_get_round_glyph_positions(context) ? PANGO_SHAPE_ROUND_POSITIONS : PANGO_SHAPE_NONE;
}

// A layout's own tab stops, found in one step where a layout steps through
// every stop before the pen: one every eight blanks of the font, and a tab
// advances to the first stop at least one blank beyond the pen.
class DefaultTabStops {
 public:
  explicit DefaultTabStops(PangoContext* shaping) : FContext(shaping) {}

  int64_t Next(int64_t pen) {
    if (FWidth < 0) FWidth = Measure();
    const int64_t least = pen + FWidth / 8;
    return least <= 0 ? 0 : (least + FWidth - 1) / FWidth * FWidth;
  }

 private:
  int64_t Measure() const {
    std::unique_ptr<PangoAttrList, AttrListUnref> attrs(pango_attr_list_new());
    GList* items = pango_itemize(FContext, " ", 0, 1, attrs.get(), nullptr);
    PangoGlyphString* glyphs = pango_glyph_string_new();
    pango_shape_with_flags("        ", 8, "        ", 8, &static_cast<PangoItem*>(items->data)->analysis, glyphs,
                           ShapeFlags(FContext));
    const int64_t width = pango_glyph_string_get_width(glyphs);
    pango_glyph_string_free(glyphs);
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(pango_item_free));
    // A font without a blank's width still gets stops that move the pen.
    return width > 0 ? width : 50 * PANGO_SCALE;
  }

  PangoContext* FContext;
  int64_t FWidth = -1;
};

// Up to this many tabs a text is drawn as one layout, whose cost grows with
// the square of its tabs; beyond, its pieces between the tabs are drawn at
// the stops that measuring finds.
constexpr size_t MaxLaidOutTabs = 256;

}  // namespace

namespace {

// A text longer than this is shaped and drawn in pieces of at most this
// many bytes, one after the other, so that what is held at a time stays
// small whatever the text, and drawing stops at the edge of the sheet. A
// piece ends after a blank or a tab where one is near, else where a
// character begins that is no mark, so a character and its marks stay
// together; only kerning across the cut is lost.
constexpr size_t ShapedPieceBytes = 8192;

size_t PieceEnd(std::string_view utf8, size_t from) {
  if (utf8.size() - from <= ShapedPieceBytes) return utf8.size();
  size_t end = from + ShapedPieceBytes;
  const size_t near = end - ShapedPieceBytes / 8;
  const size_t gap = utf8.substr(near, end - near).find_last_of(" \t");
  if (gap != std::string_view::npos) return near + gap + 1;
  while (end > from && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  const size_t cut = end;
  for (int back = 0; back < 2 * MaxNonStarters && end > from; ++back) {
    const gunichar c = g_utf8_get_char(utf8.data() + end);
    if (!g_unichar_ismark(c) && c != 0x200D) return end;
    end = static_cast<size_t>(g_utf8_prev_char(utf8.data() + end) - utf8.data());
  }
  return cut > from ? cut : static_cast<size_t>(g_utf8_next_char(utf8.data() + from) - utf8.data());
}

// The pen after the bytes [from, to) of utf8, shaped item by item from pen:
// what a layout of one line adds up, without its line breaking analysis, a
// tab moving the pen on to the next stop. In pango units. utf8 is all the
// shaping sees around the bytes: pango walks it from its start.
int64_t ShapedAdvance(PangoContext* context, std::string_view utf8, size_t from, size_t to, DefaultTabStops& tabs,
                      int64_t pen) {
  const PangoShapeFlags flags = ShapeFlags(context);
  std::unique_ptr<PangoAttrList, AttrListUnref> attrs(pango_attr_list_new());
  GList* items =
      pango_itemize(context, utf8.data(), static_cast<int>(from), static_cast<int>(to - from), attrs.get(), nullptr);
  PangoGlyphString* glyphs = pango_glyph_string_new();
  for (GList* node = items; node; node = node->next) {
    PangoItem* item = static_cast<PangoItem*>(node->data);
    const char* p = utf8.data() + item->offset;
    const char* end = p + item->length;
    while (p < end) {
      if (*p == '\t') {
        pen = tabs.Next(pen);
        ++p;
        continue;
      }
      const void* tab = std::memchr(p, '\t', static_cast<size_t>(end - p));
      const char* q = tab ? static_cast<const char*>(tab) : end;
      pango_shape_with_flags(p, static_cast<int>(q - p), utf8.data(), static_cast<int>(utf8.size()), &item->analysis,
                             glyphs, flags);
      pen += pango_glyph_string_get_width(glyphs);
      p = q;
    }
  }
  pango_glyph_string_free(glyphs);
  g_list_free_full(items, reinterpret_cast<GDestroyNotify>(pango_item_free));
  return pen;
}

constexpr std::string_view LineSeparator = "\xE2\x80\xA8";

// A layout of one paragraph shows U+2028 as a glyph of its own, which
// shaping does not give it: what a layout adds for each, in pango units.
int64_t LineSeparatorExtra(PangoContext* shaping, const TFont& font, std::string_view utf8) {
  if (utf8.find(LineSeparator) == std::string_view::npos) return 0;
  const std::string separator(LineSeparator);
  GObjectPtr<PangoLayout> layout = MakeLayout(MeasuringContext(), font, separator);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  DefaultTabStops tabs(shaping);
  return logical.width - ShapedAdvance(shaping, separator, 0, separator.size(), tabs, 0);
}

// A long text shaped piece by piece, each piece with a few characters of
// the text around it for context, as a layout of the whole would measure it.
class PieceShaper {
 public:
  PieceShaper(PangoContext* shaping, const TFont& font, std::string_view utf8)
      : FContext(shaping), FText(utf8), FSeparatorExtra(LineSeparatorExtra(shaping, font, utf8)) {}

  // The pen after the piece [from, to).
  int64_t Advance(size_t from, size_t to, DefaultTabStops& tabs, int64_t pen) const {
    constexpr size_t Context = 32;
    size_t begin = from - std::min(from, Context);
    while (begin > 0 && (static_cast<unsigned char>(FText[begin]) & 0xC0) == 0x80) --begin;
    size_t end = to + std::min(FText.size() - to, Context);
    while (end < FText.size() && (static_cast<unsigned char>(FText[end]) & 0xC0) == 0x80) ++end;
    pen = ShapedAdvance(FContext, FText.substr(begin, end - begin), from - begin, to - begin, tabs, pen);
    if (FSeparatorExtra == 0) return pen;
    const std::string_view piece = FText.substr(from, to - from);
    for (size_t at = piece.find(LineSeparator); at != std::string_view::npos; at = piece.find(LineSeparator, at + 1))
      pen += FSeparatorExtra;
    return pen;
  }

  // The width of the whole text, until it is known to pass limit (pango units).
  int64_t Width(int64_t limit) const {
    DefaultTabStops tabs(FContext);
    int64_t pen = 0;
    for (size_t from = 0; from < FText.size() && pen <= limit;) {
      const size_t to = PieceEnd(FText, from);
      pen = Advance(from, to, tabs, pen);
      from = to;
    }
    return pen;
  }

 private:
  PangoContext* FContext;
  std::string_view FText;
  int64_t FSeparatorExtra;
};

int32_t SaturatedPixels(int64_t units) {
  const double pixels = std::round(static_cast<double>(units) / PANGO_SCALE);
  return static_cast<int32_t>(
      std::clamp<double>(pixels, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

int32_t MeasureWidth(const TFont& font, const std::string& text, int32_t limit) {
  std::unique_ptr<gchar, decltype(&g_free)> valid(nullptr, &g_free);
  std::string kept;
  const std::string_view utf8 = LaidOutText(text, valid, kept);
  if (utf8.empty()) return 0;
  PangoContext* context = ShapingContext(font);
  if (utf8.size() <= ShapedPieceBytes) {
    // U+2028 ends a line even in a single paragraph; the widest line is the
    // layout's to find.
    if (utf8.find(LineSeparator) != std::string_view::npos) return MeasureText(font, text).Width;
    DefaultTabStops tabs(context);
    return SaturatedPixels(ShapedAdvance(context, utf8, 0, utf8.size(), tabs, 0));
  }
  // Pixels as PangoToPixels rounds them: limit and a half, in pango units.
  const int64_t unitLimit = static_cast<int64_t>(limit) * PANGO_SCALE + PANGO_SCALE / 2;
  return SaturatedPixels(PieceShaper(context, font, utf8).Width(unitLimit));
}

int32_t MeasureWidth(const TFont& font, const std::string& text) {
  return MeasureWidth(font, text, std::numeric_limits<int32_t>::max());
}

void ShowText(_cairo* cr, double x, double y, const TFont& font, const std::string& text) {
  // Nothing to lay out: pages of empty lines cost no layout each.
  if (text.empty()) return;
  GObjectPtr<PangoContext> context(pango_cairo_create_context(cr));
  SetUnhinted(context.get());
  uint32_t color = static_cast<uint32_t>(font.Color);
  // Colours with a high byte are system colour codes: drawn as black.
  if (color > 0xFFFFFF) color = 0;
  cairo_set_source_rgb(cr, (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, ((color >> 16) & 0xFF) / 255.0);
  if (text.size() <= ShapedPieceBytes &&
      static_cast<size_t>(std::count(text.begin(), text.end(), '\t')) <= MaxLaidOutTabs) {
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, MakeLayout(context.get(), font, text).get());
    return;
  }
  // Piece by piece at the pen: pieces between the tabs, long runs cut. Only
  // the pieces that reach onto the visible area are laid out and drawn (with
  // a margin for ink beyond the advance); the line is shaped no further than
  // the visible area's far edge.
  double left, top, right, bottom;
  cairo_clip_extents(cr, &left, &top, &right, &bottom);
  const double margin = 2 * PixelSize(font);
  left -= margin;
  right += margin;
  std::unique_ptr<gchar, decltype(&g_free)> valid(nullptr, &g_free);
  std::string kept;
  const std::string_view utf8 = LaidOutText(text, valid, kept);
  PangoContext* shaping = ShapingContext(font);
  const PieceShaper shaper(shaping, font, utf8);
  DefaultTabStops tabs(shaping);
  int64_t pen = 0;
  std::string piece;
  for (size_t from = 0; from < utf8.size();) {
    const double at = x + static_cast<double>(pen) / PANGO_SCALE;
    if (at > right) break;
    if (utf8[from] == '\t') {
      pen = tabs.Next(pen);
      ++from;
      continue;
    }
    const size_t to = std::min(utf8.find('\t', from), PieceEnd(utf8, from));
    int64_t advance = 0;
    if (at < left) {
      DefaultTabStops none(shaping);
      advance = shaper.Advance(from, to, none, 0);
    }
    if (at >= left || at + static_cast<double>(advance) / PANGO_SCALE >= left) {
      piece.assign(utf8, from, to - from);
      GObjectPtr<PangoLayout> layout = MakeLayout(context.get(), font, piece);
      cairo_move_to(cr, at, y);
      pango_cairo_show_layout(cr, layout.get());
      PangoRectangle logical;
      pango_layout_get_extents(layout.get(), nullptr, &logical);
      pen += logical.width;
    } else {
      pen += advance;
    }
    from = to;
  }
}

}  // namespace zorp::textrender
