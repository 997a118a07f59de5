// The benchmark documents (10-page text and photo PDFs, a 2-page photo PDF,
// an A0 page and a 20000 x 20000 black-and-white picture), made on first use
// by the fixture script next to the benchmark binaries, or taken from
// $ZORP_BENCH_DIR.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace zorp::bench {

inline std::string DocumentFolder() {
  if (const char* folder = std::getenv("ZORP_BENCH_DIR")) return folder;
  std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path() / "docs";
  if (!std::filesystem::exists(folder + "/bits20000.png")) {  // the last one made
    std::string maker = ZORP_SOURCE_DIR "/tests/fixtures/make_fixtures.py";
    std::string command = "python3 " + ShellQuote(maker) + " --bench " + ShellQuote(folder);
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not make the documents: %s\n", command.c_str());
  }
  return folder;
}

}  // namespace zorp::bench
