// The printers that draw job files on the global Printer, by kind. Each is
// handed the stored file's full path and its copies, prints on the printer
// selected when it is called, reports its own failures (message box, closing
// the main form) and returns normally after them, so that the next file of
// a group still prints; exceptions it lets through end the request.
#pragma once

#include <cstdint>
#include <string>

namespace zorp {

struct JobContext;

// ".ztxt": text with its own layout settings line.
void PrintTextFile(JobContext& context, const std::string& path, int32_t copies);
// ".zpdf": a PDF document with its option trailer, rendered page by page.
void PrintPdfFile(JobContext& context, const std::string& path, int32_t copies);
// ".ztif": a multi-page TIFF with its option trailer.
void PrintTiffFile(JobContext& context, const std::string& path, int32_t copies);
// Any other file the image library can read, as one picture.
void PrintImageFile(JobContext& context, const std::string& path, int32_t copies);
// True when the image library can read the file.
bool IsImageFile(const std::string& path);

}  // namespace zorp
