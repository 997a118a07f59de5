/*
 * Assembles small PDF files as strings. PdfOfObjects numbers the given bodies from 1 and appends
 * the cross-reference table and trailer. HandWrittenPdf lays out the catalogue, the page tree and
 * two objects per page ahead of the caller's objects. DeepFormPdf and SlowPagePdf build those
 * further objects, with numbers starting after three pages.
 */
#include "support/pdf_documents.h"

#include <cstdio>

namespace zorp::test {

std::string PdfOfObjects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each offset is the byte position of the "N 0 obj" line, and the xref entries must match it
    // exactly.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Entry 0 is the free head of the list and is part of the count, so three objects give "0 4".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // Each entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, "n", and a
    // space plus newline as its end.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string HandWrittenPdf(const std::vector<std::pair<std::string, std::string>>& pages,
                           const std::vector<std::string>& objects) {
  std::vector<std::string> bodies{"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  // Page p is object 3 + 2p and its content stream is 4 + 2p. Two pages give kids "3 0 R 5 0 R ",
  // and further objects start at 7.
  for (size_t p = 0; p < pages.size(); ++p) kids += std::to_string(3 + 2 * p) + " 0 R ";
  bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (size_t p = 0; p < pages.size(); ++p) {
    const auto& [content, resources] = pages[p];
    bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(4 + 2 * p) +
                     " 0 R" + (resources.empty() ? "" : " /Resources " + resources) + " >>");
    bodies.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  bodies.insert(bodies.end(), objects.begin(), objects.end());
  return PdfOfObjects(bodies);
}

std::string DeepFormPdf(int depth) {
  // Three pages take objects 3 to 8, so form k is object 9 + k and refers to form 10 + k.
  const int first = 3 + 2 * 3;  // the first form's object number
  std::vector<std::string> forms;
  for (int k = 0; k < depth; ++k) {
    bool last = k == depth - 1;
    // With depth 3, the middle page draws form 9 once, 9 draws 10 twice, and each 10 draws 11
    // twice, so 11's square is filled four times.
    std::string content = last ? "0 0 1 rg 0 0 10 10 re f" : "/X Do /X Do";
    std::string resources = last ? "" : " /Resources << /XObject << /X " + std::to_string(first + k + 1) + " 0 R >> >>";
    forms.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 200 200]" + resources + " /Length " +
                    std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  return HandWrittenPdf({{"0 0 1 rg 20 20 160 160 re f", ""},
                         {"/X Do", "<< /XObject << /X " + std::to_string(first) + " 0 R >> >>"},
                         {"1 0 0 rg 20 20 160 160 re f", ""}},
                        forms);
}

std::string SlowPagePdf(SlowPage kind) {
  // As in DeepFormPdf, the three pages end at object 8, so the slow page's objects start at 9.
  const std::string first = std::to_string(3 + 2 * 3);  // the first further object's number
  std::pair<std::string, std::string> slow;
  std::vector<std::string> objects;
  if (kind == SlowPage::PatternLoop) {
    const std::string fill = "/Pattern cs /P0 scn 0 0 100 100 re f";
    slow = {fill, "<< /Pattern << /P0 " + first + " 0 R >> >>"};
    // The pattern's own resources name the pattern itself as P0, so each cell paints the same
    // pattern again.
    objects.push_back(
        "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 200 200] /XStep 50 /YStep 50"
        " /Resources << /Pattern << /P0 " +
        first + " 0 R >> >> /Length " + std::to_string(fill.size()) + " >>\nstream\n" + fill + "\nendstream");
  } else {
    // The calculator starts by adding its two inputs and halving the sum. It then repeats "0.9 mul
    // 0.05 add" 5000 times. "dup dup" leaves three outputs, matching the three pairs in /Range.
    std::string code = "{ add 0.5 mul";
    for (int i = 0; i < 5000; ++i) code += " 0.9 mul 0.05 add";
    code += " dup dup }";
    slow = {"/Sh0 sh", "<< /Shading << /Sh0 " + first + " 0 R >> >>"};
    objects.push_back(
        "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [200 0 0 200 0 0] /Function " +
        std::to_string(3 + 2 * 3 + 1) + " 0 R >>");
    objects.push_back("<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Length " +
                      std::to_string(code.size()) + " >>\nstream\n" + code + "\nendstream");
  }
  return HandWrittenPdf({{"0 0 1 rg 20 20 160 160 re f", ""}, slow, {"1 0 0 rg 20 20 160 160 re f", ""}}, objects);
}

}  // namespace zorp::test
