/*
 * Tests AppSetting and TSettingsDocument, which read, write and delete named settings held as
 * attributes of the CONFIG root element in an XML file inside the settings folder. The
 * SettingsTest fixture points XDG_CONFIG_HOME at a fresh temporary folder for each test, so folder
 * and file are the exact paths the code under test uses. The tests check that rewrites keep
 * unknown content byte for byte, keep permission bits, write through symbolic links and leave the
 * file untouched when nothing changes. They also check that malformed files, unwritable places and
 * links to non-files raise typed errors. Permission cases differ for root and ordinary users;
 * AsOrdinaryUser runs checks in a forked child that drops to an ordinary user and returns its
 * failures as text through a pipe.
 */
#include "app/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/test_support.h"

namespace zorp {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after dir on purpose: members are built in declaration order, so dir exists before
  // its path is exported.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.Path()};
  // Ends in a slash because SettingsFolder() returns the folder with one, and
  // FolderFollowsXdgOrHome compares the strings exactly.
  std::string folder = dir.Path() + "/Trellumo for Linux/";
  std::string file = folder + "zorp6.config";

  // Keeps only the permission bits (07777), dropping the file-type bits; a path that cannot be
  // stat'ed yields 0 because st starts zeroed.
  mode_t Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Names in the settings folder: a write leaves no temporary file behind.
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    // A folder that does not exist gives an empty list.
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  // Nanosecond modification time, used to prove that a call did not rewrite the file.
  timespec MTime() {
    struct stat st {};
    stat(file.c_str(), &st);
    return st.st_mtim;
  }
};

TEST_F(SettingsTest, FolderFollowsXdgOrHome) {
  EXPECT_EQ(SettingsFolder(), folder);
  // With XDG_CONFIG_HOME unset, the expected folder is HOME plus .config.
  test::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(SettingsFolder(), "/home/u/.config/Trellumo for Linux/");
}

// A read with no file must still create the folder but must not create the file.
TEST_F(SettingsTest, ReadWithoutFileCreatesFolderButNoFile) {
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  EXPECT_TRUE(test::FileExists(folder));
  EXPECT_FALSE(test::FileExists(file));
}

TEST_F(SettingsTest, WriteReadDeleteKeepsValuesExactly) {
  // Writing a value returns "", and passing "" as the value reads the stored value, so an empty
  // value can never be stored.
  EXPECT_EQ(AppSetting("ProxyHost", "proxy.local"), "");
  EXPECT_EQ(AppSetting("ProxyPass", "p%20a ss\"<&>"), "");
  EXPECT_EQ(AppSetting("ProxyHost", ""), "proxy.local");
  EXPECT_EQ(AppSetting("ProxyPass", ""), "p%20a ss\"<&>");
  EXPECT_NE(test::ReadFile(file).find("<CONFIG"), std::string::npos);
  EXPECT_EQ(AppSetting("ProxyHost", "delete"), "");
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  EXPECT_EQ(AppSetting("ProxyAuth", "DELETE"), "");  // only lower-case "delete" removes
  EXPECT_EQ(AppSetting("ProxyAuth", ""), "DELETE");
}

TEST_F(SettingsTest, UnknownContentSurvivesRewrite) {
  // A hand-made file with an unknown attribute and an unknown child element, both of which must
  // survive the rewrite.
  mkdir(folder.c_str(), 0755);
  test::WriteFile(
      file, "<?xml version=\"1.0\"?>\n<CONFIG Other=\"keep\" ProxyPort=\"8080\"><Extra a=\"1\">t</Extra></CONFIG>\n");
  AppSetting("ProxyHost", "h");
  std::string text = test::ReadFile(file);
  EXPECT_NE(text.find("Other=\"keep\""), std::string::npos);
  EXPECT_NE(text.find("<Extra a=\"1\">t</Extra>"), std::string::npos);
  EXPECT_EQ(AppSetting("ProxyPort", ""), "8080");
}

TEST_F(SettingsTest, UnchangedValuesLeaveTheFileAlone) {
  AppSetting("ProxyHost", "h");
  timespec before = MTime();
  // Waits 20 ms so that any rewrite would show a different modification time.
  usleep(20000);
  AppSetting("ProxyHost", "h");       // same value
  AppSetting("ProxyUser", "delete");  // nothing to remove
  AppSetting("ProxyHost", "");        // read
  timespec after = MTime();
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  // A real change must still be written, so the earlier calls were skipped for being unchanged.
  AppSetting("ProxyHost", "h2");
  EXPECT_EQ(AppSetting("ProxyHost", ""), "h2");
}

