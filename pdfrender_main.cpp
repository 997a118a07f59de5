// The PDF render process (pdf/pdfrender_worker.h): started by the program as
//   zorp6-pdfrender SOCKET MEMORY_LIMIT ENGINE_FOLDER
#include <cstdlib>
#include <string>

#include "pdf/pdfrender_worker.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  return zorp::RunPdfRenderWorker(std::atoi(argv[1]), std::strtoull(argv[2], nullptr, 10), argv[3]);
}
