// TCairoPsCanvas: the PostScript document of a printer. The document frame
// (DSC comments, pages, paper sizes) is ours; bitmaps go through our image
// writer (ps_image.h), text through pango and cairo as embedded EPS.
#include <cairo-ps.h>
#include <cairo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/ps_image.h"
#include "printers/text_render.h"

namespace zorp {

namespace {

constexpr size_t OutputBufferSize = 1 << 20;
// How much nicer than the caller the writer thread runs.
constexpr int WriterNiceness = 10;

// The procedures every document defines before its first page.
//   zorp_set_page_size  (w h --) asks the device for a sheet of that size,
//     unless it has one already (5 points of tolerance, as the language
//     allows): asking again would break duplex on many printers.
//   zorp_begin_eps / zorp_end_eps  bracket an embedded EPS page: its own
//     state, showpage made harmless, stacks cleaned up behind it.
constexpr const char* Prolog =
    "%%BeginProlog\n"
    "/zorp_set_page_size {\n"
    "  /setpagedevice where {\n"
    "    pop currentpagedevice /PageSize known {\n"
    "      2 copy currentpagedevice /PageSize get aload pop\n"
    "      3 -1 roll sub abs 5 gt 3 1 roll sub abs 5 gt or\n"
    "    } { true } ifelse\n"
    "    { 2 array astore << /PageSize 3 -1 roll /ImagingBBox null >> setpagedevice } { pop pop } ifelse\n"
    "  } { pop pop } ifelse\n"
    "} bind def\n"
    "/zorp_begin_eps {\n"
    "  /zorp_eps_state save def\n"
    "  /zorp_eps_dicts countdictstack def\n"
    "  /zorp_eps_operands count 1 sub def\n"
    "  userdict begin /showpage { } def\n"
    "  0 setgray 0 setlinecap 1 setlinewidth 0 setlinejoin 10 setmiterlimit [ ] 0 setdash newpath\n"
    "  false setstrokeadjust false setoverprint\n"
    "} bind def\n"
    "/zorp_end_eps {\n"
    "  count zorp_eps_operands sub { pop } repeat\n"
    "  countdictstack zorp_eps_dicts sub { end } repeat\n"
    "  zorp_eps_state restore\n"
    "} bind def\n"
    "%%EndProlog\n"
    "%%BeginSetup\n"
    "%%EndSetup\n";

// The document file, for a canvas without an output of the printer's.
class FileOutput final : public TDocumentOutput {
 public:
  explicit FileOutput(const std::string& path) : FFile(path, FileMode::Create) {}
  void Write(std::string&& bytes) override { FFile.Write(bytes.data(), bytes.size()); }

 private:
  TFileStream FFile;
};

// Buffered writing into the document's output, in pieces of about a
// megabyte.
class BufferedOutput final : public psimage::Sink {
 public:
  explicit BufferedOutput(TDocumentOutput& target) : FTarget(target) { FBuffer.reserve(OutputBufferSize); }
  void Write(std::string_view bytes) override {
    if (FBuffer.size() + bytes.size() > OutputBufferSize) {
      Flush();
      if (bytes.size() >= OutputBufferSize) {
        FTarget.Write(std::string(bytes));
        return;
      }
    }
    FBuffer.append(bytes);
  }
  void RequireAccepted() override { FTarget.RequireAccepted(); }
  void Flush() {
    if (FBuffer.empty()) return;
    FTarget.Write(std::move(FBuffer));
    FBuffer = std::string();
    FBuffer.reserve(OutputBufferSize);
  }

 private:
  TDocumentOutput& FTarget;
  std::string FBuffer;
};

// The document file as the canvas writes it: straight through while no
// bitmap is queued, else through a writer thread that takes text and shared
// bitmaps in the order they came. At most one bitmap waits or is being
// written at a time (QueueImage waits for the one before), which bounds the
// memory to the caller's two buffers and lets the caller render the next
// bitmap while the writer's workers compress this one.
// A failure to write is raised once, by the call that finds it (for a
// queued bitmap a later call); from then on the document writes nothing
// more, so that it can still be ended.
class DocumentWriter {
 public:
  explicit DocumentWriter(TDocumentOutput& target) : FOut(target) {}
  ~DocumentWriter() { Stop(); }
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  void Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(FLock);
    RaiseFailure();
    if (FFailure) return;
    if (!FThread.joinable()) {
      Guarded([&] { FOut.Write(text); });
      return;
    }
    if (FTasks.empty() || FTasks.back().Image) FTasks.emplace_back();
    FTasks.back().Text.append(text);
    FChanged.notify_all();
  }

