/*
 * Renders a PostScript file with ghostscript into one binary PPM per page in a temporary folder,
 * then reads those files back in page order as RGB rasters. ReadPpm is the parser for those files,
 * and any file it cannot read becomes an empty raster.
 */
#include "support/postscript.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace zorp::test {

TRaster ReadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  if (!(in >> magic) || magic != "P6") return {};
  // Skips whitespace and any '#' comment lines before each header number, as PPM allows comments
  // between the fields.
  auto next = [&](int& value) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    return static_cast<bool>(in >> value);
  };
  if (!next(width) || !next(height) || !next(maxval) || maxval != 255) return {};
  // Consumes the single whitespace byte that ends the header; without it every pixel would be read
  // one byte early.
  in.get();
  TRaster raster;
  raster.Width = width;
  raster.Height = height;
  raster.Rgb.resize(static_cast<size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(raster.Rgb.data()), static_cast<std::streamsize>(raster.Rgb.size()));
  // A file with fewer pixel bytes than width x height x 3 gives an empty raster, never a partial
  // one.
  if (in.gcount() != static_cast<std::streamsize>(raster.Rgb.size())) return {};
  return raster;
}

std::vector<TRaster> RenderPostScript(const std::string& path, int dpi) {
  TempDir out;
  RunResult run = RunWithTimeout({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw",
                                  "-r" + std::to_string(dpi), "-sOutputFile=" + out.Path() + "/page-%03d.ppm", path},
                                 {}, std::chrono::seconds(120));
  if (run.ExitCode != 0) {
    throw std::runtime_error("ghostscript failed (" + std::to_string(run.ExitCode) + "): " + run.Stdout + run.Stderr);
  }
  std::vector<TRaster> pages;
  // Pages are numbered from 1 (page-001.ppm, page-002.ppm, ...), and the loop stops at the first
  // missing number.
  for (int page = 1;; ++page) {
    char name[32];
    std::snprintf(name, sizeof name, "/page-%03d.ppm", page);
    if (!FileExists(out.Path() + name)) break;
    // A page that fails to parse is still pushed, as an empty raster, so an index into pages still
    // matches its page number.
    pages.push_back(ReadPpm(out.Path() + name));
  }
  return pages;
}

}  // namespace zorp::test
