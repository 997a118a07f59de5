#include "platform/runtimelib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errors.h"
#include "support/test_support.h"

namespace zorp {
namespace {

[[noreturn]] void RaiseTestNotLoaded() { throw Exception("test.so is not loaded"); }

constinit TEntryPoint<int(const char*), &RaiseTestNotLoaded> atoiEntry;
constinit TEntryPoint<double(double), &RaiseTestNotLoaded> sqrtEntry;
constinit TEntryPoint<void(), &RaiseTestNotLoaded> missingEntry;

const TEntryPointRecord TestTable[] = {
    {&atoiEntry, "atoi", false},
    {&sqrtEntry, "sqrt", true},
    {&sqrtEntry, "sqrt", false},  // a second record of one entry point is skipped
    {&missingEntry, "no_such_function_zorp", false},
};

void MakeFile(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::WriteFile(path, "x");
}

TEST(RuntimeLibraryTest, PlaceholdersRaiseUntilBoundAndNamesMissingFromTheLibraryStayUnbound) {
  ResetEntryPoints(TestTable);
  try {
    atoiEntry("12");
    FAIL() << "placeholder returned";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "test.so is not loaded");
  }
  TRuntimeLibrary libm;
  libm.Load("libm.so.6", SymbolScope::Own);
  // A name is looked up in the library and the libraries it needs (atoi is
  // libc's); a name nobody exports stays unbound.
  EXPECT_EQ(libm.Bind(TestTable), (std::vector<std::string>{"no_such_function_zorp"}));
  EXPECT_DOUBLE_EQ(sqrtEntry(2.25), 1.5);
  EXPECT_EQ(atoiEntry("42"), 42);
  EXPECT_FALSE(missingEntry.IsBound());
  EXPECT_THROW(missingEntry(), Exception);
  // A later bind leaves bound entry points alone.
  auto wrapped = [](const char*) { return -1; };
  atoiEntry.Set(wrapped);
  libm.Bind(TestTable);
  EXPECT_EQ(atoiEntry("42"), -1);
  ResetEntryPoints(TestTable);
  EXPECT_FALSE(sqrtEntry.IsBound());
  EXPECT_THROW(sqrtEntry(4), Exception);
}

TEST(RuntimeLibraryTest, LoadFailuresRaiseTheOperatingSystemError) {
  test::TempDir dir;
  struct Case {
    std::string file;
    std::string message;
  };
  test::WriteFile(dir.File("notalib.so"), std::string(4096, 'z'));
  std::filesystem::create_directory(dir.File("folder.so"));
  const Case cases[] = {
      {dir.File("missing.so"), "System error, (OS Code 2):\nNo such file or directory"},
      {"no-such-library-zorp.so", "System error, (OS Code 2):\nNo such file or directory"},
      // The loader sets no system error for a file that is not a library.
      {dir.File("notalib.so"), "An operating system call failed."},
      {dir.File("folder.so"), "System error, (OS Code 21):\nIs a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TRuntimeLibrary library;
    errno = ENOMEM;  // a stale code from an earlier call is not the cause
    try {
      library.Load(c.file, SymbolScope::Own);
      FAIL() << "loaded";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_FALSE(library.Loaded());
    EXPECT_EQ(library.Symbol("atoi"), nullptr);
  }
}

TEST(RuntimeLibraryTest, FindsFilesOfAFolderBeforeItsSubfoldersAtAnyDepth) {
  test::TempDir dir;
  const std::string name = "libthing.so.3";
  EXPECT_EQ(FindFirstFile(dir.Path(), name), "");
  EXPECT_EQ(FindFirstFile(dir.File("no-such-folder"), name), "");

  // Two levels down, beside unrelated files; letter case is not compared.
  MakeFile(dir.File("a/other.so"));
  MakeFile(dir.File("a/b/LibThing.so.3"));
  EXPECT_EQ(FindFirstFile(dir.Path(), name), dir.File("a/b/LibThing.so.3"));
  EXPECT_EQ(FindFirstFile(dir.Path() + "/", name), dir.File("a/b/LibThing.so.3"));

  // A folder of that name is no file.
  std::filesystem::create_directories(dir.File("c/libthing.so.3"));
  MakeFile(dir.File("c/libthing.so.3/inner"));
  EXPECT_EQ(FindFirstFile(dir.File("c"), name), "");

  // A file in the folder itself beats every subfolder, whatever the listing order.
  MakeFile(dir.File("libthing.so.3"));
  EXPECT_EQ(FindFirstFile(dir.Path(), name), dir.File("libthing.so.3"));
}

TEST(RuntimeLibraryTest, LinksToFilesCountAndLinksToFoldersAreNotFollowed) {
  test::TempDir dir;
  const std::string name = "libthing.so.3";
  MakeFile(dir.File("store/libthing-1.0.so"));
  std::filesystem::create_directories(dir.File("lib"));
  std::filesystem::create_symlink(dir.File("store/libthing-1.0.so"), dir.File("lib/libthing.so.3"));
  EXPECT_EQ(FindFirstFile(dir.File("lib"), name), dir.File("lib/libthing.so.3"));

  test::TempDir loop;
  std::filesystem::create_directory_symlink(loop.Path(), loop.File("self"));
  std::filesystem::create_directory_symlink(dir.File("lib"), loop.File("elsewhere"));
  EXPECT_EQ(FindFirstFile(loop.Path(), name), "");
}

}  // namespace
}  // namespace zorp
