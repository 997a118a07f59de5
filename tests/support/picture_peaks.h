// The real peak memory of printing a picture file, beside what the memory
// check counts for it: the job runs in a child process through the real
// PostScript canvas (a scripted A4 printer at 300 dpi writing its document
// into a scratch folder), under a budget opened wide so that nothing is
// refused, and the child's peak resident set is taken beyond what it held
// just before the job (the peak is reset there through /proc/self/clear_refs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorp::test {

enum class PictureJob { Image, Tiff };  // PrintImageFile, or PrintTiffFile of a .ztif

struct TPicturePeak {
  uint64_t PeakBytes = 0;     // beyond the child's resident set before the job
  uint64_t CountedBytes = 0;  // what the check counted (for a .ztif: its largest page)
  bool Printed = false;       // no box, a document begun
  std::string Box;            // the first box's text, when one was shown
};

// Empty when the child died (killed, crashed) or could not report.
std::optional<TPicturePeak> MeasurePicturePeak(const std::string& path, PictureJob job, const std::string& scratch);

}  // namespace zorp::test
