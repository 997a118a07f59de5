// The PDF render process: the engine runs here, apart from the program, so
// that a page needing more memory than it is allowed ends this process and
// not the program. It serves one document for one TPdfRenderer (pdfrenderer.h)
// over the socket it was given, reading the document's bytes from the
// program block by block and rendering pages into memory the program shares
// with it.
#pragma once

#include <cstdint>
#include <string>

namespace zorp {

// Runs the process until the program closes its end of the socket; returns
// the exit code. The process may take memoryLimit bytes (0: no limit): its
// heap what the page bitmap and its code leave of them;
// sanitizer builds run without the limit, which they cannot live under, and
// say so in their first message. The engine is loaded from engineFolder.
int RunPdfRenderWorker(int socket, uint64_t memoryLimit, const std::string& engineFolder);

}  // namespace zorp
