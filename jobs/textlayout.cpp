#include <algorithm>
#include <limits>

#include "jobs/textjob.h"
#include "platform/text.h"

namespace zorp {

TextLayoutMode TextLayoutModeOf(int32_t value) {
  switch (value) {
    case 1:
      return TextLayoutMode::Centred;
    case 2:
      return TextLayoutMode::Right;
    case 3:
      return TextLayoutMode::Justified;
    case 4:
      return TextLayoutMode::NoWrap;
    default:
      return TextLayoutMode::Left;
  }
}

bool IsIdentChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int32_t ParseHtmlColor(std::string_view text, int32_t defaultColor) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.empty()) return defaultColor;
  size_t run = 0;
  while (run < text.size() && IsIdentChar(static_cast<unsigned char>(text[run]))) ++run;
  text = text.substr(0, run);
  if (run != 3 && run != 6) return defaultColor;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return IsHexDigit(static_cast<unsigned char>(c)); }))
    return defaultColor;
  auto hex = [&text](size_t i) {
    const char c = text[i];
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  };
  int32_t r, g, b;
  if (run == 6) {
    r = hex(0) * 16 + hex(1);
    g = hex(2) * 16 + hex(3);
    b = hex(4) * 16 + hex(5);
  } else {
    r = hex(0) * 17;
    g = hex(1) * 17;
    b = hex(2) * 17;
  }
  return r + g * 256 + b * 65536;
}

namespace {

// Justification never inserts more blanks than this into one line, whatever
// the text width: a bound on memory for text areas that reach far beyond
// any paper (negative margins). A line that long is over a million pixels
// wide, beyond what the canvas can measure.
constexpr int64_t MaxJustifyBlanks = int64_t{1} << 20;

// A trimmed line as its runs of blanks, and the line that the widening steps
// make of it after a given number of insertions; no width is needed for
// that. A pass with a gap of g blanks finds, from the right, every run of g
// blanks that ends before the previous find and puts one blank before it:
// in a run of n times g blanks that is n blanks. So a run of b blanks holds
// g times b when the pass with gap g begins, each pass adds b blanks to
// every run, and within a pass the runs fill from the right to the left.
class WideningSteps {
 public:
  explicit WideningSteps(std::string trimmed) : FLine(std::move(trimmed)) {
    for (size_t i = 0; i < FLine.size();) {
      if (FLine[i] != ' ') {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < FLine.size() && FLine[i] == ' ') ++i;
      FRuns.push_back({start, i - start});
      FBlanks += i - start;
    }
  }

  bool CanWiden() const { return FBlanks > 0; }
  size_t Length() const { return FLine.size(); }

  std::string After(int64_t insertions) const {
    const int64_t blanks = static_cast<int64_t>(FBlanks);
    const int64_t passes = insertions / blanks;
    int64_t rest = insertions % blanks;
    std::vector<int64_t> lengths(FRuns.size());
    for (size_t i = FRuns.size(); i-- > 0;) {
      const int64_t length = static_cast<int64_t>(FRuns[i].Length);
      const int64_t extra = std::min(length, rest);
      rest -= extra;
      lengths[i] = length * (passes + 1) + extra;
    }
    std::string line;
    line.reserve(FLine.size() + static_cast<size_t>(insertions));
    size_t from = 0;
    for (size_t i = 0; i < FRuns.size(); ++i) {
      line.append(FLine, from, FRuns[i].Start - from);
      line.append(static_cast<size_t>(lengths[i]), ' ');
      from = FRuns[i].Start + FRuns[i].Length;
    }
    line.append(FLine, from, std::string::npos);
    return line;
  }

 private:
  struct Run {
    size_t Start, Length;
  };
  std::string FLine;
  std::vector<Run> FRuns;
  size_t FBlanks = 0;
};

BoundedTextWidthFunction Unbounded(const TextWidthFunction& textWidth) {
  return [&textWidth](const std::string& text, int64_t) { return textWidth(text); };
}

}  // namespace

std::string JustifyLine(std::string line, int64_t width, const TextWidthFunction& textWidth) {
  return JustifyLine(std::move(line), width, Unbounded(textWidth));
}

