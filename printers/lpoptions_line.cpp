#include "printers/lpoptions_line.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zorp {

namespace {

// The tool formats the line in a buffer of 10240 bytes. A longer line is not
// its output, and the cost of reading from the end (quadratic in the number
// of quotes at worst) stays small below this.
constexpr size_t MaxLineFromTheEnd = 16384;

bool IsNameChar(char c) { return static_cast<unsigned char>(c) > ' ' && c != '=' && c != '\'' && c != '"'; }

// strcasecmp over ASCII, as CUPS orders option names.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return x - y;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

struct TEntry {
  size_t Start = 0;   // of the name
  size_t NameEnd = 0;
  bool Quoted = false;
  size_t ValueStart = 0;
  size_t ValueEnd = 0;
};

class TAttributeLine {
 public:
  explicit TAttributeLine(std::string_view text) : FText(text) {}

  std::vector<std::string> Split() {
    if (FText.size() <= MaxLineFromTheEnd) {
      if (std::optional<std::vector<TEntry>> entries = FromTheEnd()) return Texts(*entries);
    }
    return Texts(FromTheStart());
  }

 private:
  std::vector<std::string> Texts(const std::vector<TEntry>& entries) const {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const TEntry& e : entries) {
      std::string text(FText.substr(e.Start, e.NameEnd - e.Start));
      if (e.ValueStart > e.NameEnd) text += "=" + std::string(FText.substr(e.ValueStart, e.ValueEnd - e.ValueStart));
      texts.push_back(std::move(text));
    }
    return texts;
  }

  // The name that starts at p (up to "=", a blank or the end); empty when
  // something else ends it.
  std::string_view NameAt(size_t p) const {
    size_t e = p;
    while (e < FText.size() && IsNameChar(FText[e])) ++e;
    if (e < FText.size() && FText[e] != '=' && FText[e] != ' ') return {};
    return FText.substr(p, e - p);
  }

  // Whether the entry can end the text before r: its name comes before
  // upper (none: anything) and the text before it reads on.
  bool Fits(const TEntry& e, std::optional<std::string_view> upper) {
    std::string_view name = FText.substr(e.Start, e.NameEnd - e.Start);
    if (name.empty() || (upper && CompareNames(name, *upper) >= 0)) return false;
    return e.Start == 0 || (FText[e.Start - 1] == ' ' && Reads(e.Start - 1));
  }

  // The entry that ends the text before r, as the tool would have printed
  // it: a quoted value with its nearest opening quote, else the word after
  // the last blank. (Taking the farther opening first would let a value
  // swallow the attributes up to the next value that ends in a quote; taking
  // the word first would let a quoted value that ends in "name=" pose as
  // that attribute.)
  std::optional<TEntry> LastEntry(size_t r) {
    if (r == 0) return std::nullopt;  // a blank at the start: an empty item
    std::optional<std::string_view> upper;
    if (r < FText.size()) upper = NameAt(r + 1);
    if (upper && upper->empty()) return std::nullopt;
    if (r >= 2 && FText[r - 1] == '\'') {
      for (auto it = std::lower_bound(FOpenings.begin(), FOpenings.end(), r - 1); it != FOpenings.begin();) {
        const size_t open = *--it;  // the quote after "="
        std::string_view value = FText.substr(open + 1, r - 2 - open);
        // The tool quotes only a value with a blank or a tab.
        if (value.find_first_of(" \t") == std::string_view::npos) continue;
        TEntry e{open - 1, open - 1, true, open + 1, r - 1};
        while (e.Start > 0 && IsNameChar(FText[e.Start - 1])) --e.Start;
        if (Fits(e, upper)) return e;
      }
    }
    if (std::optional<TEntry> word = UnquotedEntry(r); word && Fits(*word, upper)) return word;
    return std::nullopt;
  }

  // The word before r as `name` or `name=value`, if it is one.
  std::optional<TEntry> UnquotedEntry(size_t r) const {
    const size_t blank = FText.rfind(' ', r - 1);
    TEntry e;
    e.Start = blank == std::string_view::npos ? 0 : blank + 1;
    if (e.Start >= r) return std::nullopt;
    const std::string_view word = FText.substr(e.Start, r - e.Start);
    const size_t eq = word.find('=');
    e.NameEnd = e.Start + std::min(eq, word.size());
    for (size_t i = e.Start; i < e.NameEnd; ++i)
      if (!IsNameChar(FText[i])) return std::nullopt;
    if (eq != std::string_view::npos) {
      // An unquoted value has no tab either.
      if (word.find('\t') != std::string_view::npos) return std::nullopt;
      e.ValueStart = e.NameEnd + 1;
      e.ValueEnd = r;
    }
    return e;
  }

  // Whether the text before the blank at r reads as entries in ascending
  // order whose last name comes before the one after r. Each answer is kept:
  // it depends on r alone.
  bool Reads(size_t r) {
    if (FReads[r] == 0) FReads[r] = LastEntry(r) ? 1 : 2;
    return FReads[r] == 1;
  }

  std::optional<std::vector<TEntry>> FromTheEnd() {
    for (size_t i = 1; i < FText.size(); ++i)
      if (FText[i] == '\'' && FText[i - 1] == '=') FOpenings.push_back(i);
    FReads.assign(FText.size() + 1, 0);
    // Reads() recurses towards the start; answering the blanks in order
    // first keeps that recursion one level deep.
    for (size_t r = 0; r < FText.size(); ++r)
      if (FText[r] == ' ') Reads(r);
    std::vector<TEntry> entries;
    for (size_t r = FText.size();;) {
      std::optional<TEntry> e = LastEntry(r);
      if (!e) return std::nullopt;
      entries.push_back(*e);
      if (e->Start == 0) break;
      r = e->Start - 1;
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
  }

  // Strictly by blanks; a quoted value runs to the first "'" that a blank or
  // the end follows.
  std::vector<TEntry> FromTheStart() const {
    std::vector<TEntry> entries;
    for (size_t pos = 0;;) {
      TEntry e;
      e.Start = pos;
      size_t end = std::min(FText.find(' ', pos), FText.size());
      std::string_view name = NameAt(pos);
      const size_t eq = pos + name.size();
      if (!name.empty() && eq + 1 < FText.size() && FText[eq] == '=' && FText[eq + 1] == '\'') {
        size_t close = eq + 2;
        while (close < FText.size() && !(FText[close] == '\'' && (close + 1 == FText.size() || FText[close + 1] == ' ')))
          ++close;
        e = {pos, eq, true, eq + 2, close};
        end = std::min(close + 1, FText.size());
      } else {
        e.NameEnd = e.ValueStart = e.ValueEnd = end;  // the whole item as its name
      }
      entries.push_back(e);
      if (end >= FText.size()) break;
      pos = end + 1;
      if (pos == FText.size()) {  // a blank at the end adds an empty item
        entries.push_back(TEntry{pos, pos, false, pos, pos});
        break;
      }
    }
    return entries;
  }

  std::string_view FText;
  std::vector<size_t> FOpenings;  // each "'" that follows a "="
  std::vector<uint8_t> FReads;    // by blank: 0 not yet known, 1 reads, 2 does not
};

}  // namespace

std::vector<std::string> SplitLpoptionsAttributes(std::string_view line) {
  if (line.empty()) return {};
  return TAttributeLine(line).Split();
}

}  // namespace zorp
