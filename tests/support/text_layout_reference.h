// The justified layout stepped one blank at a time, measuring the whole line
// at every step: slow (quadratic in the line's width) but a plain reading of
// the widening rule. Tests and the fuzz target hold the fast layout to it.
// Header only, so that the fuzz target can use it without the test support.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "jobs/textjob.h"
#include "platform/text.h"

namespace zorp::test {

inline std::string SteppedJustifyLine(std::string line, int64_t width, const TextWidthFunction& textWidth) {
  const int64_t blank = textWidth(" ");
  if (blank <= 0 || Trim(line).find(' ') == std::string::npos) return line;
  // The same bound as the fast layout: a font whose blanks do not widen the
  // line stops after as many blanks as would fill the width, at most 2^20.
  const int64_t maxInsertions = std::min<int64_t>(std::max<int64_t>(width, 0) / blank + 2, (int64_t{1} << 20) - 1);
  int64_t insertions = 0;
  std::string gap = " ";
  size_t p = line.size();  // 1-based
  while (textWidth(line) <= width - blank && insertions <= maxInsertions) {
    line = Trim(line);
    if (gap.size() > line.size()) break;
    // The last run of gap that ends at or before position p - 1.
    size_t found = 0;
    if (p > gap.size()) {
      const size_t at = line.rfind(gap, p - gap.size() - 1);
      if (at != std::string::npos) found = at + 1;
    }
    p = found;
    if (p <= 1) {
      p = line.size();
      gap += ' ';
    } else {
      line.insert(p - 1, 1, ' ');
      ++insertions;
    }
  }
  return line;
}

inline std::vector<std::string> SteppedWrapTextLine(const std::string& line, int64_t width, TextLayoutMode mode,
                                                    const TextWidthFunction& textWidth) {
  std::vector<std::string> wrapped;
  std::string current;
  int64_t measure = 0;
  for (const std::string& word : SplitDelimited(line, ' ', Delimiting::Loose)) {
    const int64_t withBlank = textWidth(" " + word);
    if (measure + withBlank > width) {
      wrapped.push_back(mode == TextLayoutMode::Justified ? SteppedJustifyLine(current, width, textWidth) : current);
      current = word;
      measure = textWidth(word + " ");
    } else {
      current += ' ' + word;
      measure += withBlank;
    }
  }
  wrapped.push_back(current);
  return wrapped;
}

}  // namespace zorp::test