TEST_F(SettingsTest, MalformedFileRaisesOnEveryCall) {
  mkdir(folder.c_str(), 0755);
  test::WriteFile(file, "<CONFIG ProxyHost=\"x\"");
  EXPECT_THROW(AppSetting("ProxyHost", ""), EXMLReadError);
  EXPECT_THROW(AppSetting("ProxyHost", "y"), EXMLReadError);
  EXPECT_EQ(test::ReadFile(file), "<CONFIG ProxyHost=\"x\"");
}

TEST_F(SettingsTest, UnwritableFolderRaisesOnlyWhenChanging) {
  // Root ignores the 0555 folder's permissions, so a folder whose parent is missing is used to
  // make the write fail.
  if (geteuid() == 0) {
    // root writes anywhere: use a folder whose parent does not exist instead.
    test::ScopedEnv missing("XDG_CONFIG_HOME", dir.Path() + "/no/such");
    EXPECT_EQ(AppSetting("ProxyHost", ""), "");
    EXPECT_THROW(AppSetting("ProxyHost", "h"), EFCreateError);
    return;
  }
  mkdir(folder.c_str(), 0555);
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  EXPECT_THROW(AppSetting("ProxyHost", "h"), EFCreateError);
}

TEST_F(SettingsTest, MissingParentFolderRaisesWhenWriting) {
  // The trailing slash is kept, and the message shows it is not doubled in the joined file path.
  test::ScopedEnv missing("XDG_CONFIG_HOME", dir.Path() + "/no/such/");
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  try {
    AppSetting("ProxyHost", "h");
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Unable to create file \"" + dir.Path() + "/no/such/Trellumo for Linux/zorp6.config\"");
  }
}

TEST_F(SettingsTest, PermissionBitsSurviveRewriteAndNewFileIsPrivate) {
  // Under umask 022 a normally created file would be 0644; the new settings file must be 0600
  // anyway.
  mode_t oldMask = umask(022);
  EXPECT_EQ(AppSetting("ProxyPass", "secret"), "");
  EXPECT_EQ(Mode(file), 0600u);  // holds a password, whatever the umask
  // Each pass sets a mode and then rewrites; the rewrite must keep that mode, and the value must
  // read back.
  for (mode_t mode : {0600u, 0640u, 0644u, 0400u}) {
    // Root may write any file, its own read-only one too; an ordinary
    // user's read-only file is ReadOnlyFileStaysAsItIs's.
    if (mode == 0400u && geteuid() != 0) continue;
    chmod(file.c_str(), mode);
    AppSetting("ProxyPass", "secret" + std::to_string(mode));
    EXPECT_EQ(Mode(file), mode);
    EXPECT_EQ(AppSetting("ProxyPass", ""), "secret" + std::to_string(mode));
  }
  umask(oldMask);
  // Only the settings file remains, so no temporary file was left behind by any rewrite.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"zorp6.config"});
}

// The tests run as root in CI; an ordinary user is "nobody" there.
constexpr uid_t NobodyId = 65534;

// Runs body in a child process as an ordinary user (as the test's own user
// when that is not root) and returns what body returned: "" when all held.
std::string AsOrdinaryUser(const std::function<std::string()>& body) {
  int fds[2];
  // The pipe carries the child's result text back; the parent reads it until end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    // The order is required: supplementary groups and the group id are dropped while still root,
    // because once the user id is dropped the process can no longer change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(NobodyId, NobodyId, NobodyId) != 0 ||
                           setresuid(NobodyId, NobodyId, NobodyId) != 0)) {
      result = "could not become an ordinary user";
    } else {
      result = body();
    }
    // A failed write exits with 2, which the parent reports as an abnormal end.
    if (write(fds[1], result.data(), result.size()) < 0) _exit(2);
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child has closed its end.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Covers a failed fork, a failed wait, a signal and a nonzero exit, adding whatever text the
  // child sent.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child did not end normally: " + out;
  return out;
}

