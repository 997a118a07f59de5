// PDF documents written by hand for tests, where every object is known.
#pragma once

#include <string>
#include <vector>

namespace zorp::test {

// A PDF of the objects, numbered from 1 in order, with their cross-reference
// table; object 1 is the catalogue.
std::string PdfOfObjects(const std::vector<std::string>& objects);

// A PDF of the pages, each 200 points square, given by its content stream
// and resources dictionary (may be empty); `objects` are further objects,
// numbered from 3 + 2 x pages on, that the pages may refer to.
std::string HandWrittenPdf(const std::vector<std::pair<std::string, std::string>>& pages,
                           const std::vector<std::string>& objects = {});

// Three pages: a blue square, a form that draws the next form twice, depth
// forms deep (2^depth drawings, the engine's memory growing with each level
// beyond about 18), and a red square.
std::string DeepFormPdf(int depth);

// Pages the engine takes far too long to draw, each a few hundred bytes.
enum class SlowPage {
  // A tiling pattern whose cell fills itself with the same pattern. The cell
  // (200 points) is larger than what it fills (100), so the engine draws
  // every tile straight onto the page, nine tiles a level down to its depth
  // limit of 64: PDFium keeps a core busy for ever in a flat 20 MB, where
  // poppler and ghostscript draw it at once.
  PatternLoop,
  // A function shading whose colour comes from a PostScript calculator
  // function of 20,000 operations, run for every pixel: many minutes at
  // 600 dpi in every engine.
  CalculatorShading,
};
// Three pages as DeepFormPdf's, with the slow page in the middle.
std::string SlowPagePdf(SlowPage kind);

}  // namespace zorp::test