  void QueueImage(std::shared_ptr<const TBitmap> bitmap) {
    std::unique_lock<std::mutex> lock(FLock);
    if (!FThread.joinable()) FThread = std::jthread([this] { Run(); });
    FChanged.wait(lock, [&] { return FImages == 0 || FFailure; });
    RaiseFailure();
    if (FFailure) return;
    ++FImages;
    FTasks.emplace_back().Image = std::move(bitmap);
    FChanged.notify_all();
  }

  // Lets body write to the file on the calling thread, after everything
  // queued.
  template <class Body>
  void WriteInPlace(Body body) {
    std::unique_lock<std::mutex> lock(FLock);
    WaitUntilIdle(lock);
    if (FFailure) return;
    Guarded([&] { body(FOut); });
  }

  // Everything written and in the file; the writer thread ended.
  void Finish() {
    {
      std::unique_lock<std::mutex> lock(FLock);
      WaitUntilIdle(lock);
    }
    Stop();
    if (!FFailure) Guarded([&] { FOut.Flush(); });
  }

 private:
  struct Task {
    std::string Text;
    std::shared_ptr<const TBitmap> Image;
  };

  void Run() {
    // The caller renders the next bitmap meanwhile, the longer of the two
    // paths: the writer and the workers it starts (which inherit its
    // priority) fill the cores the render leaves rather than take its own.
    // Best effort: a thread may always lower its own priority.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(19, nice + WriterNiceness));
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
      FChanged.wait(lock, [&] { return !FTasks.empty() || FStop; });
      if (FStop) return;
      Task task = std::move(FTasks.front());
      FTasks.pop_front();
      FBusy = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        if (task.Image) {
          psimage::WriteImage(*task.Image, FOut);
        } else {
          FOut.Write(task.Text);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      bool image = task.Image != nullptr;
      task.Image.reset();  // the caller may reuse the buffer from here on
      lock.lock();
      FBusy = false;
      if (image) --FImages;
      if (failure && !FFailure) {
        FFailure = failure;
        FTasks.clear();
        FImages = 0;
      }
      FChanged.notify_all();
    }
  }

  // With the lock held; raises the writer thread's failure if nobody has yet.
  void RaiseFailure() {
    if (FFailure && !FReported) {
      FReported = true;
      std::rethrow_exception(FFailure);
    }
  }

  void WaitUntilIdle(std::unique_lock<std::mutex>& lock) {
    FChanged.wait(lock, [&] { return (FTasks.empty() && !FBusy) || FFailure; });
    RaiseFailure();
  }

  // Writes on the calling thread (the writer thread idle or not started).
  template <class Body>
  void Guarded(Body body) {
    try {
      body();
    } catch (...) {
      FFailure = std::current_exception();
      FReported = true;
      throw;
    }
  }

  void Stop() {
    if (!FThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
      FChanged.notify_all();
    }
    FThread.join();
    FTasks.clear();
  }

  BufferedOutput FOut;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<Task> FTasks;
  int FImages = 0;  // queued or being written
  bool FBusy = false;
  bool FStop = false;
  std::exception_ptr FFailure;
  bool FReported = false;
  std::jthread FThread;  // last: stopped before the rest goes
};

std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value + 0.0);  // no "-0"
  return text;
}

// A DSC text line: a PostScript string, 7-bit clean.
std::string DscText(std::string_view text) {
  std::string out = "(";
  for (unsigned char c : text) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c > 126) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + ")";
}

// The affine map from device pixels of the canvas to the default user space
// of the page (points, origin at the sheet's lower left):
//   X = A * x + C * y + E,  Y = B * x + D * y + F
struct Affine {
  double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;
};

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct TCairoPsCanvas::Document {
  std::unique_ptr<FileOutput> File;  // when the printer gives no output
  std::unique_ptr<DocumentWriter> Out;
  int32_t Pages = 0;
  bool PageOpen = false;     // between BeginPage and EndPage
  bool PageStarted = false;  // its paper fixed and its header written
  Affine Map;
  int32_t MediaWidth = 0;  // points, the sheet upright
  int32_t MediaHeight = 0;
  int32_t MaxWidth = 0;
  int32_t MaxHeight = 0;
  // Text drawn since the last bitmap of the page, waiting as an EPS page.
  std::string Segment;
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> SegmentSurface;
  std::unique_ptr<cairo_t, CairoDestroy> SegmentContext;
};

TCairoPsCanvas::TCairoPsCanvas(TPrinter* printer) : TFilePrinterCanvas(printer) {}

TCairoPsCanvas::~TCairoPsCanvas() = default;

int32_t TCairoPsCanvas::PageCount() const { return FDoc ? FDoc->Pages : 0; }

