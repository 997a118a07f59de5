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

// A folder of the benchmark's own under $TMPDIR (or /tmp) for documents it
// makes itself; kept between runs so that they are made once.
inline std::string ScratchFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}

// Runs a shell command that makes a document; a benchmark without its
// document has nothing to measure, so a failure ends it.
inline void RunOrExit(const std::string& commandLine) {
  if (std::system(commandLine.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", commandLine.c_str());
    std::exit(1);
  }
}

}  // namespace zorp::bench
