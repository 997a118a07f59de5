/*
 * Defines every engine entry point, lists them in a 132-record table of export names, and loads,
 * binds and unloads the engine library. InitPDFium loads the library, registers FreePDFium for
 * process exit once, binds the table and initialises the engine. FreePDFium shuts the engine down,
 * unloads it and returns the entry points to their placeholder. Both work on the same
 * function-local library object and do nothing when its loaded state says the work is already
 * done.
 */
#include "pdf/QivPdfiumLib.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/errors.h"

namespace zorp {

// It throws and never returns, so one function can stand in for engine functions of any result
// type.
void PdfiumNotLoaded() { throw Exception("libpdfium.so is not loaded"); }

// constinit makes every entry point start on its placeholder before any dynamic initialiser could
// call it.
#define ZORP_DEFINE_PDFIUM_ENTRY_POINT(name, signature) constinit TPdfiumEntryPoint<signature> name;
ZORP_PDFIUM_ENTRY_POINTS(ZORP_DEFINE_PDFIUM_ENTRY_POINT)
#undef ZORP_DEFINE_PDFIUM_ENTRY_POINT

namespace {

constexpr const char* PdfiumLibraryName = "vorpdfx.lib";

// Table order is the order of ZORP_PDFIUM_ENTRY_POINTS, except that
// FPDFDoc_GetPageMode gets a second record right after its first.
constexpr auto BuildTable() {
  // One record per entry point plus the extra FPDFDoc_GetPageMode one; the static_assert fails the
  // build when the list changes without this size.
  std::array<TEntryPointRecord, 132> table{};
  size_t i = 0;
#define ZORP_PDFIUM_ADD(name, signature)                  \
  table[i++] = TEntryPointRecord{&name, #name, false};    \
  if (std::string_view(#name) == "FPDFDoc_GetPageMode") { \
    table[i - 1].Marker = true;                           \
    table[i++] = TEntryPointRecord{&name, #name, false};  \
  }
  ZORP_PDFIUM_ENTRY_POINTS(ZORP_PDFIUM_ADD)
#undef ZORP_PDFIUM_ADD
  return std::pair{table, i};
}

constexpr auto TableAndCount = BuildTable();
static_assert(TableAndCount.second == 132, "the engine table has 132 records");
constexpr std::array<TEntryPointRecord, 132> Table = TableAndCount.first;

TRuntimeLibrary& Engine() {
  static TRuntimeLibrary engine;
  return engine;
}

}  // namespace

std::span<const TEntryPointRecord> PdfiumEntryPoints() { return Table; }

void* PdfiumLibHandle() { return Engine().Handle(); }

void ResetPdfiumEntryPoints() { ResetEntryPoints(Table); }

void InitPDFium(const std::string& folder) {
  TRuntimeLibrary& engine = Engine();
  if (engine.Loaded()) return;
  std::string fileName = PdfiumLibraryName;
  if (!folder.empty()) {
    char last = folder.back();
    // A folder of "lib" or "lib/" both give "lib/vorpdfx.lib".
    fileName = folder + (last == '/' || last == '\\' ? "" : "/") + PdfiumLibraryName;
  }
  engine.Load(fileName, SymbolScope::Own);
  // Registered after the engine's own exit-time handlers, so it runs first.
  static const bool shutdownRegistered = std::atexit(FreePDFium) == 0;
  (void)shutdownRegistered;
  engine.Bind(Table);
  FPDF_InitLibrary();
}

std::vector<std::string> UnboundPdfiumEntryPoints() {
  std::vector<std::string> names;
  for (const TEntryPointRecord& record : Table) {
    if (!record.Slot->IsBound()) names.emplace_back(record.Name);
  }
  return names;
}

void FreePDFium() {
  TRuntimeLibrary& engine = Engine();
  if (!engine.Loaded()) return;
  FPDF_DestroyLibrary();
  engine.Unload();
  // Without this, the entry points would still lead into the unloaded library instead of raising.
  ResetPdfiumEntryPoints();
}

}  // namespace zorp
