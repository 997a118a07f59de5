// The engine binding's process-wide states. Each case runs in a child
// process of its own (a death test that re-executes this binary), so every
// one starts with the engine unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "pdf/QivPdfiumCore.h"
#include "pdf/QivPdfiumLib.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace zorp {
namespace {

// Entry 0 carries the trailing slash; the engine's expected path is the folder joined directly to
// the file name.
const std::string InstallFolder = "/usr/lib/zorp6/";
const std::string InstalledEngine = InstallFolder + "vorpdfx.lib";

// The 22 entry points the program calls.
const char* const CalledEntryPoints[] = {
    "FPDF_InitLibrary",         "FPDF_DestroyLibrary",   "FPDF_LoadCustomDocument",
    "FPDF_GetLastError",        "FPDF_GetPageCount",     "FPDF_LoadPage",
    "FPDF_GetPageWidth",        "FPDF_GetPageHeight",    "FPDFPage_GetRotation",
    "FPDFPage_HasTransparency", "FPDF_RenderPageBitmap", "FPDF_ClosePage",
    "FPDFText_ClosePage",       "FPDFText_FindClose",    "FPDFLink_CloseWebLinks",
    "FPDF_CloseDocument",       "FPDFBitmap_CreateEx",   "FPDFBitmap_GetWidth",
    "FPDFBitmap_GetHeight",     "FPDFBitmap_GetStride",  "FPDFBitmap_GetBuffer",
    "FPDFBitmap_Destroy",
};

// The "threadsafe" style makes each death-test child re-execute the binary, so every child starts
// with no engine loaded, whatever earlier cases did.
class PdfiumBindingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The file the engine was loaded from.
std::string LoadedEngineFile() { return test::LoadedFileOf(reinterpret_cast<void*>(FPDF_GetLastError.Get())); }


// There are 132 records but 131 distinct slots: records 103 and 104 share the name
// FPDFDoc_GetPageMode and one slot, and only record 103 has its Marker set.
TEST_F(PdfiumBindingTest, TheTableHas132RecordsFor131EntryPoints) {
  auto table = PdfiumEntryPoints();
  ASSERT_EQ(table.size(), 132u);
  std::set<const TEntryPointSlot*> slots;
  for (const auto& record : table) slots.insert(record.Slot);
  EXPECT_EQ(slots.size(), 131u);
  EXPECT_STREQ(table[0].Name, "FPDF_InitLibrary");
  EXPECT_STREQ(table[103].Name, "FPDFDoc_GetPageMode");
  EXPECT_STREQ(table[104].Name, "FPDFDoc_GetPageMode");
  EXPECT_EQ(table[103].Slot, table[104].Slot);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].Marker, i == 103) << table[i].Name;
  EXPECT_STREQ(table[131].Name, "FPDF_FFLDraw");
}

// Before any document exists, every call, FPDF_InitLibrary included, raises instead of loading the
// engine; afterwards the handle is still null and all 132 records are unbound. The combined check
// goes to EXIT_WITH, and the parent expects exit code 0.
TEST_F(PdfiumBindingTest, EveryCallBeforeTheFirstDocumentRaisesNotLoaded) {
  EXPECT_EXIT(
      {
        int raised = 0;
        for (auto call : std::initializer_list<void (*)()>{
                 [] { FPDF_InitLibrary(); }, [] { FPDF_GetLastError(); }, [] { FPDF_GetPageCount(nullptr); },
                 [] { FPDF_RenderPageBitmap(nullptr, nullptr, 0, 0, 1, 1, 0, 0); },
                 [] { FPDFDoc_GetPageMode(nullptr); }}) {
          try {
            call();
          } catch (const Exception& e) {
            // A match adds one; an exception that is not an Exception escapes and ends the child
            // with a failing status.
            raised += e.Message() == "libpdfium.so is not loaded";
          }
        }
        EXIT_WITH(raised == 5 && !PdfiumLoaded() && PdfiumLibHandle() == nullptr &&
                  UnboundPdfiumEntryPoints().size() == 132);
      },
      ::testing::ExitedWithCode(0), "");
}

// Constructing a TPdfDocument loads the engine; a folder without a final slash gets one before the
// file name.
TEST_F(PdfiumBindingTest, LoadsFromTheFolderWithOrWithoutItsFinalSlash) {
  for (std::string folder : {"/usr/lib/zorp6/", "/usr/lib/zorp6"}) {
    EXPECT_EXIT(
        {
          PdfLibraryFolder = folder;
          TPdfDocument document;
          EXIT_WITH(PdfiumLoaded() && LoadedEngineFile() == InstalledEngine);
        },
        ::testing::ExitedWithCode(0), "")
        << folder;
  }
}

// Only a forward slash counts as a separator, so the symlink's own name contains a literal
// backslash.
TEST_F(PdfiumBindingTest, AFolderEndingInABackslashGetsNoSlash) {
  test::TempDir dir;
  // "dir/x\" followed by the file name is the file "x\vorpdfx.lib" of dir.
  std::filesystem::create_symlink(InstalledEngine, dir.File("x\\vorpdfx.lib"));
  EXPECT_EXIT(
      {
        PdfLibraryFolder = dir.File("x\\");
        TPdfDocument document;
        EXIT_WITH(LoadedEngineFile() == dir.File("x\\vorpdfx.lib"));
      },
      ::testing::ExitedWithCode(0), "");
}