void TCairoPsCanvas::BeginDoc() { FDoc = std::make_unique<Document>(); }

void TCairoPsCanvas::NewPage() {
  EndPage();
  BeginPage();
}

void TCairoPsCanvas::BeginPage() {
  if (!FDoc) FDoc = std::make_unique<Document>();
  if (FDoc->PageOpen) EndPage();
  Document& doc = *FDoc;
  if (!doc.Out) {
    TDocumentOutput* output = Output;
    if (!output) {
      if (OutputFileName.empty()) throw Exception("The PostScript canvas has no output file.");
      doc.File = std::make_unique<FileOutput>(OutputFileName);
      output = doc.File.get();
    }
    doc.Out = std::make_unique<DocumentWriter>(*output);
    std::string header = "%!PS-Adobe-3.0\n%%Creator: zorp6\n";
    if (Printer() && !Printer()->Title.empty()) header += "%%Title: " + DscText(Printer()->Title) + "\n";
    header +=
        "%%Pages: (atend)\n%%BoundingBox: (atend)\n%%DocumentData: Clean7Bit\n%%LanguageLevel: 3\n"
        "%%EndComments\n";
    doc.Out->Write(header);
    doc.Out->Write(Prolog);
  }
  doc.PageOpen = true;
  doc.PageStarted = false;
}

// The page takes the paper and orientation that the printer has when the
// first thing is drawn on it (or when it ends empty): job printers set the
// orientation of a page after the document, and so its first page, began.
void TCairoPsCanvas::StartPage() {
  Document& doc = *FDoc;
  TPaperRect paper;
  if (Printer()) {
    paper = Printer()->PaperSize().PaperRect();
  } else {
    paper.PhysicalRect = paper.WorkRect = TRect{0, 0, PageWidth(), PageHeight()};
  }
  PrinterOrientation orientation = Orientation();
  bool turned = orientation == PrinterOrientation::Landscape || orientation == PrinterOrientation::ReverseLandscape;
  // Points per pixel along the page's own axes; a turned page's x axis runs
  // along the height of the sheet.
  double sx = 72.0 / (turned ? YDPI() : XDPI());
  double sy = 72.0 / (turned ? XDPI() : YDPI());
  double pageWidth = paper.PhysicalRect.Width() * sx;
  double pageHeight = paper.PhysicalRect.Height() * sy;
  // Papers come in whole points; the pixel sizes are rounded from them.
  doc.MediaWidth = static_cast<int32_t>(RoundHalfEven(turned ? pageHeight : pageWidth));
  doc.MediaHeight = static_cast<int32_t>(RoundHalfEven(turned ? pageWidth : pageHeight));
  double w = doc.MediaWidth, h = doc.MediaHeight;
  double left = paper.WorkRect.Left * sx, top = paper.WorkRect.Top * sy;
  switch (orientation) {
    case PrinterOrientation::Landscape:  // a quarter turn anticlockwise on the sheet
      doc.Map = {0, sx, sy, 0, top, left};
      break;
    case PrinterOrientation::ReverseLandscape:  // a quarter turn clockwise
      doc.Map = {0, -sx, -sy, 0, w - top, h - left};
      break;
    case PrinterOrientation::ReversePortrait:  // upside down
      doc.Map = {-sx, 0, 0, sy, w - left, top};
      break;
    default:
      doc.Map = {sx, 0, 0, -sy, left, h - top};
      break;
  }
  doc.MaxWidth = std::max(doc.MaxWidth, doc.MediaWidth);
  doc.MaxHeight = std::max(doc.MaxHeight, doc.MediaHeight);
  ++doc.Pages;
  std::string number = std::to_string(doc.Pages);
  std::string size = std::to_string(doc.MediaWidth) + " " + std::to_string(doc.MediaHeight);
  doc.Out->Write("%%Page: " + number + " " + number + "\n%%PageBoundingBox: 0 0 " + size + "\n%%BeginPageSetup\n" +
                 size + " zorp_set_page_size\n/zorp_page save def\n%%EndPageSetup\n");
  doc.PageStarted = true;
}

void TCairoPsCanvas::EndPage() {
  // An aborted document is dropped as it is: nothing more is written.
  if (Printer() && Printer()->Aborting()) FDoc.reset();
  if (!FDoc || !FDoc->PageOpen) return;
  if (!FDoc->PageStarted) StartPage();
  FlushText();
  FDoc->Out->Write("zorp_page restore\nshowpage\n%%PageTrailer\n");
  FDoc->PageOpen = false;
}

