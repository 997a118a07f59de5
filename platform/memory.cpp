#include "platform/memory.h"

#include <fstream>
#include <sstream>

namespace zorp {

std::optional<uint64_t> AvailableMemoryBytes(const std::string& meminfoPath) {
  std::ifstream report(meminfoPath);
  std::string line;
  while (std::getline(report, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    uint64_t amount = 0;
    std::string unit;
    if (!(fields >> amount)) return std::nullopt;
    fields >> unit;
    if (unit.empty()) return amount;
    if (unit == "kB") return amount * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zorp