// The variable is set in the parent, so the re-executed child inherits it, and a bare file name is
// then found through it.
TEST_F(PdfiumBindingTest, AnEmptyFolderLeavesTheSearchToTheLibraryPath) {
  // The loader reads the search path when the process starts, which the
  // child of a death test does.
  test::ScopedEnv path("LD_LIBRARY_PATH", InstallFolder);
  EXPECT_EXIT(
      {
        PdfLibraryFolder = "";
        TPdfDocument document;
        EXIT_WITH(LoadedEngineFile() == InstalledEngine);
      },
      ::testing::ExitedWithCode(0), "");
}

// A missing folder raises the system error text for code 2, and a file of 8192 identical bytes
// that will not load raises the generic text. Each failure leaves all 132 entry points unbound, so
// the next document tries again, and the real folder then loads.
TEST_F(PdfiumBindingTest, AMissingEngineRaisesTheSystemErrorAndTheNextDocumentTriesAgain) {
  test::TempDir dir;
  test::WriteFile(dir.File("vorpdfx.lib"), std::string(8192, '\x7f'));
  EXPECT_EXIT(
      {
        auto attempt = [](const std::string& folder) -> std::string {
          PdfLibraryFolder = folder;
          try {
            TPdfDocument document;
            return "loaded";
          } catch (const EOSError& e) {
            return e.Message();
          }
        };
        std::string missing = attempt("/no/such/folder");
        bool unbound = !PdfiumLoaded() && UnboundPdfiumEntryPoints().size() == 132;
        std::string notALibrary = attempt(dir.Path());
        bool stillUnbound = !PdfiumLoaded() && UnboundPdfiumEntryPoints().size() == 132;
        std::string real = attempt(InstallFolder);
        EXIT_WITH(missing == "System error, (OS Code 2):\nNo such file or directory" && unbound &&
                  notALibrary == "An operating system call failed." && stillUnbound && real == "loaded" &&
                  PdfiumLoaded());
      },
      ::testing::ExitedWithCode(0), "");
}

// Once the engine is loaded, neither a new folder nor a direct InitPDFium with a bad path reloads
// it or raises; the handle stays the same.
TEST_F(PdfiumBindingTest, LoadsOnceWhateverTheFolderSaysLater) {
  EXPECT_EXIT(
      {
        PdfLibraryFolder = InstallFolder;
        TPdfDocument first;
        void* handle = PdfiumLibHandle();
        PdfLibraryFolder = "/no/such/folder";
        TPdfDocument second;
        InitPDFium("/no/such/folder");
        EXIT_WITH(handle != nullptr && PdfiumLibHandle() == handle);
      },
      ::testing::ExitedWithCode(0), "");
}

// After a load, each of the 22 called entry points must be bound; the unbound names are printed to
// standard error to help diagnose a failure.
TEST_F(PdfiumBindingTest, TheCalledEntryPointsAreBoundAndUnexportedNamesStillRaise) {
  EXPECT_EXIT(
      {
        PdfLibraryFolder = InstallFolder;
        TPdfDocument document;
        std::vector<std::string> unbound = UnboundPdfiumEntryPoints();
        for (const std::string& name : unbound) std::cerr << "unbound: " << name << "\n";
        bool calledBound = true;
        for (const char* name : CalledEntryPoints) {
          calledBound = calledBound && std::find(unbound.begin(), unbound.end(), name) == unbound.end();
        }
        bool raises = true;
        for (const auto& record : PdfiumEntryPoints()) {
          if (record.Slot->IsBound()) continue;
          // Only the placeholder can be called without arguments of a kind.
          if (std::string(record.Name) == "FPDFPage_CountObject") {
            try {
              FPDFPage_CountObject(nullptr);
              raises = false;
            } catch (const Exception& e) {
              raises = raises && e.Message() == "libpdfium.so is not loaded";
            }
          }
        }
        EXIT_WITH(calledBound && raises);
      },
      ::testing::ExitedWithCode(0), "");
}

// These are globals, so a plain function pointer can reach them; realDestroy must hold the
// engine's function before the hook forwards to it.
int destroyCalls = 0;
void (*realDestroy)() = nullptr;
void CountingDestroy() {
  ++destroyCalls;
  realDestroy();
}

// FreePDFium calls the destroy function once after a load, and a second call does nothing.
TEST_F(PdfiumBindingTest, FreePDFiumDestroysTheEngineOnceAndOnlyAfterALoad) {
  EXPECT_EXIT(
      {
        PdfLibraryFolder = InstallFolder;
        { TPdfDocument document; }
        realDestroy = FPDF_DestroyLibrary.Get();
        FPDF_DestroyLibrary.Set(&CountingDestroy);
        FreePDFium();
        FreePDFium();
        EXIT_WITH(destroyCalls == 1 && PdfiumLibHandle() == nullptr);
      },
      ::testing::ExitedWithCode(0), "");
}

// std::endl flushes the line, so it reaches standard error before the process ends and the death
// test can match it.
void ReportingDestroy() {
  realDestroy();
  std::cerr << "engine destroyed" << std::endl;
}

// Exiting with the engine loaded runs the teardown, which calls the hooked destroy function.
TEST_F(PdfiumBindingTest, TheEngineIsDestroyedAtExit) {
  EXPECT_EXIT(
      {
        PdfLibraryFolder = InstallFolder;
        TPdfDocument document;
        realDestroy = FPDF_DestroyLibrary.Get();
        FPDF_DestroyLibrary.Set(&ReportingDestroy);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "engine destroyed");
}

// The hook would end the child with code 3, so exit code 0 shows that neither FreePDFium nor the
// exit teardown calls the destroy function when nothing was loaded.
TEST_F(PdfiumBindingTest, AProcessThatNeverLoadsTheEngineCallsNothingAtExit) {
  EXPECT_EXIT(
      {
        FPDF_DestroyLibrary.Set([] { ::_exit(3); });
        FreePDFium();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorp
