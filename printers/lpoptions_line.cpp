#include "printers/lpoptions_line.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zorp {

namespace {

// The tool formats the line in a buffer of 10240 bytes: a longer line is not
// its output. Reading from the end costs up to the square of the number of
// quotes: about 30 ms for a line of nothing else this long.
constexpr size_t MaxLineFromTheEnd = 10240;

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
  size_t Start = 0;  // of the name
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

  // The entries the text before r holds at most when e is its last one
  // (the name before upper, when there is one); 0 when e cannot be last.
  uint32_t CountWith(const TEntry& e, std::optional<std::string_view> upper) {
    std::string_view name = FText.substr(e.Start, e.NameEnd - e.Start);
    if (name.empty() || (upper && CompareNames(name, *upper) >= 0)) return 0;
    if (e.Start == 0) return 1;
    if (FText[e.Start - 1] != ' ') return 0;
    uint32_t before = Best(e.Start - 1).Count;
    return before == 0 ? 0 : before + 1;
  }

  struct TChoice {
    uint32_t Count = 0;  // entries in the text before r; 0: it does not read
    TEntry Last;
  };

  // How the text before r reads with the most entries, names ascending and
  // the last one before the name after r. Of the readings, the one with the
  // most entries wins: a quoted value that swallows what reads as
  // attributes of their own loses against the reading that keeps them.
  // On a tie, a quoted value with the nearer opening quote comes first.
  TChoice Choose(size_t r) {
    TChoice best;
    if (r == 0) return best;  // a blank at the start: an empty item
    std::optional<std::string_view> upper;
    if (r < FText.size()) upper = NameAt(r + 1);
    if (upper && upper->empty()) return best;
    auto consider = [&](const TEntry& e) {
      if (uint32_t count = CountWith(e, upper); count > best.Count) best = {count, e};
    };
    if (r >= 2 && FText[r - 1] == '\'') {
      for (auto it = std::lower_bound(FOpenings.begin(), FOpenings.end(), r - 1); it != FOpenings.begin();) {
        const size_t open = *--it;  // the quote after "="
        std::string_view value = FText.substr(open + 1, r - 2 - open);
        // The tool quotes only a value with a blank or a tab.
        if (value.find_first_of(" \t") == std::string_view::npos) continue;
        TEntry e{open - 1, open - 1, true, open + 1, r - 1};
        while (e.Start > 0 && IsNameChar(FText[e.Start - 1])) --e.Start;
        consider(e);
      }
    }
    if (std::optional<TEntry> word = UnquotedEntry(r)) consider(*word);
    return best;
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

  // Choose(r) for the blank at r, kept: it depends on r alone.
  const TChoice& Best(size_t r) {
    if (!FKnown[r]) {
      FBest[r] = Choose(r);
      FKnown[r] = 1;
    }
    return FBest[r];
  }

  std::optional<std::vector<TEntry>> FromTheEnd() {
    for (size_t i = 1; i < FText.size(); ++i)
      if (FText[i] == '\'' && FText[i - 1] == '=') FOpenings.push_back(i);
    FBest.assign(FText.size(), TChoice{});
    FKnown.assign(FText.size(), 0);
    // Best() recurses towards the start; answering the blanks in order
    // first keeps that recursion one level deep.
    for (size_t r = 0; r < FText.size(); ++r)
      if (FText[r] == ' ') Best(r);
    std::vector<TEntry> entries;
    TChoice choice = Choose(FText.size());
    if (choice.Count == 0) return std::nullopt;
    for (;;) {
      entries.push_back(choice.Last);
      if (choice.Last.Start == 0) break;
      choice = Best(choice.Last.Start - 1);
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
        while (close < FText.size() &&
               !(FText[close] == '\'' && (close + 1 == FText.size() || FText[close + 1] == ' ')))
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
  std::vector<TChoice> FBest;     // by blank, once FKnown
  std::vector<uint8_t> FKnown;
};

}  // namespace

std::vector<std::string> SplitLpoptionsAttributes(std::string_view line) {
  if (line.empty()) return {};
  return TAttributeLine(line).Split();
}

}  // namespace zorp