// A file the user may not write raises on every change and keeps its bytes,
// its owner, its bits and its inode; reading and unchanged values still work.
TEST_F(SettingsTest, ReadOnlyFileStaysAsItIs) {
  const bool root = geteuid() == 0;
  const uid_t user = root ? NobodyId : geteuid();
  const gid_t group = root ? NobodyId : getegid();
  // The temporary folder is handed to the ordinary user so that it can reach and create the
  // settings folder.
  ASSERT_EQ(chown(dir.Path().c_str(), user, group), 0);
  // Single quotes and a double space inside the start tag, so any rewrite would show up in the
  // byte comparison.
  const std::string text = "<?xml version='1.0'?>\n<CONFIG  ProxyHost='office' Other=\"x\" />\n";
  struct Case {
    const char* what;
    bool rootsFile;
    mode_t mode;
  } cases[] = {
      {"own 0400", false, 0400}, {"own 0444", false, 0444}, {"root's 0444", true, 0444}, {"root's 0644", true, 0644}};
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a file to root, so an ordinary user runs just the first two cases.
    if (c.rootsFile && !root) continue;  // only root can make one
    ++ran;
    mkdir(folder.c_str(), 0755);
    ASSERT_EQ(chown(folder.c_str(), user, group), 0);
    // Each case starts from a freshly created file with the owner and mode it sets.
    unlink(file.c_str());
    test::WriteFile(file, text);
    ASSERT_EQ(chown(file.c_str(), c.rootsFile ? 0 : user, c.rootsFile ? 0 : group), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    // Runs in the child; failures come back as text because gtest assertions in a forked child
    // would not reach the parent.
    std::string failures = AsOrdinaryUser([&]() -> std::string {
      std::string failed;
      auto expect = [&failed](bool ok, const std::string& what) {
        if (!ok) failed += what + "; ";
      };
      expect(AppSetting("ProxyHost", "") == "office", "read");
      expect(AppSetting("ProxyHost", "office").empty(), "unchanged value");
      expect(AppSetting("ProxyPort", "delete").empty(), "removing an absent setting");
      // Both a change and a delete must raise EFCreateError naming the file, and nothing else.
      for (const char* value : {"elsewhere", "delete"}) {
        try {
          AppSetting("ProxyHost", value);
          failed += std::string("no error for ") + value + "; ";
        } catch (const EFCreateError& e) {
          expect(e.Message() == "Unable to create file \"" + file + "\"", "message: " + e.Message());
        } catch (const std::exception& e) {
          failed += std::string("other error for ") + value + ": " + e.what() + "; ";
        }
      }
      return failed;
    });
    EXPECT_EQ(failures, "");

    EXPECT_EQ(test::ReadFile(file), text);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // An unchanged inode shows the file was not replaced, for example by a renamed new copy.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"zorp6.config"});
  }
  // Guards against every case having been skipped.
  EXPECT_GT(ran, 0);
}

