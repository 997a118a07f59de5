/*
 * Checks the platform text helpers one by one: delimited and line splitting, half-even rounding,
 * number parsing and its EConvertError messages, Base64, ASCII case folding, the temporary folder,
 * GUID text, error class names and messages, shell quoting and running child programs. Each test
 * calls a helper directly and compares it with fixed expectations. Only the temporary folder test
 * touches shared state, the environment, which its ScopedEnv guards put back.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using Fields = std::vector<std::string>;

// One row of the splitting table: the text, its delimiter, the mode, and the fields it must give.
struct SplitCase {
  std::string Text;
  char Delimiter;
  Delimiting Mode;
  Fields Expected;
};

// Each SplitCase in the Rules values below becomes one run of Splits.
class SplitDelimitedTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDelimitedTest, Splits) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(SplitDelimited(c.Text, c.Delimiter, c.Mode), c.Expected) << "text: " << c.Text;
}

// Strict rows: every delimiter ends a field, so "|" gives two empty fields and "" none; a leading
// quote runs to its closing quote, "" inside it is one quote, an unclosed one runs to the end, and
// text after the closing quote starts a new field; a quote inside a field stays. Loose rows: any
// run of blanks, tabs or CR LF separates, and only a quoted empty field survives.
INSTANTIATE_TEST_SUITE_P(
    Rules, SplitDelimitedTest,
    ::testing::Values(
        SplitCase{"Office|1", '|', Delimiting::Strict, {"Office", "1"}},
        SplitCase{"|192.168.1.20|9100", '|', Delimiting::Strict, {"", "192.168.1.20", "9100"}},
        SplitCase{"a||b", '|', Delimiting::Strict, {"a", "", "b"}},
        SplitCase{"\"a|b\"|c", '|', Delimiting::Strict, {"a|b", "c"}},
        SplitCase{"a|", '|', Delimiting::Strict, {"a", ""}},
        SplitCase{"", '|', Delimiting::Strict, {}},
        SplitCase{"|", '|', Delimiting::Strict, {"", ""}},
        SplitCase{"\"say \"\"hi\"\"\"|x", '|', Delimiting::Strict, {"say \"hi\"", "x"}},
        SplitCase{"\"open|to end", '|', Delimiting::Strict, {"open|to end"}},
        SplitCase{"\"a\"b|c", '|', Delimiting::Strict, {"a", "b", "c"}},
        SplitCase{"a b", '|', Delimiting::Strict, {"a b"}},
        SplitCase{" a  b ", ' ', Delimiting::Strict, {"", "a", "", "b", ""}},
        SplitCase{"x\"y\"|z", '|', Delimiting::Strict, {"x\"y\"", "z"}},
        SplitCase{"  one \t two\r\n", ' ', Delimiting::Loose, {"one", "two"}},
        SplitCase{"\"two words\" next", ' ', Delimiting::Loose, {"two words", "next"}},
        SplitCase{"\"\" x", ' ', Delimiting::Loose, {"", "x"}},
        SplitCase{"a\"b c", ' ', Delimiting::Loose, {"a\"b", "c"}},
        SplitCase{" \t ", ' ', Delimiting::Loose, {}}));

// CR LF, LF and CR each count as one break, while LF then CR is two; a final break adds no line,
// so "a\n\n" gives one empty line and "\n" gives just one.
TEST(SplitLinesTest, EachBreakKindCountsOnce) {
  EXPECT_EQ(SplitLines("a\r\nb\nc\rd"), (Fields{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\n\rb"), (Fields{"a", "", "b"}));
  EXPECT_EQ(SplitLines("a\n"), (Fields{"a"}));
  EXPECT_EQ(SplitLines("a\n\n"), (Fields{"a", ""}));
  EXPECT_EQ(SplitLines(""), Fields{});
  EXPECT_EQ(SplitLines("\n"), (Fields{""}));
}

// Exact halves go to the even neighbour on both sides of zero (112.5 to 112, 359.5 to 360, -2.5 to
// -2); anything off the half rounds to the nearest.
TEST(RoundHalfEvenTest, HalvesGoToEven) {
  const std::pair<double, int64_t> cases[] = {{112.5, 112}, {359.5, 360}, {0.5, 0},   {1.5, 2},
                                              {-2.5, -2},   {2.4999, 2},  {2.5001, 3}, {4958.0, 4958}};
  for (auto [in, out] : cases) EXPECT_EQ(RoundHalfEven(in), out) << in;
}

// A leading blank and a sign are accepted across the whole int32 range; a trailing blank,
// overflow, an empty text or a lone sign raise EConvertError quoting the text.
TEST(StrToIntTest, AcceptsDecimalAndNamesTheTextOnFailure) {
  const std::pair<const char*, int32_t> good[] = {
      {"0", 0}, {"42", 42}, {"-7", -7}, {"+9", 9}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {" 12", 12}};
  for (auto [text, value] : good) EXPECT_EQ(StrToInt(text), value) << text;
  for (const char* bad : {"", "-", "1a", "12 ", "2147483648", "-2147483649", "99999999999999999999", "3128x", "$10"}) {
    try {
      StrToInt(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("\"") + bad + "\" is an invalid integer");
      EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
  }
}

// Only a point separates decimals: a bare "." and a comma both fail.
TEST(StrToFloatTest, ParsesDecimalText) {
  EXPECT_DOUBLE_EQ(StrToFloat("1.25"), 1.25);
  EXPECT_DOUBLE_EQ(StrToFloat("-0.5"), -0.5);
  EXPECT_DOUBLE_EQ(StrToFloat("3"), 3.0);
  EXPECT_THROW(StrToFloat("."), EConvertError);
  EXPECT_THROW(StrToFloat("1,5"), EConvertError);
}

// Output is padded to whole groups of four and has no line breaks; all 256 byte values survive the
// round trip.
TEST(Base64Test, EncodesWithPaddingAndNoBreaks) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("[]"), "W10=");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string encoded = Base64Encode(all);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(Base64Decode(encoded), all);
}

TEST(Base64Test, DecodesLeniently) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Base64Decode(" Zm 9v "), "foo");
  EXPECT_EQ(Base64Decode("Zm8="), "fo");
  EXPECT_EQ(Base64Decode("Zg=="), "f");
  EXPECT_EQ(Base64Decode("Zm8"), "");      // a partial group without padding is dropped
  EXPECT_EQ(Base64Decode("Zm9vZm8"), "foo");
  EXPECT_EQ(Base64Decode("Zg==Zm9v"), "f");  // decoding ends at the first "="
  EXPECT_EQ(Base64Decode("!!"), "");
}

// ContainsText and SameText ignore case in ASCII only; LowerCase leaves the byte 0xC4 as it is.
TEST(TextCaseTest, FoldsAsciiOnly) {
  EXPECT_TRUE(ContainsText("TRELLUMOVI:http://x", "trellumovi:"));
  EXPECT_FALSE(ContainsText("trellumov:", "trellumovi:"));
  EXPECT_TRUE(SameText("Default", "DEFAULT"));
  EXPECT_EQ(LowerCase("\xC4" "Ab"), "\xC4" "ab");
}

// With all three unset the folder is "/tmp/"; TEMP wins over TMP, TMP over TMPDIR, and a trailing
// slash is added only when missing.
TEST(TempFolderTest, FollowsTempTmpTmpdir) {
  test::ScopedEnv temp("TEMP", std::nullopt), tmp("TMP", std::nullopt), tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(TempFolder(), "/tmp/");
  setenv("TMPDIR", "/var/x", 1);
  EXPECT_EQ(TempFolder(), "/var/x/");
  setenv("TMP", "/b/", 1);
  EXPECT_EQ(TempFolder(), "/b/");
  setenv("TEMP", "/a", 1);
  EXPECT_EQ(TempFolder(), "/a/");
}

// Checks only the 38-character braced form, upper case and that two calls differ.
TEST(GuidTest, UpperCaseInBraces) {
  std::string a = NewGuidText(), b = NewGuidText();
  ASSERT_EQ(a.size(), 38u);
  EXPECT_EQ(a.front(), '{');
  EXPECT_EQ(a.back(), '}');
  EXPECT_EQ(a, UpperCase(a));
  EXPECT_NE(a, b);
}

// Code 0 gives a generic sentence; other codes name the code and the system's text for it.
TEST(ErrorsTest, ClassNamesAndSystemMessages) {
  EXPECT_STREQ(Exception("x").ClassName(), "Exception");
  EXPECT_STREQ(EPrinter("x").ClassName(), "EPrinter");
  EXPECT_STREQ(EPdfException("x").ClassName(), "EPdfException");
  EXPECT_STREQ(EFCreateError("x").ClassName(), "EFCreateError");
  EXPECT_EQ(OSErrorMessage(0), "An operating system call failed.");
  EXPECT_EQ(OSErrorMessage(2), "System error, (OS Code 2):\nNo such file or directory");
  try {
    RaiseListIndexError(5);
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index (5) out of bounds");
  }
}

// The file name holds a quote, double quotes, $, backticks and ;|&, so the write lands at that
// exact path only if ShellQuote keeps the shell from expanding any of it.
TEST(ShellTest, QuotedArgumentsReachTheCommandWhole) {
  test::TempDir dir;
  std::string odd = dir.File("it's a \"queue\" $HOME `x` ;|&");
  CommandRunner& runner = SystemCommandRunner();
  EXPECT_EQ(runner.RunShell("printf %s " + ShellQuote("payload") + " > " + ShellQuote(odd)), 0);
  EXPECT_EQ(test::ReadFile(odd), "payload");
  EXPECT_NE(runner.RunShell("exit 3"), 0);
  EXPECT_EQ(runner.RunShell("exit 3"), 3 << 8);  // the raw wait status
}

// Output lines split at LF and at CR LF as SplitLines does; a program that cannot be started
// raises EProcess.
TEST(ProcessTest, ReadsOutputLinesAndRaisesWhenProgramIsMissing) {
  CommandRunner& runner = SystemCommandRunner();
  EXPECT_EQ(runner.RunProgram("printf", {"a\\nb c\\r\\nd"}), (Fields{"a", "b c", "d"}));
  // A long output must not stall the child on a full pipe.
  auto lines = runner.RunProgram("seq", {"1", "200000"});
  ASSERT_EQ(lines.size(), 200000u);
  EXPECT_EQ(lines.back(), "200000");
  EXPECT_THROW(runner.RunProgram("no-such-program-zorp", {}), EProcess);
}

}  // namespace
}  // namespace zorp