void TCairoPsCanvas::EndDoc() {
  if (!FDoc) return;
  EndPage();
  Document& doc = *FDoc;
  if (!doc.Out) return;
  doc.Out->Write("%%Trailer\n%%Pages: " + std::to_string(doc.Pages) + "\n%%BoundingBox: 0 0 " +
                 std::to_string(doc.MaxWidth) + " " + std::to_string(doc.MaxHeight) + "\n%%EOF\n");
  // The writer goes also when it failed: the document is over either way.
  std::unique_ptr<DocumentWriter> out = std::move(doc.Out);
  out->Finish();
  doc.File.reset();
}

void TCairoPsCanvas::EnsurePage() {
  if (!FDoc || !FDoc->PageOpen) BeginPage();
  if (!FDoc->PageStarted) StartPage();
}

void TCairoPsCanvas::DoTextOut(int32_t x, int32_t y, const std::string& text) {
  EnsurePage();
  Document& doc = *FDoc;
  if (!doc.SegmentContext) {
    doc.Segment.clear();
    doc.SegmentSurface.reset(
        cairo_ps_surface_create_for_stream(AppendToString, &doc.Segment, doc.MediaWidth, doc.MediaHeight));
    cairo_ps_surface_set_eps(doc.SegmentSurface.get(), 1);
    doc.SegmentContext.reset(cairo_create(doc.SegmentSurface.get()));
    // cairo's device space runs downwards from the sheet's top edge.
    const Affine& m = doc.Map;
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, m.A, -m.B, m.C, -m.D, m.E, doc.MediaHeight - m.F);
    cairo_set_matrix(doc.SegmentContext.get(), &matrix);
  }
  textrender::ShowText(doc.SegmentContext.get(), x, y, Font, text);
}

void TCairoPsCanvas::FlushText() {
  Document& doc = *FDoc;
  if (!doc.SegmentContext) return;
  cairo_status_t status = cairo_status(doc.SegmentContext.get());
  doc.SegmentContext.reset();
  cairo_surface_finish(doc.SegmentSurface.get());
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(doc.SegmentSurface.get());
  doc.SegmentSurface.reset();
  if (status != CAIRO_STATUS_SUCCESS) {
    throw Exception(std::string("Text output failed: ") + cairo_status_to_string(status));
  }
  doc.Out->Write("zorp_begin_eps\n%%BeginDocument: text\n");
  doc.Out->Write(doc.Segment);
  if (!doc.Segment.empty() && doc.Segment.back() != '\n') doc.Out->Write("\n");
  doc.Out->Write("%%EndDocument\nzorp_end_eps\n");
  doc.Segment.clear();
  doc.Segment.shrink_to_fit();
}

void TCairoPsCanvas::BeginImage(const TRect& rect, int quarterTurns) {
  EnsurePage();
  FlushText();
  Document& doc = *FDoc;
  // The unit square of the image, first row at the top, onto the rectangle.
  const Affine& m = doc.Map;
  double w = rect.Right - rect.Left, h = rect.Top - rect.Bottom;
  double x0 = rect.Left, y0 = rect.Bottom;
  std::string matrix = "[" + Num(m.A * w) + " " + Num(m.B * w) + " " + Num(m.C * h) + " " + Num(m.D * h) + " " +
                       Num(m.A * x0 + m.C * y0 + m.E) + " " + Num(m.B * x0 + m.D * y0 + m.F) + "]";
  // The unturned unit square turned about its centre within itself.
  static constexpr const char* Turns[] = {"", " [0 1 -1 0 1 0] concat", " [-1 0 0 -1 1 1] concat",
                                          " [0 -1 1 0 0 1] concat"};
  doc.Out->Write("gsave " + matrix + " concat" + Turns[quarterTurns & 3] + "\n");
}

void TCairoPsCanvas::DoStretchDraw(const TRect& rect, const TBitmap& bitmap) {
  BeginImage(rect, 0);
  FDoc->Out->WriteInPlace([&](psimage::Sink& out) { psimage::WriteImage(bitmap, out); });
  FDoc->Out->Write("grestore\n");
}

void TCairoPsCanvas::DoStretchDrawQueued(const TRect& rect, std::shared_ptr<const TBitmap> bitmap) {
  BeginImage(rect, 0);
  FDoc->Out->QueueImage(std::move(bitmap));
  FDoc->Out->Write("grestore\n");
}

void TCairoPsCanvas::DoStretchDraw(const TRect& rect, const TPicture& picture) {
  BeginImage(rect, picture.Format().QuarterTurns);
  FDoc->Out->WriteInPlace([&](psimage::Sink& out) { psimage::WritePicture(picture, out); });
  FDoc->Out->Write("grestore\n");
}

}  // namespace zorp
