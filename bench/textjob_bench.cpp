// Text job printing speed: a 2,000-line job of twelve words a line, wrapped
// into a text area 4.4 inches wide (about two lines each) and laid out
// by each mode on a scripted printer (real pango measuring, drawing
// recorded), in lines per second. Then justified 2,000-line jobs at several
// font sizes in a text area 6.9 inches wide: ordinary text that wraps into
// about three lines a text line, and the hostile kind, every line "a b" and
// a word wider than the text area, so that "a b" is widened across the whole
// width (at 1 point, about 1,400 blanks a line). Then the word wrapping
// alone, with every width asked of pango against widths kept per word,
// which is what the text printer does within a document. Last, the canvas
// measuring and drawing a 20,000-byte text of a hostile kind against plain
// letters, and a justified job of lines full of tabs.
//
//   textjob_bench [--benchmark_filter=...]   (files go to $TMPDIR or /tmp)
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/textjob.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/text_render.h"
#include "support/fake_printer.h"
#include "support/test_support.h"

namespace {

using namespace zorp;

constexpr int Lines = 2000;

const char* const Words[] = {"the",  "quick",   "brown", "fox",     "jumps",   "over",   "lazy",
                             "dog",  "invoice", "total", "amount",  "due",     "order",  "number",
                             "paid", "Ünïcödé", "label", "address", "account", "street", "city"};

std::string TextLines(int wordsPerLine = 12) {
  std::mt19937 random(7);
  std::string text;
  for (int line = 0; line < Lines; ++line) {
    for (int word = 0; word < wordsPerLine; ++word) {
      text += Words[random() % std::size(Words)];
      text += word == wordsPerLine - 1 ? "\n" : " ";
    }
  }
  return text;
}

std::unique_ptr<TPrinterObjectScope> InstallPrinter(test::TFakePrinter*& fake) {
  auto printer = std::make_unique<test::TFakePrinter>();
  printer->Names = {"Main"};
  printer->Papers["Main"] = {"A4"};
  printer->PaperRects["A4"] = {{0, 0, 4960, 7016}, {100, 100, 4860, 6916}};
  printer->XDpi = printer->YDpi = 600;
  fake = printer.get();
  return std::make_unique<TPrinterObjectScope>(std::move(printer));
}

// Prints the text job FILE (settings line and text) once per iteration on
// the scripted 600-dpi printer; reports what was drawn.
void RunTextJob(benchmark::State& state, test::TFakePrinter* fake, const std::string& file) {
  test::TempDir temp;
  const std::string path = temp.File("bench.ztxt");
  test::WriteFile(path, file);
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  test::RecordingCommandRunner commands;
  JobContext context{app, commands};
  for (auto _ : state) {
    fake->Draws->clear();
    PrintTextFile(context, path, 1);
  }
  if (!ui.Boxes.empty()) state.SkipWithError(ui.Boxes[0].Text.c_str());
  state.counters["drawn"] = static_cast<double>(fake->Draws->size());
}

void BM_TextJob(benchmark::State& state) {
  test::TFakePrinter* fake = nullptr;
  auto scope = InstallPrinter(fake);
  RunTextJob(state, fake,
             "0|" + std::to_string(state.range(0)) + "|DejaVu Sans|10|0|0|0|0|#000|0.5|0.5|3|0.5\n" + TextLines());
  state.counters["lines/s"] = benchmark::Counter(Lines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TextJob)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->ArgNames({"mode"})->Unit(benchmark::kMillisecond);

void SetBenchFont(int32_t pointSize) {
  TPrinterCanvas& canvas = Printer->Canvas();
  canvas.Font.Name = "DejaVu Sans";
  canvas.Font.Size = pointSize;
  canvas.Font.PixelsPerInch = 600;
}

// Ordinary text that wraps into about three lines a text line at that size.
std::string OrdinaryLines(int32_t pointSize, int64_t textWidth) {
  SetBenchFont(pointSize);
  double wordWidth = 0;
  for (const char* word : Words) wordWidth += Printer->Canvas().TextWidth(std::string(" ") + word);
  wordWidth /= static_cast<double>(std::size(Words));
  return TextLines(std::max(12, static_cast<int>(2.5 * static_cast<double>(textWidth) / wordWidth)));
}

// Lines of "a b" and a word of random letters, a tenth wider than the text
// area: every line differs, so no width is measured twice.
std::string WidenedLines(int32_t pointSize, int64_t textWidth) {
  SetBenchFont(pointSize);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  const double letter = Printer->Canvas().TextWidth(letters) / 26.0;
  const size_t length = static_cast<size_t>(static_cast<double>(textWidth) * 1.1 / letter) + 1;
  std::mt19937 random(5);
  std::string text;
  for (int line = 0; line < Lines; ++line) {
    text += "a b ";
    for (size_t i = 0; i < length; ++i) text += letters[random() % 26];
    text += '\n';
  }
  return text;
}

// A4 at 600 dpi with half-inch margins: a text area 4,160 pixels wide.
void BM_JustifiedJob(benchmark::State& state) {
  test::TFakePrinter* fake = nullptr;
  auto scope = InstallPrinter(fake);
  const int32_t size = static_cast<int32_t>(state.range(0));
  const bool widened = state.range(1) == 1;
  RunTextJob(state, fake,
             "0|3|DejaVu Sans|" + std::to_string(size) + "|0|0|0|0|#000|0.5|0.5|0.5|0.5\n" +
                 (widened ? WidenedLines(size, 4160) : OrdinaryLines(size, 4160)));
  state.counters["lines/s"] = benchmark::Counter(Lines, benchmark::Counter::kIsIterationInvariantRate);
  size_t longest = 0;
  for (const test::DrawCall& draw : *fake->Draws) longest = std::max(longest, draw.Text.size());
  state.counters["longest"] = static_cast<double>(longest);
}
BENCHMARK(BM_JustifiedJob)
    ->ArgsProduct({{1, 4, 10, 24}, {0, 1}})
    ->ArgNames({"pt", "widened"})
    ->Unit(benchmark::kMillisecond);

void BM_Wrap(benchmark::State& state) {
  test::TFakePrinter* fake = nullptr;
  auto scope = InstallPrinter(fake);
  TPrinterCanvas& canvas = Printer->Canvas();
  canvas.Font.Name = "DejaVu Sans";
  canvas.Font.Size = 10;
  canvas.Font.PixelsPerInch = 600;
  const std::string text = TextLines();
  const std::vector<std::string> lines = SplitLines(text);
  const bool kept = state.range(0) == 1;
  for (auto _ : state) {
    std::unordered_map<std::string, int32_t> widths;
    const TextWidthFunction measure = [&](const std::string& s) {
      if (!kept) return canvas.TextWidth(s);
      auto [it, added] = widths.try_emplace(s, 0);
      if (added) it->second = canvas.TextWidth(s);
      return it->second;
    };
    size_t wrapped = 0;
    for (const std::string& line : lines) wrapped += WrapTextLine(line, 1800, TextLayoutMode::Left, measure).size();
    benchmark::DoNotOptimize(wrapped);
  }
  state.counters["lines/s"] = benchmark::Counter(Lines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Wrap)->Arg(0)->Arg(1)->ArgNames({"kept"})->Unit(benchmark::kMillisecond);

std::string HostileText(int kind) {
  switch (kind) {
    case 1: {  // one letter under 10,000 accents
      std::string text = "a";
      for (int i = 0; i < 10000; ++i) text += "\xCC\x81";
      return text;
    }
    case 2: {  // 10,000 tabs
      std::string text;
      for (int i = 0; i < 10000; ++i) text += "a\t";
      return text;
    }
    default:
      return std::string(20000, 'a');
  }
}

void BM_MeasureText(benchmark::State& state) {
  test::TFakePrinter* fake = nullptr;
  auto scope = InstallPrinter(fake);
  SetBenchFont(10);
  const std::string text = HostileText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Printer->Canvas().TextWidth(text));
}
BENCHMARK(BM_MeasureText)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"plain/marks/tabs"})->Unit(benchmark::kMillisecond);

// The same texts drawn, onto a surface that only records them.
void BM_ShowText(benchmark::State& state) {
  TFont font;
  font.Name = "DejaVu Sans";
  font.Size = 10;
  font.PixelsPerInch = 600;
  const std::string text = HostileText(static_cast<int>(state.range(0)));
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_ALPHA, nullptr);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(surface);
    textrender::ShowText(cr, 0, 0, font, text);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_ShowText)->Arg(0)->Arg(2)->ArgNames({"plain/marks/tabs"})->Unit(benchmark::kMillisecond);

// A justified job whose 50 lines each hold a quoted word of 2,000 tabs, so
// that every width asked is of a text full of tabs.
void BM_TabbedJob(benchmark::State& state) {
  test::TFakePrinter* fake = nullptr;
  auto scope = InstallPrinter(fake);
  std::string lines;
  for (int line = 0; line < 50; ++line) {
    lines += "a b \"";
    for (int i = 0; i < 2000; ++i) lines += "a\t";
    lines += "\" c\n";
  }
  RunTextJob(state, fake, "0|3|DejaVu Sans|10|0|0|0|0|#000|0.5|0.5|0.5|0.5\n" + lines);
}
BENCHMARK(BM_TabbedJob)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