std::string JustifyLine(std::string line, int64_t width, const BoundedTextWidthFunction& textWidth) {
  constexpr int64_t Unlimited = std::numeric_limits<int64_t>::max();
  const int64_t blank = textWidth(" ", Unlimited);
  if (blank <= 0) return line;
  // A line of one word (of any length) has no gap: it is not copied to find that.
  auto isGap = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  const auto first = std::find_if_not(line.begin(), line.end(), isGap);
  const auto last = std::find_if_not(line.rbegin(), line.rend(), isGap).base();
  if (first >= last || std::find(first, last, ' ') == last) return line;
  const WideningSteps steps(Trim(line));
  if (!steps.CanWiden()) return line;
  // The line as built is measured first; once it is widened it is trimmed.
  const int64_t limit = width - blank;
  const int64_t builtWidth = textWidth(line, limit);
  if (builtWidth > limit) return line;

  // Widening stops at the first insertion count whose line is wider than
  // the limit. A blank more never makes a line narrower, so that count is
  // searched for instead of stepped to, from a guess that takes every blank
  // as wide as one alone. The cap guards against a font that measures
  // otherwise, and bounds the line.
  const int64_t cap = std::min(std::max<int64_t>(width, 0) / blank + 3, MaxJustifyBlanks);
  auto stops = [&](int64_t insertions) {
    return insertions >= cap || textWidth(steps.After(insertions), limit) > limit;
  };
  const int64_t trimmedWidth = builtWidth - static_cast<int64_t>(line.size() - steps.Length()) * blank;
  const int64_t guess = std::clamp<int64_t>((limit - trimmedWidth) / blank + 1, 1, cap);
  int64_t low = 0;     // no count up to low stops (none below one is tried)
  int64_t high = cap;  // high stops
  int64_t step = 1;
  if (stops(guess)) {
    high = guess;
    while (high - step > low) {
      if (!stops(high - step)) {
        low = high - step;
        break;
      }
      high -= step;
      step *= 2;
    }
  } else {
    low = guess;
    while (low + step < high) {
      if (stops(low + step)) {
        high = low + step;
        break;
      }
      low += step;
      step *= 2;
    }
  }
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    (stops(middle) ? high : low) = middle;
  }
  return steps.After(high);
}

std::vector<std::string> WrapTextLine(std::string_view line, int64_t width, TextLayoutMode mode,
                                      const TextWidthFunction& textWidth) {
  std::vector<std::string> wrapped;
  WrapTextLine(line, width, mode, Unbounded(textWidth),
               [&wrapped](std::string& text) { wrapped.push_back(std::move(text)); });
  return wrapped;
}

namespace {

// The width of lead, word and trail side by side as textWidth gives it up to
// limit. A long word is measured by ever longer beginnings until one is
// wider than limit: widths never shrink as a text grows, so then the whole
// is wider too, and the rest of the word is never shaped.
int64_t WordWidth(const BoundedTextWidthFunction& textWidth, std::string_view lead, std::string_view word,
                  std::string_view trail, int64_t limit, std::string& text) {
  constexpr size_t FirstTake = 4096;
  for (size_t take = FirstTake;; take *= 4) {
    size_t cut = std::min(take, word.size());
    // A beginning ends where a character begins.
    while (cut < word.size() && cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
    const bool whole = cut == word.size();
    text.resize(lead.size() + cut + (whole ? trail.size() : 0));
    lead.copy(text.data(), lead.size());
    word.copy(text.data() + lead.size(), cut);
    if (whole) trail.copy(text.data() + lead.size() + cut, trail.size());
    const int64_t measure = textWidth(text, limit);
    if (whole || measure > limit) return measure;
  }
}

}  // namespace

void WrapTextLine(std::string_view line, int64_t width, TextLayoutMode mode, const BoundedTextWidthFunction& textWidth,
                  const std::function<void(std::string& wrapped)>& emit) {
  LooseFieldReader words(line, ' ');
  std::string current;
  std::string measured;
  int64_t measure = 0;
  // The measure of a line that a word opened is taken only when another
  // word follows: a long last word is measured once, not twice. Beyond the
  // width it is only ever compared, so it is measured no further.
  bool opened = false;
  for (std::string_view word; words.Next(word);) {
    if (opened) measure = WordWidth(textWidth, {}, current, " ", width, measured);
    opened = false;
    const int64_t withBlank = WordWidth(textWidth, " ", word, {}, width - measure, measured);
    if (measure + withBlank > width) {
      if (mode == TextLayoutMode::Justified) current = JustifyLine(std::move(current), width, textWidth);
      emit(current);
      current.assign(word);
      opened = true;
    } else {
      current.append(" ").append(word);
      measure += withBlank;
    }
  }
  measured = std::string();
  emit(current);
}

}  // namespace zorp
