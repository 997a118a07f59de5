// Text job files: the settings line, fonts and margins, the four layouts with
// their page breaks, justification, colours, encrypted files and the failure
// messages, drawn on a scripted printer; one document through the real CUPS
// printer to a PostScript queue.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/textjob.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "platform/urlcodec.h"
#include "printers/QivPrinters.h"
#include "support/captured_jobs.h"
#include "support/fake_printer.h"
#include "support/job_test.h"
#include "support/openssl_cli.h"
#include "support/postscript.h"
#include "support/test_support.h"
#include "support/text_layout_reference.h"

namespace zorp {
namespace {

using Lines = std::vector<std::string>;

// Ten pixels per byte: widths that a reader can count.
int32_t MonoWidth(const std::string& text) { return static_cast<int32_t>(text.size()) * 10; }

TEST(TextJobRulesTest, ParseHtmlColor) {
  const struct {
    const char* Text;
    int32_t Color;
  } cases[] = {
      {"#F00", 255},    {"FF0000", 255}, {"#00ff00", 65280}, {"#0000FF", 16711680}, {"#FF0000 and more", 255},
      {"#0f0;", 65280}, {"#12345", 7},   {"##FF0000", 7},    {"#GG0000", 7},        {"red", 7},
      {"", 7},          {"#", 7},        {"#FF00001", 7},    {"abc_", 7},           {"#a1B2c3", 0xc3b2a1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHtmlColor(c.Text, 7), c.Color) << c.Text;
  EXPECT_TRUE(IsIdentChar('_'));
  EXPECT_FALSE(IsIdentChar('-'));
  EXPECT_FALSE(IsHexDigit('g'));
}

TEST(TextJobRulesTest, WrapTextLine) {
  const struct {
    const char* Line;
    int64_t Width;
    TextLayoutMode Mode;
    Lines Wrapped;
  } cases[] = {
      {"aa bb cc", 100, TextLayoutMode::Left, {" aa bb cc"}},
      // " aa bb" measures 60; " cc" would make 90 > 80.
      {"aa bb cc", 80, TextLayoutMode::Left, {" aa bb", "cc"}},
      {"  aa\t\tbb  ", 100, TextLayoutMode::Left, {" aa bb"}},
      {"", 100, TextLayoutMode::Left, {""}},
      {" \t ", 100, TextLayoutMode::Centred, {""}},
      // A quoted phrase is one word, printed without its quotes.
      {"x \"a b c\" y", 60, TextLayoutMode::Left, {" x", "a b c", "y"}},
      {"a\"b c", 100, TextLayoutMode::Left, {" a\"b c"}},
      // A word too wide for any line: an empty line before it when it comes first.
      {"abcdefghijkl x", 50, TextLayoutMode::Left, {"", "abcdefghijkl", "x"}},
      {"x abcdefghijkl", 50, TextLayoutMode::Right, {" x", "abcdefghijkl"}},
      // Justified: closed lines widen, the last line of the text line does not.
      {"aa bb cc dd", 110, TextLayoutMode::Justified, {"aa  bb   cc", "dd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(WrapTextLine(c.Line, c.Width, c.Mode, MonoWidth), c.Wrapped);
  }
}

TEST(TextJobRulesTest, JustifyLineFillsGapsFromTheRight) {
  // Room for exactly three more blanks: right gap, left gap, right gap again.
  EXPECT_EQ(JustifyLine(" aa bb cc", 110, MonoWidth), "aa  bb   cc");
  EXPECT_EQ(JustifyLine("a b c d", 120, MonoWidth), "a  b   c   d");
  // Already wide enough: the line stays as built.
  EXPECT_EQ(JustifyLine(" aa bb", 60, MonoWidth), " aa bb");
  // Nothing to widen: a single word, an empty line, a blank without width.
  EXPECT_EQ(JustifyLine("word", 1000, MonoWidth), "word");
  EXPECT_EQ(JustifyLine("", 1000, MonoWidth), "");
  EXPECT_EQ(JustifyLine("a b", 1000, [](const std::string& t) { return t == " " ? 0 : 10; }), "a b");
}

// Widths that the fast justification must not tell apart from the rule
// stepped one blank at a time: widths that add up byte by byte (blank as
// wide as a letter, or narrower, with bytes of no width), widths of lines
// that grow by less or more than their blanks alone (as kerned text does),
// a width that grows in steps, and a font whose blanks widen nothing.
const struct {
  const char* Name;
  TextWidthFunction Width;
} JustifyFonts[] = {
    {"mono", MonoWidth},
    {"bytes",
     [](const std::string& t) {
       int32_t w = 0;
       for (unsigned char c : t) w += c == ' ' ? 4 : c % 13;
       return w;
     }},
    {"narrowing", [](const std::string& t) { return static_cast<int32_t>(t.size() * 7 - t.size() / 5); }},
    {"widening", [](const std::string& t) { return static_cast<int32_t>(t.size() * 6 + t.size() * t.size() / 40); }},
    {"steps", [](const std::string& t) { return static_cast<int32_t>((t.size() + 7) / 8 * 30); }},
    {"stuck", [](const std::string& t) { return t == " " ? 10 : 100; }},
};

// Lines as the wrapping builds them and as a job can hold them: words, runs
// of blanks (quoted phrases), a leading blank, tabs and control bytes at
// the ends.
std::vector<std::string> JustifyLines() {
  std::vector<std::string> lines = {"a b", " aa bb cc", "a  b   c", " \"x y\" z", "\tleft right\x01", "one", ""};
  std::mt19937 random(12);
  const char* pieces[] = {"a", "bb", "ccc", "Wide", "x\ty", " ", "  ", "   ", "\xC3\x91"};
  for (int i = 0; i < 60; ++i) {
    std::string line = random() % 3 == 0 ? " " : "";
    const size_t words = 1 + random() % 7;
    for (size_t w = 0; w < words; ++w) {
      line += pieces[random() % 5];
      if (w + 1 < words) line += pieces[5 + random() % 3];
      if (random() % 9 == 0) line += pieces[4 + 4 * (random() % 2)];
    }
    if (random() % 7 == 0) line += "\t";
    lines.push_back(line);
  }
  return lines;
}

TEST(TextJobRulesTest, JustifyLineMatchesTheSteppedRule) {
  const std::vector<std::string> lines = JustifyLines();
  for (const auto& font : JustifyFonts) {
    for (const std::string& line : lines) {
      for (int64_t width : {-5, 0, 25, 60, 97, 150, 333, 1000}) {
        SCOPED_TRACE(std::string(font.Name) + " \"" + line + "\" in " + std::to_string(width));
        EXPECT_EQ(JustifyLine(line, width, font.Width), test::SteppedJustifyLine(line, width, font.Width));
      }
    }
  }
  // "a b" in a line thousands of blanks wide.
  EXPECT_EQ(JustifyLine(" a b", 30000, MonoWidth), test::SteppedJustifyLine(" a b", 30000, MonoWidth));
  EXPECT_EQ(JustifyLine(" a b", 30000, MonoWidth), "a" + std::string(2998, ' ') + "b");
}

TEST(TextJobRulesTest, WrapTextLineMatchesTheSteppedRule) {
  std::string text;
  for (const std::string& line : JustifyLines()) text += line + " ";
  for (const auto& font : JustifyFonts) {
    for (int64_t width : {0, 40, 90, 200, 700}) {
      for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(std::string(font.Name) + " in " + std::to_string(width) + ", mode " + std::to_string(mode));
        EXPECT_EQ(WrapTextLine(text, width, TextLayoutModeOf(mode), font.Width),
                  test::SteppedWrapTextLine(text, width, TextLayoutModeOf(mode), font.Width));
      }
    }
  }
}

// Prints text job files on a scripted printer at 300 x 600 dpi, A4 with a
// printable area of 2400 x 3400 pixels.
class TextPrinterTest : public test::JobTest {
 protected:
  TextPrinterTest() {
    test::TFakePrinter& fake = InstallFakePrinter();
    fake.Names = {"Main", "Office"};
    fake.Papers["Main"] = {"A4"};
    fake.PaperRects["A4"] = {{0, 0, 2480, 3508}, {40, 54, 2440, 3454}};
    fake.XDpi = 300;
    fake.YDpi = 600;
    JobFilesEncrypted = false;
  }
  ~TextPrinterTest() override { JobFilesEncrypted = false; }

  void Print(const std::string& content, int32_t copies = 1, const std::string& name = "job.ztxt") {
    const std::string path = temp.File(name);
    test::WriteFile(path, content);
    PrintPath(path, copies);
  }
  void PrintPath(const std::string& path, int32_t copies = 1) {
    JobContext context{app, commands};
    PrintTextFile(context, path, copies);
  }
  std::vector<test::DrawCall> Draws() const { return *printer->Draws; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& box : ui.Boxes) texts.push_back(box.Text);
    return texts;
  }
  // The line height of the font the last document used.
  int32_t LineHeight() { return Printer->Canvas().TextHeight("MOQqpj\xC3\x91\xC3\x93"); }
  int32_t Width(const std::string& text) { return Printer->Canvas().TextWidth(text); }
  int32_t Pages() const {
    int32_t pages = 0;
    for (const std::string& entry : *printer->Log) pages += entry == "Canvas.BeginPage";
    return pages;
  }
};

TEST_F(TextPrinterTest, SettingsLineSetsDocumentFontAndMargins) {
  Print("0|0|DejaVu Serif|10.5|1|0|1|0|#00ff00|0.5|0.5|0.25|0.25|ignored|fields\r\nHello world", 3, "Invoice.ztxt");
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(app.Terminated());
  EXPECT_EQ(printer->Documents, 1);
  EXPECT_EQ(Printer->Copies(), 3);
  EXPECT_EQ(Printer->Title, "Invoice.ztxt");
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Portrait);
  EXPECT_FALSE(Printer->RawMode());
  ASSERT_EQ(Draws().size(), 1u);
  const test::DrawCall draw = Draws()[0];
  EXPECT_EQ(draw.Text, "Hello world");
  // Both margins by the horizontal 300 dpi: 0.5 inch is 150 pixels, also vertically.
  EXPECT_EQ(draw.X, 150);
  EXPECT_EQ(draw.Y, 150);
  EXPECT_EQ(draw.Page, 1);
  EXPECT_EQ(draw.Font.Name, "DejaVu Serif");
  EXPECT_EQ(draw.Font.Size, 10);  // 10.5 rounds to the even 10
  EXPECT_EQ(draw.Font.PixelsPerInch, 600);
  EXPECT_TRUE(draw.Font.Bold);
  EXPECT_FALSE(draw.Font.Italic);
  EXPECT_TRUE(draw.Font.Underline);
  EXPECT_FALSE(draw.Font.StrikeOut);
  EXPECT_EQ(draw.Font.Color, 65280);

  Print("0|0|Sans|11.5|0|1|0|1|nonsense|0|0|0|0\nx");
  EXPECT_EQ(Draws().back().Font.Size, 12);
  EXPECT_TRUE(Draws().back().Font.Italic);
  EXPECT_TRUE(Draws().back().Font.StrikeOut);
  EXPECT_FALSE(Draws().back().Font.Bold);
  EXPECT_EQ(Draws().back().Font.Color, 0);
}

TEST_F(TextPrinterTest, OnlyAPlainZeroIsPortrait) {
  const struct {
    std::string Field;
    PrinterOrientation Orientation;
  } cases[] = {{"0", PrinterOrientation::Portrait},
               {"", PrinterOrientation::Landscape},
               {"1", PrinterOrientation::Landscape},
               {"00", PrinterOrientation::Landscape},
               {" 0", PrinterOrientation::Landscape},
               {"\xEF\xBB\xBF"
                "0",
                PrinterOrientation::Landscape}};
  for (const auto& c : cases) {
    Print(c.Field + "|4|Sans|10|0|0|0|0|#000|0|0|0|0\nx");
    EXPECT_EQ(Printer->Orientation(), c.Orientation) << c.Field;
  }
  EXPECT_EQ(printer->Documents, 6);
}

TEST_F(TextPrinterTest, UnwrappedLinesAsStoredWithPageBreaks) {
  // A text area of three lines and a bit: lines at T, T+lh, then the test
  // y + lh >= Y2 breaks the page after the second line.
  Print("0|4|Sans|12|0|0|0|0|#000|0.1|0.2|0.1|0\nx");
  const int32_t lh = LineHeight();
  const int32_t top = 60;  // 0.2 inch at 300 dpi
  // Bottom margin in inches that leaves a text height of 3 * lh - 1.
  const double bottom = (3400.0 - top - (3 * lh - 1)) / 300.0;
  const std::string settings = "0|4|Sans|12|0|0|0|0|#000|0.1|0.2|0.1|" + std::to_string(bottom) + "\n";
  printer->Draws->clear();
  printer->Log->clear();
  Print(settings + "  \"first\"  line \n\nthird\tline\nfourth\n");
  const int32_t y2 = static_cast<int32_t>(top + 3400 - top - RoundHalfEven(bottom * 300));
  ASSERT_GE(y2, top + 3 * lh - 2);
  ASSERT_LE(y2, top + 3 * lh);
  const std::vector<test::DrawCall> draws = Draws();
  ASSERT_EQ(draws.size(), 4u);
  const struct {
    std::string Text;
    int32_t Page, Y;
  } expected[] = {{"  \"first\"  line ", 1, top}, {"", 1, top + lh}, {"third\tline", 2, top}, {"fourth", 2, top + lh}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(draws[i].Text, expected[i].Text);
    EXPECT_EQ(draws[i].Page, expected[i].Page) << i;
    EXPECT_EQ(draws[i].Y, expected[i].Y) << i;
    EXPECT_EQ(draws[i].X, 30);
  }
  // The test also runs after the last line: a third page begins, empty.
  EXPECT_EQ(Pages(), 3);
}

TEST_F(TextPrinterTest, WrappedLinesAlignAndBreakPages) {
  Print("0|0|Sans|20|0|0|0|0|#000|1|1|1|1\nx");
  const int32_t lh = LineHeight();
  const std::string word = "wrapping";
  // A text width for exactly two words per line (as the wrapping sums them),
  // and room for three lines (the third line's top still at the bottom edge).
  const int32_t textWidth = 2 * Width(" " + word) + 1;
  const double right = (2400.0 - 300 - textWidth) / 300.0;
  const double bottom = (3400.0 - 300 - 2 * lh) / 300.0;
  const int32_t w = static_cast<int32_t>(2400 - 300 - RoundHalfEven(right * 300));
  ASSERT_GE(w, textWidth);
  ASSERT_LT(w, textWidth + Width(" " + word));
  const std::string text = word + " " + word + " " + word + " " + word + "\n\n" + word + "\n";
  struct Case {
    int Mode;
    std::function<int32_t(const std::string&)> X;
  };
  const Case cases[] = {
      {0, [](const std::string&) { return 300; }},
      {1, [&](const std::string& s) { return static_cast<int32_t>(300 + RoundHalfEven((w - Width(s)) * 0.5)); }},
      {2, [&](const std::string& s) { return 300 + w - Width(s); }},
      {5, [](const std::string&) { return 300; }},
      {-1, [](const std::string&) { return 300; }},
  };
  const std::string two = word + " " + word;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    printer->Draws->clear();
    printer->Log->clear();
    Print("0|" + std::to_string(c.Mode) + "|Sans|20|0|0|0|0|#000|1|1|" + std::to_string(right) + "|" +
          std::to_string(bottom) + "\n" + text);
    const std::vector<test::DrawCall> draws = Draws();
    ASSERT_EQ(draws.size(), 3u);
    // Line 1 at the top margin, line 2 below it; the empty line takes the
    // third place unseen; the last word opens page 2.
    EXPECT_EQ(draws[0].Text, two);
    EXPECT_EQ(draws[0].Y, 300);
    EXPECT_EQ(draws[0].X, c.X(two));
    EXPECT_EQ(draws[1].Text, two);
    EXPECT_EQ(draws[1].Y, 300 + lh);
    EXPECT_EQ(draws[1].Page, 1);
    EXPECT_EQ(draws[2].Text, word);
    EXPECT_EQ(draws[2].Y, 300);
    EXPECT_EQ(draws[2].Page, 2);
    EXPECT_EQ(draws[2].X, c.X(word));
    EXPECT_EQ(Pages(), 2);
  }
}

TEST_F(TextPrinterTest, JustifiedLinesFillTheWidthButNotTheLast) {
  Print("0|3|Sans|10|0|0|0|0|#000|0|0|0|0\nx");
  const std::string text = "one two three four five six seven eight nine ten eleven twelve";
  const int32_t w = Width(" one two three four five six") + 3 * Width(" ");
  const double right = (2400.0 - w) / 300.0;
  printer->Draws->clear();
  Print("0|3|Sans|10|0|0|0|0|#000|0|0|" + std::to_string(right) + "|0\n" + text + "\nshort line");
  const std::vector<test::DrawCall> draws = Draws();
  ASSERT_GE(draws.size(), 3u);
  const int32_t width = 2400 - static_cast<int32_t>(RoundHalfEven(right * 300));
  const int32_t blank = Width(" ");
  for (size_t i = 0; i + 2 < draws.size(); ++i) {
    SCOPED_TRACE(draws[i].Text);
    EXPECT_EQ(draws[i].X, 0);
    EXPECT_GT(Width(draws[i].Text), width - blank - blank);  // widened up to the edge
    EXPECT_NE(draws[i].Text.find("  "), std::string::npos);
  }
  // The last line of the text line and a line that fits stay as they are.
  EXPECT_EQ(draws[draws.size() - 1].Text, "short line");
  EXPECT_EQ(draws[draws.size() - 2].Text.find("  "), std::string::npos);
}

// Real fonts kern, and their blanks are not as wide as a letter: a 1-point
// line "a b" before a word too wide for it, and ordinary text at other
// sizes and widths, justified as the stepped rule does.
TEST_F(TextPrinterTest, JustifiedLayoutMatchesTheSteppedRuleInRealFonts) {
  TFont& font = Printer->Canvas().Font;
  font.PixelsPerInch = 600;
  const TextWidthFunction measure = [this](const std::string& text) { return Width(text); };
  const std::string ordinary =
      "Justified text, AVAILABLE \"To: Dr. Wáyne\" -- fi ffl, 12.50 % off; total: 1,234.56 EUR -- "
      "VA.Tw Ty, Ünïcödé (Ñ) and a few more words to fill three lines or four";
  const struct {
    const char* Family;
    int32_t Size;
    std::string Line;
    int64_t Width;
  } cases[] = {
      {"DejaVu Sans", 1, "a b " + std::string(250, 'W'), 1500},
      {"DejaVu Serif", 1, "a \"b  c\" " + std::string(250, 'm'), 1200},
      {"DejaVu Sans", 7, ordinary, 1500},
      {"DejaVu Sans", 10, ordinary, 2400},
      {"DejaVu Serif", 13, ordinary, 3100},
      {"DejaVu Sans Mono", 24, ordinary, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Family) + " " + std::to_string(c.Size));
    font.Name = c.Family;
    font.Size = c.Size;
    const Lines wrapped = WrapTextLine(c.Line, c.Width, TextLayoutMode::Justified, measure);
    EXPECT_EQ(wrapped, test::SteppedWrapTextLine(c.Line, c.Width, TextLayoutMode::Justified, measure));
    ASSERT_GE(wrapped.size(), 2u);
    EXPECT_GT(Width(wrapped[0]), c.Width - Width(" "));
  }
}

