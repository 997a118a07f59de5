// Text job printing speed: a 2,000-line job of twelve words a line, wrapped
// into a text area 4.4 inches wide (about two lines each) and laid out
// by each mode on a scripted printer (real pango measuring, drawing
// recorded), in lines per second. Then the word wrapping alone, with every
// width asked of pango against widths kept per word, which is what the text
// printer does within a document.
//
//   textjob_bench [--benchmark_filter=...]   (files go to $TMPDIR or /tmp)
#include <benchmark/benchmark.h>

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
#include "support/fake_printer.h"
#include "support/test_support.h"

namespace {

using namespace zorp;

constexpr int Lines = 2000;

std::string TextLines() {
  static const char* const Words[] = {"the",  "quick",   "brown", "fox",     "jumps",   "over",   "lazy",
                                      "dog",  "invoice", "total", "amount",  "due",     "order",  "number",
                                      "paid", "Ünïcödé", "label", "address", "account", "street", "city"};
  std::mt19937 random(7);
  std::string text;
  for (int line = 0; line < Lines; ++line) {
    for (int word = 0; word < 12; ++word) {
      text += Words[random() % std::size(Words)];
      text += word == 11 ? "\n" : " ";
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

void BM_TextJob(benchmark::State& state) {
  test::TFakePrinter* fake = nullptr;
  auto scope = InstallPrinter(fake);
  test::TempDir temp;
  const std::string path = temp.File("bench.ztxt");
  test::WriteFile(
      path, "0|" + std::to_string(state.range(0)) + "|DejaVu Sans|10|0|0|0|0|#000|0.5|0.5|3|0.5\n" + TextLines());
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  test::RecordingCommandRunner commands;
  JobContext context{app, commands};
  for (auto _ : state) {
    fake->Draws->clear();
    PrintTextFile(context, path, 1);
  }
  if (!ui.Boxes.empty()) state.SkipWithError(ui.Boxes[0].Text.c_str());
  state.counters["lines/s"] = benchmark::Counter(Lines, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["drawn"] = static_cast<double>(fake->Draws->size());
}
BENCHMARK(BM_TextJob)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->ArgNames({"mode"})->Unit(benchmark::kMillisecond);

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

}  // namespace

BENCHMARK_MAIN();
