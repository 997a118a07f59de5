// The image library binding and the image objects over the real FreeImage.
#include "jobs/freeimage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/errors.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace zorp {
namespace {

// Fixtures folder path, taken from the ZORP_FIXTURES macro; every fixture file below is resolved
// against it.
const std::string Fixtures = ZORP_FIXTURES;
// The real library that the search tests link to from inside their temporary root, so these tests
// need it present at exactly this path.
const std::string SystemLibrary = "/usr/lib/x86_64-linux-gnu/libfreeimage.so.3";

// Joins a fixture name onto the fixtures folder with one slash, e.g. "photo.jpg" becomes Fixtures
// + "/photo.jpg".
std::string Fixture(const std::string& name) { return Fixtures + "/" + name; }

// The file the library was loaded from.
std::string LoadedLibraryFile() { return test::LoadedFileOf(reinterpret_cast<void*>(FreeImage_GetWidth.Get())); }

// The binding's process-wide states: each case runs in a child process of
// its own, so every one starts with the library unloaded.
class FreeImageBindingTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each EXPECT_EXIT child rather than only
  // forking, so a library loaded earlier in the parent is not inherited by the child.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Each case gets its own temporary folder to use as the search root, where it builds symlinks
  // and fake library files.
  test::TempDir root;
};

// Creates an image object; returns "created" or the exception's message.
std::string CreateImageObject() {
  // Constructing the object is what triggers the search and load, so any load failure surfaces
  // here as an Exception.
  try {
    // The object is dropped at once; only the side effect of loading matters.
    TFreeBitmap image;
    return "created";
  } catch (const Exception& e) {
    return e.Message();
  }
}