TEST_F(TextPrinterTest, TextAreaLowerThanALineGivesEveryLineItsOwnPage) {
  Print("0|0|Sans|10|0|0|0|0|#000|0|5.6|0|5.6\nfirst\nsecond");
  ASSERT_EQ(Draws().size(), 2u);
  EXPECT_EQ(Draws()[0].Page, 2);
  EXPECT_EQ(Draws()[1].Page, 3);
  EXPECT_EQ(Draws()[1].Y, 1680);
}

// The job file is read in blocks: lines split as SplitLines splits the
// whole, also where a CR LF, a line or the end of the file meets the edge of
// a block (64 KiB here, or any power of two up to it).
TEST_F(TextPrinterTest, LinesSplitAlikeWhereverTheFileIsRead) {
  const std::string settings = "0|4|Sans|2|0|0|0|0|#000|0|0|0|0\n";
  auto at = [&](size_t offset, const std::string& tail) {
    const size_t filler = offset - settings.size();
    return settings + std::string(filler / 2, 'a') + "\n" + std::string(filler - filler / 2 - 1, 'b') + tail;
  };
  const std::string cases[] = {
      at(65535, "\r\nnext\r\n"),
      at(65535, "\r\rnext"),
      at(65536, "\nlast"),
      at(65535, "\r"),
      at(65536, "\r\n"),
      at(65530, "\n\n\r\n\r\n\n\r\r"),
      settings + std::string(200000, 'c') + "\r" + std::string(70000, 'd') + "\r\n\n",
      settings + "\r\n\r\n",
  };
  for (const std::string& content : cases) {
    printer->Draws->clear();
    Print(content);
    Lines drawn;
    for (const test::DrawCall& draw : Draws()) drawn.push_back(draw.Text);
    const Lines lines = SplitLines(content);
    EXPECT_EQ(drawn, Lines(lines.begin() + 1, lines.end())) << content.size();
  }
}

