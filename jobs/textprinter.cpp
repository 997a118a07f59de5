#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/textjob.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "printers/QivPrinters.h"

namespace zorp {

size_t TextLineByteLimit = DefaultTextLineByteLimit;

namespace {

// The line height of a document is the height of this sample: capitals,
// descenders and accented capitals ("MOQqpjÑÓ").
constexpr std::string_view LineHeightSample = "MOQqpj\xC3\x91\xC3\x93";

// Margins beyond this many pixels are refused, so that the text geometry
// (margins, page size and their sums) stays within 32 bits.
constexpr double MaxMarginPixels = 1 << 28;

// The settings fields; a field that is missing raises the list index error
// when it is read, not before.
class SettingsFields {
 public:
  explicit SettingsFields(std::string_view line) : FFields(SplitDelimited(line, '|')) {}
  const std::string& operator[](int index) const {
    if (index < 0 || static_cast<size_t>(index) >= FFields.size()) RaiseListIndexError(index);
    return FFields[static_cast<size_t>(index)];
  }

 private:
  std::vector<std::string> FFields;
};

bool IsOn(const std::string& field) { return field == "1"; }

int32_t RoundedInRange(const std::string& text, double value, double limit, const char* what) {
  if (!std::isfinite(value) || std::fabs(value) > limit)
    throw EConvertError("\"" + text + "\" is out of range for a " + what);
  return static_cast<int32_t>(RoundHalfEven(value));
}

int32_t FontSizeOf(const std::string& text) {
  return RoundedInRange(text, StrToFloat(text), std::numeric_limits<int32_t>::max(), "font size");
}

int64_t MarginPixels(const std::string& text, int32_t dpi) {
  return RoundedInRange(text, StrToFloat(text) * dpi, MaxMarginPixels, "margin");
}

int32_t Coordinate(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The document's text area in device pixels; T and Y2 bound the lines.
struct TextGeometry {
  int64_t L = 0, T = 0, W = 0, H = 0, X2 = 0, Y2 = 0;
  int64_t LineHeight = 0;
};

// Widths of short texts (the words, with their blank) are asked again and
// again: the font stays the same for the whole document, so they are kept.
// Longer texts are measured only as far as the layout needs to know.
class CachedTextWidth {
 public:
  explicit CachedTextWidth(TPrinterCanvas& canvas) : FCanvas(canvas) {}
  int32_t operator()(const std::string& text, int64_t limit) {
    if (text.size() > 64) return FCanvas.TextWidth(text, Coordinate(limit));
    if (auto it = FWidths.find(text); it != FWidths.end()) return it->second;
    if (FWidths.size() > 100000) FWidths.clear();
    int32_t width = FCanvas.TextWidth(text);
    FWidths.emplace(text, width);
    return width;
  }

 private:
  TPrinterCanvas& FCanvas;
  std::unordered_map<std::string, int32_t> FWidths;
};

// The lines of a job file as SplitLines splits its whole content, read
// block by block: only the current line is held, never the file.
class StreamLines {
 public:
  explicit StreamLines(TStream& stream) : FStream(stream), FBlock(64 * 1024) {}

  // The next line; false after the last.
  bool Next(std::string& line) {
    line.clear();
    while (true) {
      if (FPos == FEnd) {
        FPos = 0;
        FEnd = FStream.Read(FBlock.data(), FBlock.size());
        // The text after the last break is a line only when it is not empty.
        if (FEnd == 0) return !line.empty();
      }
      if (FAfterCr) {
        FAfterCr = false;
        if (FBlock[FPos] == '\n') {
          ++FPos;
          continue;
        }
      }
      size_t end = FPos;
      while (end < FEnd && FBlock[end] != '\n' && FBlock[end] != '\r') ++end;
      if (line.size() + (end - FPos) > TextLineByteLimit) RaiseLineTooLong();
      line.append(FBlock.data() + FPos, end - FPos);
      FPos = end;
      if (end == FEnd) continue;
      FAfterCr = FBlock[end] == '\r';
      ++FPos;
      ++FLine;
      return true;
    }
  }

 private:
  [[noreturn]] void RaiseLineTooLong() const {
    throw Exception("Line " + std::to_string(FLine) + " of the text is longer than the " +
                    std::to_string(TextLineByteLimit) + " bytes a line may have.");
  }

  TStream& FStream;
  std::vector<char> FBlock;
  size_t FPos = 0, FEnd = 0;
  bool FAfterCr = false;  // a CR ended the last line: an LF right after it belongs to it
  size_t FLine = 0;       // of the line being read, the settings line being 0
};

// The text lines (all lines after the settings line) go to the page one by
// one as they are read: nothing but the line being drawn is kept.
void PrintUnwrapped(TPrinter& printer, StreamLines& lines, const TextGeometry& g) {
  TPrinterCanvas& canvas = printer.Canvas();
  int64_t y = g.T;
  for (std::string line; lines.Next(line);) {
    canvas.TextOut(Coordinate(g.L), Coordinate(y), line);
    y += g.LineHeight;
    if (y + g.LineHeight >= g.Y2) {
      printer.NewPage();
      y = g.T;
    }
  }
}

// Trims bytes 0 to 32 at both ends in place.
void TrimInPlace(std::string& text) {
  auto kept = [](char c) { return static_cast<unsigned char>(c) > 32; };
  text.erase(std::find_if(text.rbegin(), text.rend(), kept).base(), text.end());
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), kept));
}