TEST_F(FreeImageBindingTest, EveryCallBeforeTheFirstImageObjectRaisesNotLoaded) {
  // No image object has been created in this child, so the binding still holds placeholders; the
  // child passes only if EXIT_WITH ends it with code 0.
  EXPECT_EXIT(
      {
        int raised = 0;
        for (auto call : std::initializer_list<void (*)()>{[] { FreeImage_GetWidth(nullptr); },
                                                           [] { FreeImage_GetFileType("x.png", 0); },
                                                           [] { FreeImage_Rotate(nullptr, 90, nullptr); }}) {
          // Only an exception with exactly this message counts, so a different error or no
          // exception at all leaves the count below 3.
          try {
            call();
          } catch (const Exception& e) {
            raised += e.Message() == "img.so is not loaded";
          }
        }
        EXIT_WITH(raised == 3 && FreeImageLibHandle() == nullptr && FreeImageEntryPoints().size() == 27);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreeImageBindingTest, FindsTheLibraryTwoLevelsBelowTheSearchRoot) {
  // The library sits two levels down in a/b, next to an empty sibling folder c, so the search must
  // descend and pass over a folder with nothing in it.
  std::filesystem::create_directories(root.File("a/b"));
  std::filesystem::create_directories(root.File("c"));
  // A symlink, so the loaded-file check compares against this path in the search root rather than
  // the system path.
  std::filesystem::create_symlink(SystemLibrary, root.File("a/b/libfreeimage.so.3"));
  EXPECT_EXIT(
      {
        FreeImageSearchFolder = root.Path();
        std::string result = CreateImageObject();
        EXIT_WITH(result == "created" && LoadedLibraryFile() == root.File("a/b/libfreeimage.so.3"));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreeImageBindingTest, AFileInTheSearchRootBeatsOneInASubfolder) {
  std::filesystem::create_directories(root.File("sub"));
  std::filesystem::create_symlink(SystemLibrary, root.File("sub/libfreeimage.so.3"));
  // The root entry differs in letter case from the subfolder's name and still wins, so the match
  // ignores case and the root is searched before subfolders.
  std::filesystem::create_symlink(SystemLibrary, root.File("LIBFREEIMAGE.so.3"));
  EXPECT_EXIT(
      {
        FreeImageSearchFolder = root.Path();
        std::string result = CreateImageObject();
        EXIT_WITH(result == "created" && LoadedLibraryFile() == root.File("LIBFREEIMAGE.so.3"));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreeImageBindingTest, NoLibraryOrNoLoadableOneRaisesAndTheNextObjectTriesAgain) {
  // Three attempts in one child: no candidate at all, a 4096-byte file of 'x' with the right name
  // that cannot be loaded, and the real library. The first two raise different messages and leave
  // the handle null and the slots unbound, so the third object searches again and succeeds.
  EXPECT_EXIT(
      {
        FreeImageSearchFolder = root.Path();
        std::string none = CreateImageObject();
        test::WriteFile(root.File("libfreeimage.so.3"), std::string(4096, 'x'));
        std::string notALibrary = CreateImageObject();
        bool stillUnbound = FreeImageLibHandle() == nullptr && !FreeImage_GetWidth.IsBound();
        std::filesystem::remove(root.File("libfreeimage.so.3"));
        std::filesystem::create_symlink(SystemLibrary, root.File("libfreeimage.so.3"));
        std::string real = CreateImageObject();
        EXIT_WITH(none == "`libfreeimage3` was not found." && notALibrary == "An operating system call failed." &&
                  stillUnbound && real == "created" && FreeImageLibHandle() != nullptr);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreeImageBindingTest, LoadsOnceAndBindsAll27) {
  // After the first object every slot in all three entry-point tables must be bound; then pointing
  // the search at a folder that does not exist shows the second object reuses the same handle
  // instead of searching.
  EXPECT_EXIT(
      {
        FreeImageSearchFolder = "/usr/lib";
        std::string first = CreateImageObject();
        void* handle = FreeImageLibHandle();
        bool allBound = true;
        for (const auto& record : FreeImageEntryPoints()) allBound = allBound && record.Slot->IsBound();
        for (const auto& record : FreeImagePixelEntryPoints()) allBound = allBound && record.Slot->IsBound();
        for (const auto& record : FreeImageHandleEntryPoints()) allBound = allBound && record.Slot->IsBound();
        // Later objects neither search nor load again.
        FreeImageSearchFolder = "/no/such/folder";
        std::string second = CreateImageObject();
        EXIT_WITH(first == "created" && allBound && second == "created" && FreeImageLibHandle() == handle &&
                  LoadedLibraryFile().find("libfreeimage.so.3") != std::string::npos);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FreeImageBindingTest, UnloadingPutsThePlaceholdersBack) {
  // Unloading twice shows that a second call on an already unloaded binding does not fail;
  // afterwards calls throw again and the slots report unbound.
  EXPECT_EXIT(
      {
        CreateImageObject();
        UnloadFreeImage();
        UnloadFreeImage();
        bool raises = false;
        try {
          // The argument is never used: with the placeholder back, the call must throw the
          // not-loaded message.
          FreeImage_GetWidth(nullptr);
        } catch (const Exception& e) {
          raises = e.Message() == "img.so is not loaded";
        }
        EXIT_WITH(FreeImageLibHandle() == nullptr && raises && !FreeImage_GetBits.IsBound());
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Image objects, with the library found under /usr/lib ----

struct ImageCase {
  // Fixture file name under the fixtures folder.
  const char* file;
  // Format the library's detection must report for the file.
  FREE_IMAGE_FORMAT format;
  // Expected pixel size.
  unsigned width, height;
  // Expected dots per inch in both directions, compared within 0.1.
  double dpi;
};

// GIF stores no resolution; the library reports 72 dots per inch for it.
const ImageCase Images[] = {
    {"gradient.png", 13, 40, 30, 72}, {"photo.jpg", 2, 48, 32, 150},      {"green.bmp", 0, 20, 10, 96},
    {"yellow.gif", 25, 16, 16, 72},   {"multipage.tif", 18, 30, 20, 100},
};

// Each fixture is loaded twice, by path and from an open file stream, and both must agree on size
// and resolution.
TEST(FreeImageTest, LoadsImagesOfSeveralFormatsByNameAndFromAStream) {
  for (const ImageCase& c : Images) {
    SCOPED_TRACE(c.file);
    std::string path = Fixture(c.file);
    TFreeBitmap byName;
    // IsReadable and GetFileFormat are checked before Load so that detection is tested on its own.
    EXPECT_TRUE(byName.IsReadable(path));
    EXPECT_EQ(byName.GetFileFormat(path), c.format);
    EXPECT_TRUE(byName.Load(path));
    // ASSERT here ends the whole test, not just this fixture, because the getters below would
    // otherwise read an empty image.
    ASSERT_TRUE(byName.IsValid());
    EXPECT_EQ(byName.GetWidth(), c.width);
    EXPECT_EQ(byName.GetHeight(), c.height);
    EXPECT_NEAR(byName.GetHorizontalResolution(), c.dpi, 0.1);
    EXPECT_NEAR(byName.GetVerticalResolution(), c.dpi, 0.1);

    TFileStream stream(path, FileMode::OpenRead);
    TFreeBitmap fromStream;
    EXPECT_TRUE(fromStream.LoadFromStream(stream));
    EXPECT_EQ(fromStream.GetWidth(), c.width);
    EXPECT_NEAR(fromStream.GetVerticalResolution(), c.dpi, 0.1);
    // Loading again releases the image held before.
    TFreeBitmap reloaded;
    // gradient.png goes in first, so the height must be the second file's, e.g. 10 for green.bmp
    // rather than gradient's 30.
    reloaded.Load(Fixture("gradient.png"));
    reloaded.Load(path);
    EXPECT_EQ(reloaded.GetHeight(), c.height);
  }
}

TEST(FreeImageTest, FilesTheLibraryCannotRead) {
  test::TempDir dir;
  test::WriteFile(dir.File("notes.txt"), "just some text\n");
  test::WriteFile(dir.File("broken.png"), "not a PNG at all, whatever the name says");
  test::WriteFile(dir.File("cut.png"), test::ReadFile(Fixture("gradient.png")).substr(0, 60));

  // green.bmp is 20 pixels wide, so a width of 20 after a failed Load shows the held image was
  // kept.
  TFreeBitmap image;
  image.Load(Fixture("green.bmp"));
  // Unknown by content and by name: not tried, the held image stays.
  EXPECT_FALSE(image.IsReadable(dir.File("notes.txt")));
  EXPECT_EQ(image.GetFileFormat(dir.File("notes.txt")), FIF_UNKNOWN);
  EXPECT_FALSE(image.Load(dir.File("notes.txt")));
  EXPECT_EQ(image.GetWidth(), 20u);
  // A missing file with an unrecognised extension is refused like the text file, without
  // disturbing the held image.
  EXPECT_FALSE(image.Load(dir.File("missing.jpeg.none")));
  EXPECT_EQ(image.GetWidth(), 20u);
  // Known by name only, or cut short: tried, and the image is empty.
  for (const char* name : {"broken.png", "cut.png"}) {
    SCOPED_TRACE(name);
    TFreeBitmap tried;
    tried.Load(Fixture("green.bmp"));
    // Asked of `image`, not `tried`: the answer depends only on the path.
    EXPECT_TRUE(image.IsReadable(dir.File(name)));
    EXPECT_TRUE(tried.Load(dir.File(name)));
    EXPECT_FALSE(tried.IsValid());
    EXPECT_EQ(tried.GetWidth(), 0u);
    EXPECT_EQ(tried.GetHeight(), 0u);
    EXPECT_EQ(tried.GetHorizontalResolution(), 0);
  }
  // From a stream the format comes from the data only.
  TMemoryStream garbage(std::string("not a PNG at all"));
  // With no file name to fall back on, unrecognised bytes make LoadFromStream return false and
  // keep the held image.
  EXPECT_FALSE(image.LoadFromStream(garbage));
  EXPECT_EQ(image.GetWidth(), 20u);
  TMemoryStream empty;
  EXPECT_FALSE(image.LoadFromStream(empty));
}

// Before opening, the page count is 0 and locking fails, so callers can query without checking
// IsOpen first.
TEST(FreeImageTest, MultiPageTiffPagesWithTheirOwnResolutions) {
  std::string bytes = test::ReadFile(Fixture("multipage.tif"));
  TFreeMultiBitmap tiff;
  TFreeBitmap page;
  EXPECT_EQ(tiff.GetPageCount(), 0);
  EXPECT_FALSE(tiff.LockPage(0, page));
  ASSERT_TRUE(tiff.OpenFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_EQ(tiff.GetPageCount(), 3);
  const struct {
    unsigned width, height;
    double dpi;
  } pages[] = {{30, 20, 100}, {60, 40, 200}, {90, 60, 300}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(tiff.LockPage(i, page));
    EXPECT_EQ(page.GetWidth(), pages[i].width);
    EXPECT_EQ(page.GetHeight(), pages[i].height);
    EXPECT_NEAR(page.GetHorizontalResolution(), pages[i].dpi, 0.1);
    EXPECT_NEAR(page.GetVerticalResolution(), pages[i].dpi, 0.1);
    // Unlocking hands the page back and leaves the single image empty, as the next line checks.
    tiff.UnlockPage(page);
    EXPECT_FALSE(page.IsValid());
  }
  // An index outside the pages leaves the single image empty.
  for (int index : {3, -1}) {
    EXPECT_FALSE(tiff.LockPage(index, page));
    EXPECT_FALSE(page.IsValid());
    EXPECT_EQ(page.GetWidth(), 0u);
  }
  // Closing also resets the page count to 0.
  tiff.Close();
  EXPECT_FALSE(tiff.IsOpen());
  EXPECT_EQ(tiff.GetPageCount(), 0);
}

// Each block ends with a page still locked but tears down in a different order, so both
// destructors must cope with the other having run first.
TEST(FreeImageTest, LockedPagesGoBackOnEveryWayOut) {
  std::string bytes = test::ReadFile(Fixture("multipage.tif"));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  {  // the image closes first
    // Declared before `tiff`, so `tiff` is destroyed first.
    TFreeBitmap page;
    TFreeMultiBitmap tiff;
    tiff.OpenFromMemory(data, bytes.size());
    tiff.LockPage(1, page);
  }
  {  // the page is released first
    // Declared before `page`, so `page` is destroyed first.
    TFreeMultiBitmap tiff;
    tiff.OpenFromMemory(data, bytes.size());
    TFreeBitmap page;
    tiff.LockPage(2, page);
  }
  {  // closed while locked; the page is empty afterwards
    TFreeMultiBitmap tiff;
    TFreeBitmap page;
    tiff.OpenFromMemory(data, bytes.size());
    tiff.LockPage(0, page);
    tiff.Close();
    EXPECT_FALSE(page.IsValid());
  }
  {  // a page locked into an image that held its own image, then cleared
    TFreeMultiBitmap tiff;
    TFreeBitmap page;
    // The page held its own image before locking; locking replaces it, giving page 0's width of 30
    // rather than gradient's 40.
    page.Load(Fixture("gradient.png"));
    tiff.OpenFromMemory(data, bytes.size());
    EXPECT_TRUE(tiff.LockPage(0, page));
    EXPECT_EQ(page.GetWidth(), 30u);
    // Clear on a locked page gives it back to the multi-page image, which the relock on the next
    // line proves.
    page.Clear();
    EXPECT_TRUE(tiff.LockPage(0, page));  // it went back, so it locks again
    // One page at a time: locking another gives the first back.
    TFreeBitmap other;
    EXPECT_TRUE(tiff.LockPage(1, other));
    EXPECT_FALSE(page.IsValid());
    EXPECT_EQ(other.GetWidth(), 60u);
  }
}

TEST(FreeImageTest, TiffsWithoutPagesAndDataThatIsNoImage) {
  // The first two byte strings open yet yield no pages, the last two are refused; in every case
  // the count stays 0 and locking page 0 fails.
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  };
  const Case cases[] = {
      {"header with no directory", std::string("II*\0\0\0\0\0", 8), true},
      {"empty directory", std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14), true},
      {"not an image", "plain text", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFreeMultiBitmap tiff;
    TFreeBitmap page;
    EXPECT_EQ(tiff.OpenFromMemory(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.opens);
    EXPECT_EQ(tiff.GetPageCount(), 0);
    EXPECT_FALSE(tiff.LockPage(0, page));
    EXPECT_FALSE(page.IsValid());
  }
}

// Calls the library functions directly: greyscale conversion, a 90-degree rotation, encoding to
// BMP in memory, and cloning.
TEST(FreeImageTest, TheCallsOfThePrintConversionWork) {
  TFreeBitmap image;
  image.Load(Fixture("photo.jpg"));
  // Each FIBITMAP the library returns belongs to the caller and is freed with FreeImage_Unload at
  // the end of the test.
  FIBITMAP* grey = FreeImage_ConvertToGreyscale(image.Image());
  FIBITMAP* turned = FreeImage_Rotate(grey, 90, nullptr);
  ASSERT_NE(turned, nullptr);
  // Rotating by 90 degrees turns the 48 by 32 photo into 32 by 48.
  EXPECT_EQ(FreeImage_GetWidth(turned), 32u);
  EXPECT_EQ(FreeImage_GetHeight(turned), 48u);
  TFreeMemoryIO encoded;
  // The library writes into the memory handle from encoded.Memory(); Acquire then returns the
  // written bytes.
  EXPECT_TRUE(FreeImage_SaveToMemory(FIF_BMP, turned, encoded.Memory(), 0));
  std::span<const uint8_t> bytes = encoded.Acquire();
  ASSERT_GT(bytes.size(), 54u);
  // A BMP file begins with the bytes 'B' and 'M'.
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  // A clone of the source is still 48 wide, showing the conversions left the source image
  // untouched.
  FIBITMAP* copy = FreeImage_Clone(image.Image());
  EXPECT_EQ(FreeImage_GetWidth(copy), 48u);
  FreeImage_Unload(copy);
  FreeImage_Unload(turned);
  FreeImage_Unload(grey);
}

// Runs `action` with the process's standard error going to a file; returns
// what was written.
template <typename Action>
std::string CaptureStderr(Action action) {
  test::TempDir dir;
  // Flushed first so output already buffered is not written into the capture file.
  std::fflush(stderr);
  // A duplicate of descriptor 2 keeps the real standard error for restoring afterwards.
  int saved = ::dup(2);
  int file = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);
  // Anything written to descriptor 2 while this runs, including output from the library's own
  // code, lands in the file.
  action();
  // Flushed again so buffered output reaches the file before the descriptor is restored.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return test::ReadFile(dir.File("stderr"));
}

TEST(FreeImageTest, TiffPagesLoadWithoutFloodingStandardError) {
  // Created outside the capture, so loading the library, and anything printed while doing so, is
  // not counted.
  TFreeBitmap created;  // loads the library
  std::string bytes = test::ReadFile(Fixture("multipage.tif"));
  std::string written = CaptureStderr([&] {
    TFreeMultiBitmap tiff;
    TFreeBitmap page;
    tiff.OpenFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    for (int i = 0; i < tiff.GetPageCount(); ++i) {
      tiff.LockPage(i, page);
      tiff.UnlockPage(page);
    }
    TFreeBitmap single;
    // The same TIFF is also loaded as a single image, and all of this together must write nothing
    // to standard error.
    single.Load(Fixture("multipage.tif"));
  });
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace zorp