// A job of millions of lines, or of one word of megabytes, is laid out a
// page at a time: beyond the job file, the memory it takes stays small (the
// scripted printer keeps what is drawn and a few words a page). Real pango
// measures, so a word is shaped only as far as the layout must know.
TEST_F(TextPrinterTest, HugeTextsKeepOnlyWhatThePageNeeds) {
  constexpr size_t MiB = 1024 * 1024;
  const std::string settings = "0|%d|Sans|2|0|0|0|0|#000|0|0|0|0\n";
  auto job = [&](int mode, const std::string& text) {
    std::string content = settings;
    content.replace(content.find("%d"), 2, std::to_string(mode));
    return content + text;
  };
  std::string words;
  for (size_t i = 0; i < 4 * MiB; ++i) words += "ab ";
  const struct {
    const char* Name;
    std::string Content;
    std::function<void(const std::vector<test::DrawCall>&)> Check;
  } cases[] = {
      {"line breaks", job(0, std::string(16 * MiB, '\n')),
       [this](const std::vector<test::DrawCall>& draws) {
         EXPECT_TRUE(draws.empty());
         EXPECT_GT(Pages(), 16 * static_cast<int32_t>(MiB) / (3400 / LineHeight() + 1));
       }},
      {"one word", job(0, std::string(4 * MiB, 'w')),
       [](const std::vector<test::DrawCall>& draws) {
         ASSERT_EQ(draws.size(), 1u);
         EXPECT_EQ(draws[0].Text.size(), 4 * MiB);
         EXPECT_EQ(draws[0].X, 0);
       }},
      {"one word centred", job(1, "x\n" + std::string(4 * MiB, 'w') + " x"),
       [](const std::vector<test::DrawCall>& draws) {
         ASSERT_EQ(draws.size(), 3u);
         EXPECT_EQ(draws[1].Text.size(), 4 * MiB);
         EXPECT_LT(draws[1].X, -1000000);  // begins far left of the left margin
         EXPECT_EQ(draws[2].Text, "x");
       }},
      {"one line of words", job(0, words),
       [&](const std::vector<test::DrawCall>& draws) {
         ASSERT_GT(draws.size(), 1000u);
         size_t letters = 0;
         for (const test::DrawCall& draw : draws) letters += draw.Text.size() - draw.Text.size() / 3;
         EXPECT_EQ(letters, 8 * MiB);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = temp.File("huge.ztxt");
    test::WriteFile(path, c.Content);
    printer->Draws->clear();
    printer->Log->clear();
    const bool measured = test::ResetPeakMemory();
    const int64_t before = test::ResidentMemoryBytes();
    PrintPath(path);
    const int64_t peak = test::PeakMemoryBytes();
    EXPECT_TRUE(Messages().empty());
    c.Check(Draws());
    if (measured) {
      // The job file read whole, what the scripted printer keeps, and room.
      EXPECT_LT(peak - before, static_cast<int64_t>(2 * c.Content.size() + 48 * MiB))
          << (peak - before) / MiB << " MiB";
    }
  }
}

TEST_F(TextPrinterTest, SettingsLineAloneIsAnEmptyDocument) {
  Print("0|0|Sans|10|0|0|0|0|#000|0|0|0|0\r\n");
  EXPECT_EQ(printer->Documents, 1);
  EXPECT_TRUE(Draws().empty());
  EXPECT_TRUE(Messages().empty());
}

TEST_F(TextPrinterTest, FailuresAbortTheDocumentAndCloseTheMainForm) {
  const std::string good = "0|0|Sans|10|0|0|0|0|#000|0|0|0|";
  const struct {
    bool Missing;
    std::string Content;
    std::string Error;
    bool Begun;
  } cases[] = {
      {false, "", "List index (0) out of bounds", false},
      {false, "\n", "List index (0) out of bounds", false},
      {true, "", "Unable to open file \"" + temp.File("job.ztxt") + "\"", false},
      {false, good + "0\ntext", "", true},
      {false, "0|0|Sans|10|0|0|0|0|#000|0|0|0\ntext", "List index (12) out of bounds", true},
      {false, "0|x|Sans|10|0|0|0|0|#000|0|0|0|0\ntext", "\"x\" is an invalid integer", true},
      {false, "0|0|Sans|ten|0|0|0|0|#000|0|0|0|0\ntext", "\"ten\" is an invalid float", true},
      {false, good + "1e300\ntext", "\"1e300\" is out of range for a margin", true},
      {false, "0|0|Sans|nan|0|0|0|0|#000|0|0|0|0\ntext", "\"nan\" is out of range for a font size", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Content);
    ui.Boxes.clear();
    printer->Log->clear();
    const int documents = printer->Documents;
    TApplication fresh(ui, {});
    JobContext context{fresh, commands};
    const std::string path = temp.File("job.ztxt");
    std::filesystem::remove(path);
    if (!c.Missing) test::WriteFile(path, c.Content);
    PrintTextFile(context, path, 1);
    const bool begun = std::find(printer->Log->begin(), printer->Log->end(), "DoBeginDoc") != printer->Log->end();
    EXPECT_EQ(begun, c.Begun);
    if (c.Error.empty()) {
      EXPECT_TRUE(ui.Boxes.empty());
      EXPECT_EQ(printer->Documents, documents + 1);
      continue;
    }
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
    EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
    EXPECT_EQ(ui.Boxes[0].Text, "Printer Name: \"Main\" - Error: " + c.Error);
    EXPECT_TRUE(fresh.Terminated());
    EXPECT_EQ(printer->Documents, documents);
    EXPECT_FALSE(Printer->Printing());
    const bool aborted =
        std::find(printer->Log->begin(), printer->Log->end(), "DoEndDoc aborted") != printer->Log->end();
    EXPECT_EQ(aborted, c.Begun);
  }
}

// A line longer than a line may be ends the document with the error box,
// after the lines before it were drawn; a line of exactly the limit prints.
TEST_F(TextPrinterTest, ALineLongerThanTheLimitEndsTheJob) {
  TextLineByteLimit = 70000;  // more than one block of the reader
  const std::string settings = "0|4|Sans|10|0|0|0|0|#000|0|0|0|0\n";
  Print(settings + "first\r\n" + std::string(70000, 'w') + "\nlast");
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Draws().size(), 3u);

  printer->Draws->clear();
  Print(settings + "first\r\n" + std::string(70001, 'w') + "\nlast");
  TextLineByteLimit = DefaultTextLineByteLimit;
  EXPECT_EQ(Messages(), Lines{"Printer Name: \"Main\" - Error: Line 2 of the text is longer than the 70000 bytes a "
                              "line may have."});
  ASSERT_EQ(Draws().size(), 1u);
  EXPECT_EQ(Draws()[0].Text, "first");
  EXPECT_FALSE(Printer->Printing());
  EXPECT_EQ(std::count(printer->Log->begin(), printer->Log->end(), "DoEndDoc aborted"), 1);
}

TEST_F(TextPrinterTest, WithoutPrintersNothingBegins) {
  printer->Names.clear();
  Print("0|0|Sans|10|0|0|0|0|#000|0|0|0|0\ntext");
  EXPECT_EQ(Messages(), Lines{"Printer Name: \"\" - Error: No printers found."});
  EXPECT_TRUE(app.Terminated());
  EXPECT_EQ(printer->Documents, 0);
}

TEST_F(TextPrinterTest, EncryptedFilesAreDecryptedFirst) {
  test::OpenSslCli cli(temp.Path());
  ClientRsaKey = CreateJobKeyPair(1024);
  const std::string pem = cli.PublicPemFromXml(ClientRsaKey->PublicKeyXml(), "client");
  std::string metadata;
  for (const char* value : {"Pa55word", "NaCl-salt", "0123456789abcdef", "1000"})
    metadata += (metadata.empty() ? "" : "|") + Base64Encode(cli.RsaEncrypt(pem, value));
  EncryptionMetadata = UrlEncode(metadata);
  test::WriteFile(temp.File("plain"), "0|4|Sans|10|0|0|0|0|#000|0|0|0|0\nsecret text");
  cli.AesCbcEncryptFile(temp.File("plain"), temp.File("secret.ztxt"), cli.Pbkdf2Sha1Key("Pa55word", "NaCl-salt", 1000),
                        "0123456789abcdef");
  JobFilesEncrypted = true;
  PrintPath(temp.File("secret.ztxt"));
  EXPECT_TRUE(Messages().empty());
  ASSERT_EQ(Draws().size(), 1u);
  EXPECT_EQ(Draws()[0].Text, "secret text");

  // A file that is not encrypted, and a missing one: the decryption message, no document.
  printer->Log->clear();
  PrintPath(temp.File("plain"));
  PrintPath(temp.File("missing.ztxt"));
  ASSERT_EQ(ui.Boxes.size(), 2u);
  EXPECT_EQ(ui.Boxes[0].Text.rfind("Error while decrypting: Exception\r\nDecryption error: ", 0), 0u)
      << ui.Boxes[0].Text;
  EXPECT_EQ(ui.Boxes[1].Text,
            "Error while decrypting: EFOpenError\r\nUnable to open file \"" + temp.File("missing.ztxt") + "\"");
  EXPECT_TRUE(app.Terminated());
  EXPECT_EQ(std::find(printer->Log->begin(), printer->Log->end(), "DoBeginDoc"), printer->Log->end());
  ClientRsaKey.reset();
  EncryptionMetadata.clear();
}

// The real CUPS printer: a text job becomes one PostScript job of the
// office queue with its copies and title, its text where the margins put it.
// The real CUPS printer on the office queue, with a private home folder.
class TextPrinterCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
    ZORP_REQUIRE_SERVICE(jobsFolder, "ZORP_CUPS_JOBS");
    ZORP_REQUIRE_SERVICE(officeQueue, "ZORP_CUPS_OFFICE_QUEUE");
    jobs = jobsFolder;
    queue = officeQueue;
    scope = std::make_unique<TPrinterObjectScope>(std::make_unique<TCUPSPrinter>());
    ASSERT_TRUE(SelectPrinterByName(queue));
  }

  std::string jobs, queue;
  test::TempDir home, temp;
  test::ScopedEnv homeEnv{"HOME", home.Path()};
  std::unique_ptr<TPrinterObjectScope> scope;
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  JobContext context{app, commands};
};