void PrintWrapped(TPrinter& printer, StreamLines& lines, const TextGeometry& g, TextLayoutMode mode) {
  constexpr int64_t Unlimited = std::numeric_limits<int64_t>::max();
  TPrinterCanvas& canvas = printer.Canvas();
  CachedTextWidth widths(canvas);
  const BoundedTextWidthFunction textWidth = [&widths](const std::string& text, int64_t limit) {
    return widths(text, limit);
  };
  int64_t yOff = 0;
  bool first = true;
  auto place = [&](std::string& s) {
    if (g.T + yOff + g.LineHeight > g.Y2) {
      printer.NewPage();
      yOff = 0;
    } else if (!first) {
      yOff += g.LineHeight;
    }
    first = false;
    TrimInPlace(s);
    if (s.empty()) return;
    int64_t x = g.L;
    if (mode == TextLayoutMode::Centred) {
      x = g.L + RoundHalfEven(static_cast<double>(g.W - widths(s, Unlimited)) * 0.5);
    } else if (mode == TextLayoutMode::Right) {
      x = g.L + g.W - widths(s, Unlimited);
    }
    canvas.TextOut(Coordinate(x), Coordinate(g.T + yOff), s);
  };
  for (std::string line; lines.Next(line);) WrapTextLine(line, g.W, mode, textWidth, place);
}

// One document from the settings line to EndDoc; raises on every failure.
void PrintTextDocument(TPrinter& printer, TStream& content) {
  StreamLines lines(content);
  std::string settings;
  if (!lines.Next(settings)) RaiseListIndexError(0);
  const SettingsFields fields(settings);
  printer.SetOrientation(fields[TextJobField::Orientation] == "0" ? PrinterOrientation::Portrait
                                                                  : PrinterOrientation::Landscape);
  printer.BeginDoc();

  const TextLayoutMode mode = TextLayoutModeOf(StrToInt(fields[TextJobField::LayoutMode]));
  TPrinterCanvas& canvas = printer.Canvas();
  canvas.Font.Name = fields[TextJobField::FontName];
  canvas.Font.Size = FontSizeOf(fields[TextJobField::FontSize]);
  canvas.Font.Bold = IsOn(fields[TextJobField::Bold]);
  canvas.Font.Italic = IsOn(fields[TextJobField::Italic]);
  canvas.Font.Underline = IsOn(fields[TextJobField::Underline]);
  canvas.Font.StrikeOut = IsOn(fields[TextJobField::StrikeOut]);
  canvas.Font.Color = ParseHtmlColor(fields[TextJobField::Color], 0);

  // All four margins go by the horizontal resolution, as the jobs were laid out for.
  const int32_t dpi = printer.XDPI();
  TextGeometry g;
  g.L = MarginPixels(fields[TextJobField::LeftMargin], dpi);
  g.T = MarginPixels(fields[TextJobField::TopMargin], dpi);
  const int64_t right = MarginPixels(fields[TextJobField::RightMargin], dpi);
  const int64_t bottom = MarginPixels(fields[TextJobField::BottomMargin], dpi);
  g.W = printer.PageWidth() - (g.L + right);
  g.H = printer.PageHeight() - (g.T + bottom);
  g.X2 = g.L + g.W;
  g.Y2 = g.T + g.H;
  g.LineHeight = canvas.TextHeight(std::string(LineHeightSample));

  if (mode == TextLayoutMode::NoWrap) {
    PrintUnwrapped(printer, lines, g);
  } else {
    PrintWrapped(printer, lines, g, mode);
  }
  printer.EndDoc();
}

std::unique_ptr<TStream> DecryptedJobText(const std::string& path) {
  if (!ClientRsaKey) throw Exception("Decryption error: the request has no key pair");
  auto plain = std::make_unique<TMemoryStream>();
  {
    TFileStream file(path, FileMode::OpenRead);
    DecryptJobFile(file, *plain, EncryptionMetadata, *ClientRsaKey);
  }
  plain->SetPosition(0);
  return plain;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ShowJobError(JobContext& context, const std::string& text) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error", text, DialogType::Error);
  context.Application.Terminate();
}

}  // namespace

void PrintTextFile(JobContext& context, const std::string& path, int32_t copies) {
  TPrinter& printer = *Printer;
  try {
    printer.SetRawMode(false);
    printer.SetCopies(copies);
    printer.Title = FileNameOf(path);
    std::unique_ptr<TStream> content;
    if (JobFilesEncrypted) {
      try {
        content = DecryptedJobText(path);
      } catch (const std::exception& e) {
        ShowJobError(context, "Error while decrypting: " + ExceptionClassName(e) + "\r\n" + ExceptionMessage(e));
        return;
      }
    } else {
      content = std::make_unique<TFileStream>(path, FileMode::OpenRead);
    }
    PrintTextDocument(printer, *content);
  } catch (const std::exception& e) {
    if (printer.Printing()) {
      try {
        printer.Abort();
      } catch (const std::exception&) {
        // The document's own failure is the one the user must see.
      }
    }
    ShowJobError(context, "Printer Name: \"" + printer.PrinterName() + "\" - Error: " + ExceptionMessage(e));
  }
}

}  // namespace zorp