// The real program, run by an ordinary user whose folder holds root's
// read-only settings file: the change is reported and ends the dispatch.
TEST_F(SettingsTest, ProgramReportsASettingsFileTheUserMayNotWrite) {
  const bool root = geteuid() == 0;
  std::vector<std::string> argv;
  if (root) {
    ASSERT_EQ(chown(dir.Path().c_str(), NobodyId, NobodyId), 0);
    // When run as root, setpriv starts the program as nobody with no supplementary groups.
    argv = {"setpriv", "--reuid=" + std::to_string(NobodyId), "--regid=" + std::to_string(NobodyId), "--clear-groups"};
  }
  // A copy the user can reach: the build tree may lie in root's home.
  const std::string program = dir.File("zorp6");
  // Copies the program into the temporary folder and makes it executable, where nobody can run it.
  test::WriteFile(program, test::ReadFile(test::ZorpBinary()));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // Empty DISPLAY and WAYLAND_DISPLAY leave the program without a display; the expected report
  // then arrives on stderr.
  std::map<std::string, std::string> env = {
      {"HOME", dir.Path()}, {"XDG_CONFIG_HOME", dir.Path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  // The sanitizer build's suppressions, where the user can read them.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  if (std::string options = lsan ? lsan : ""; options.find("suppressions=") != std::string::npos) {
    // 13 is the length of "suppressions="; for "suppressions=/s/l.supp:x" the path is "/s/l.supp",
    // and with no colon find returns npos, so substr takes the rest of the string.
    size_t start = options.find("suppressions=") + 13;
    std::string supp = options.substr(start, options.find(':', start) - start);
    test::WriteFile(dir.File("lsan.supp"), test::ReadFile(supp));
    env["LSAN_OPTIONS"] = "suppressions=" + dir.File("lsan.supp") + ":print_suppressions=0";
  }
  // Two command-line proxy settings, each of which would change the file.
  argv.insert(argv.end(), {program, "-proxyHost:elsewhere", "-proxyPort:3128"});

  mkdir(folder.c_str(), 0755);
  if (root) {
    ASSERT_EQ(chown(folder.c_str(), NobodyId, NobodyId), 0);
  }
  const std::string text = "<CONFIG ProxyHost=\"office\"/>\n";
  test::WriteFile(file, text);
  // Run as root, the file is root's (written by root) and 0444; otherwise it is the user's own and
  // 0400.
  ASSERT_EQ(chmod(file.c_str(), root ? 0444 : 0400), 0);

  test::RunResult r = test::RunWithTimeout(argv, env, std::chrono::seconds(20));
  // The program still ends with code 0 after reporting the error.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stderr, "Trellumo for Linux: Unable to create file \"" + file +
                          "\".\n\nPress OK to ignore and risk data corruption.\nPress Abort to kill the program.\n");
  EXPECT_EQ(test::ReadFile(file), text);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The owner is unchanged: root when the test runs as root, else the test's user.
  EXPECT_EQ(st.st_uid, root ? 0u : geteuid());
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"zorp6.config"});
}

TEST_F(SettingsTest, SymbolicLinkIsWrittenThroughToItsTarget) {
  mkdir(folder.c_str(), 0755);
  std::string realDir = dir.Path() + "/real";
  mkdir(realDir.c_str(), 0700);
  test::WriteFile(realDir + "/target.xml", "<CONFIG ProxyPort=\"1\"/>");
  chmod((realDir + "/target.xml").c_str(), 0640);
  // Two hops, the first one relative.
  ASSERT_EQ(symlink((realDir + "/target.xml").c_str(), (realDir + "/middle").c_str()), 0);
  // A relative link is resolved from the link's own folder, so "../real/middle" reaches
  // dir/real/middle and then target.xml.
  ASSERT_EQ(symlink("../real/middle", file.c_str()), 0);
  AppSetting("ProxyHost", "h");
  struct stat st {};
  // lstat checks the link itself, which must still be a link rather than replaced by a file.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The new attribute is appended after the existing one.
  EXPECT_EQ(test::ReadFile(realDir + "/target.xml"), "<CONFIG ProxyPort=\"1\" ProxyHost=\"h\"/>");
  EXPECT_EQ(Mode(realDir + "/target.xml"), 0640u);
  EXPECT_EQ(AppSetting("ProxyHost", ""), "h");

  // A link whose target does not exist yet: the target is created, private.
  std::string dangling = realDir + "/later.xml";
  unlink(file.c_str());
  // A link whose target does not exist; the target is created through the link with mode 0600.
  ASSERT_EQ(symlink(dangling.c_str(), file.c_str()), 0);
  AppSetting("ProxyUser", "u");
  EXPECT_EQ(Mode(dangling), 0600u);
  EXPECT_EQ(AppSetting("ProxyUser", ""), "u");
}

TEST_F(SettingsTest, LinkToSomethingOtherThanAFileIsNeverReplaced) {
  mkdir(folder.c_str(), 0755);
  std::string loopA = folder + "a";
  // file and a point at each other, so resolving either never ends.
  ASSERT_EQ(symlink(loopA.c_str(), file.c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), loopA.c_str()), 0);
  EXPECT_THROW(AppSetting("ProxyHost", "h"), EFOpenError);  // a loop
  unlink(file.c_str());
  std::string sub = dir.Path() + "/a-folder";
  mkdir(sub.c_str(), 0755);
  // A link to a folder: reading and writing both raise EFOpenError, and the folder stays a folder.
  ASSERT_EQ(symlink(sub.c_str(), file.c_str()), 0);
  EXPECT_THROW(AppSetting("ProxyHost", ""), EFOpenError);
  EXPECT_THROW(AppSetting("ProxyHost", "h"), EFOpenError);
  struct stat st {};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Everything but the root's start tag comes through byte for byte.