TEST_F(TextPrinterCupsTest, TextJobReachesThePostScriptQueue) {
  const std::string name = "text " + NewGuidText().substr(1, 8) + ".ztxt";
  test::WriteFile(temp.File(name), "0|0|DejaVu Sans|24|1|0|0|0|#FF0000|1|1|1|1\nRed heading line\nsecond");
  PrintTextFile(context, temp.File(name), 2);
  ASSERT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;

  const std::string base = test::WaitForJob(jobs, name);
  ASSERT_FALSE(base.empty());
  const std::string args = test::ReadFile(base + ".args");
  EXPECT_NE(args.find("copies=2"), std::string::npos) << args;
  EXPECT_NE(args.find("printer=" + queue), std::string::npos) << args;
  const std::string data = test::ReadFile(base + ".data");
  EXPECT_EQ(data.rfind("%!PS-Adobe-3.0", 0), 0u);
  EXPECT_NE(data.find("%%Pages: 1"), std::string::npos);
  // A4 at 72 dpi: the printable area starts 18 points from the left and 24
  // from the top, the margins add an inch (600 pixels at 600 dpi) to each.
  std::vector<test::TRaster> pages = test::RenderPostScript(base + ".data", 72);
  ASSERT_FALSE(pages.empty());  // ghostscript renders every copy
  test::TBox red = test::FindBox(pages[0], [](uint32_t p) { return (p >> 16) > 0xC0 && (p & 0xFFFF) < 0x4040; });
  test::TBox dark = test::FindBox(pages[0], [](uint32_t p) { return p == 0; });
  ASSERT_FALSE(red.Empty());
  EXPECT_GE(red.Left, 90);
  EXPECT_LE(red.Left, 94);
  EXPECT_GE(red.Top, 96);
  EXPECT_LE(red.Top, 106);
  // The second line is red too, in the same font: no black anywhere.
  EXPECT_TRUE(dark.Empty());
  EXPECT_GT(red.Bottom - red.Top, 40);
}

// A landscape text job on the office queue, whose A4 has margins of 18 left
// and right, 24 top and 36 bottom points: without margins of its own the
// text begins at the printable area's corner, which in landscape is the
// sheet's lower left, and stays on the printable area.
TEST_F(TextPrinterCupsTest, LandscapeTextBeginsAtThePrintableCorner) {
  const std::string name = "landscape " + NewGuidText().substr(1, 8) + ".ztxt";
  std::string text = "1|4|DejaVu Sans|24|0|0|0|0|#000000|0|0|0|0\n";
  for (int line = 0; line < 40; ++line) text += std::string(40, 'H') + "\n";
  test::WriteFile(temp.File(name), text);
  PrintTextFile(context, temp.File(name), 1);
  ASSERT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
  std::string job = test::WaitForJob(jobs, name);
  ASSERT_FALSE(job.empty());
  std::vector<test::TRaster> pages = test::RenderPostScript(job + ".data", 72);
  ASSERT_FALSE(pages.empty());
  test::TBox ink = test::FindBox(pages[0], [](uint32_t p) { return p != 0xFFFFFF; });
  ASSERT_FALSE(ink.Empty());
  // The lines run up the sheet from its printable bottom edge; the "H"
  // stands a point or two off its line's start.
  EXPECT_LE(ink.Bottom, 806);
  EXPECT_GE(ink.Bottom, 802);
  // The first line's capitals begin a few points right of the printable
  // left edge; the page ends with the last line that fits.
  EXPECT_GE(ink.Left, 18);
  EXPECT_LE(ink.Left, 30);
  EXPECT_LE(ink.Right, 577);
  EXPECT_GE(ink.Top, 24);
}

}  // namespace
}  // namespace zorp