TEST_F(SettingsTest, RewriteKeepsEveryByteOutsideTheRootStartTag) {
  mkdir(folder.c_str(), 0755);
  // Byte-order mark, CRLF line ends, a comment, a processing instruction and a DOCTYPE before the
  // root, all to be kept exactly.
  const std::string head =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- proxy for the office -->\r\n"
      "<?editor keep-this?>\n<!DOCTYPE CONFIG>\n";
  const std::string tail =
      "\n  <!-- inner -->\n  <Extra a='1'>t &amp; <![CDATA[<x>]]></Extra>\n  <?pi inner?>\n</CONFIG>\n<!-- after -->\n";
  test::WriteFile(file, head + "<CONFIG\n   Other='k&quot;eep' ProxyPort=\"8080\" >" + tail);
  AppSetting("ProxyHost", "h");
  // Only the root start tag is rewritten: single spaces, double quotes, no space before the
  // closing bracket, with &quot; kept escaped.
  EXPECT_EQ(test::ReadFile(file), head + "<CONFIG Other=\"k&quot;eep\" ProxyPort=\"8080\" ProxyHost=\"h\">" + tail);
  AppSetting("ProxyPort", "delete");
  EXPECT_EQ(test::ReadFile(file), head + "<CONFIG Other=\"k&quot;eep\" ProxyHost=\"h\">" + tail);
  // Reading decodes &quot; back to a double quote.
  EXPECT_EQ(AppSetting("Other", ""), "k\"eep");
}

TEST_F(SettingsTest, ValuesWithMarkupAndControlCharactersReadBackExactly) {
  // Tab, newline and carriage return must be escaped, since XML parsers turn them into spaces in
  // attribute values; markup characters and an existing &amp; must also survive.
  const std::string value = "a&b<c>d\"e'f\tg\nh\ri &amp; \xC3\xA9";
  AppSetting("ProxyPass", value);
  EXPECT_EQ(AppSetting("ProxyPass", ""), value);
  AppSetting("ProxyUser", "u");  // a second rewrite reads the first one's text
  EXPECT_EQ(AppSetting("ProxyPass", ""), value);
}

TEST_F(SettingsTest, DeeplyNestedContentIsKeptAndSaved) {
  mkdir(folder.c_str(), 0755);
  // A hundred thousand nested elements, which must be kept and saved unchanged.
  constexpr int Depth = 100000;
  std::string nested;
  for (int i = 0; i < Depth; ++i) nested += "<a>";
  nested += "x";
  for (int i = 0; i < Depth; ++i) nested += "</a>";
  test::WriteFile(file, "<CONFIG ProxyPort=\"1\">" + nested + "</CONFIG>");
  AppSetting("ProxyHost", "deep");
  EXPECT_EQ(test::ReadFile(file), "<CONFIG ProxyPort=\"1\" ProxyHost=\"deep\">" + nested + "</CONFIG>");
  EXPECT_EQ(AppSetting("ProxyHost", ""), "deep");
}

TEST(SettingsDocumentTest, NewDocumentAndMalformedTexts) {
  // A new document holds no settings until one is set; Set and Remove return whether anything
  // changed.
  TSettingsDocument doc;
  EXPECT_TRUE(doc.Set("ProxyHost", "h"));
  EXPECT_FALSE(doc.Set("ProxyHost", "h"));
  EXPECT_EQ(doc.Text(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CONFIG ProxyHost=\"h\"/>\n");
  EXPECT_FALSE(doc.Remove("ProxyPort"));
  // Empty text, whitespace only, a comment without a root, an unterminated tag, a mismatched end
  // tag, a repeated attribute with an unterminated value, and two roots must all be rejected.
  for (const char* text : {"", "   ", "<!-- only a comment -->", "<CONFIG", "<CONFIG a=\"1\"></OTHER>",
                           "<CONFIG a=\"1\" a=\"2/>", "<a/><b/>"}) {
    try {
      TSettingsDocument::Parse(text, "/p");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EXMLReadError& e) {
      // Each error message begins with the given path and the offset of the failure.
      EXPECT_TRUE(e.Message().starts_with("In '/p' (offset ")) << e.Message();
    }
  }
}

}  // namespace
}  // namespace zorp
