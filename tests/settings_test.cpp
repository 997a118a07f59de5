#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace zorp {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.Path()};
  std::string folder = dir.Path() + "/Trellumo for Linux/";
  std::string file = folder + "zorp6.config";

  mode_t Mode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Names in the settings folder: a write leaves no temporary file behind.
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  timespec MTime() {
    struct stat st{};
    stat(file.c_str(), &st);
    return st.st_mtim;
  }
};

TEST_F(SettingsTest, FolderFollowsXdgOrHome) {
  EXPECT_EQ(SettingsFolder(), folder);
  test::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(SettingsFolder(), "/home/u/.config/Trellumo for Linux/");
}

TEST_F(SettingsTest, ReadWithoutFileCreatesFolderButNoFile) {
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  EXPECT_TRUE(test::FileExists(folder));
  EXPECT_FALSE(test::FileExists(file));
}

TEST_F(SettingsTest, WriteReadDeleteKeepsValuesExactly) {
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
  mkdir(folder.c_str(), 0755);
  test::WriteFile(file, "<?xml version=\"1.0\"?>\n<CONFIG Other=\"keep\" ProxyPort=\"8080\"><Extra a=\"1\">t</Extra></CONFIG>\n");
  AppSetting("ProxyHost", "h");
  std::string text = test::ReadFile(file);
  EXPECT_NE(text.find("Other=\"keep\""), std::string::npos);
  EXPECT_NE(text.find("<Extra a=\"1\">t</Extra>"), std::string::npos);
  EXPECT_EQ(AppSetting("ProxyPort", ""), "8080");
}

TEST_F(SettingsTest, UnchangedValuesLeaveTheFileAlone) {
  AppSetting("ProxyHost", "h");
  timespec before = MTime();
  usleep(20000);
  AppSetting("ProxyHost", "h");       // same value
  AppSetting("ProxyUser", "delete");  // nothing to remove
  AppSetting("ProxyHost", "");        // read
  timespec after = MTime();
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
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
  mode_t oldMask = umask(022);
  EXPECT_EQ(AppSetting("ProxyPass", "secret"), "");
  EXPECT_EQ(Mode(file), 0600u);  // holds a password, whatever the umask
  for (mode_t mode : {0600u, 0640u, 0644u, 0400u}) {
    chmod(file.c_str(), mode);
    AppSetting("ProxyPass", "secret" + std::to_string(mode));
    EXPECT_EQ(Mode(file), mode);
    EXPECT_EQ(AppSetting("ProxyPass", ""), "secret" + std::to_string(mode));
  }
  umask(oldMask);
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
  ASSERT_EQ(symlink("../real/middle", file.c_str()), 0);
  AppSetting("ProxyHost", "h");
  struct stat st{};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::ReadFile(realDir + "/target.xml"), "<CONFIG ProxyPort=\"1\" ProxyHost=\"h\"/>");
  EXPECT_EQ(Mode(realDir + "/target.xml"), 0640u);
  EXPECT_EQ(AppSetting("ProxyHost", ""), "h");

  // A link whose target does not exist yet: the target is created, private.
  std::string dangling = realDir + "/later.xml";
  unlink(file.c_str());
  ASSERT_EQ(symlink(dangling.c_str(), file.c_str()), 0);
  AppSetting("ProxyUser", "u");
  EXPECT_EQ(Mode(dangling), 0600u);
  EXPECT_EQ(AppSetting("ProxyUser", ""), "u");
}

TEST_F(SettingsTest, LinkToSomethingOtherThanAFileIsNeverReplaced) {
  mkdir(folder.c_str(), 0755);
  std::string loopA = folder + "a";
  ASSERT_EQ(symlink(loopA.c_str(), file.c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), loopA.c_str()), 0);
  EXPECT_THROW(AppSetting("ProxyHost", "h"), EFOpenError);  // a loop
  unlink(file.c_str());
  std::string sub = dir.Path() + "/a-folder";
  mkdir(sub.c_str(), 0755);
  ASSERT_EQ(symlink(sub.c_str(), file.c_str()), 0);
  EXPECT_THROW(AppSetting("ProxyHost", ""), EFOpenError);
  EXPECT_THROW(AppSetting("ProxyHost", "h"), EFOpenError);
  struct stat st{};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Everything but the root's start tag comes through byte for byte.
TEST_F(SettingsTest, RewriteKeepsEveryByteOutsideTheRootStartTag) {
  mkdir(folder.c_str(), 0755);
  const std::string head =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- proxy for the office -->\r\n"
      "<?editor keep-this?>\n<!DOCTYPE CONFIG>\n";
  const std::string tail =
      "\n  <!-- inner -->\n  <Extra a='1'>t &amp; <![CDATA[<x>]]></Extra>\n  <?pi inner?>\n</CONFIG>\n<!-- after -->\n";
  test::WriteFile(file, head + "<CONFIG\n   Other='k&quot;eep' ProxyPort=\"8080\" >" + tail);
  AppSetting("ProxyHost", "h");
  EXPECT_EQ(test::ReadFile(file), head + "<CONFIG Other=\"k&quot;eep\" ProxyPort=\"8080\" ProxyHost=\"h\">" + tail);
  AppSetting("ProxyPort", "delete");
  EXPECT_EQ(test::ReadFile(file), head + "<CONFIG Other=\"k&quot;eep\" ProxyHost=\"h\">" + tail);
  EXPECT_EQ(AppSetting("Other", ""), "k\"eep");
}

TEST_F(SettingsTest, ValuesWithMarkupAndControlCharactersReadBackExactly) {
  const std::string value = "a&b<c>d\"e'f\tg\nh\ri &amp; \xC3\xA9";
  AppSetting("ProxyPass", value);
  EXPECT_EQ(AppSetting("ProxyPass", ""), value);
  AppSetting("ProxyUser", "u");  // a second rewrite reads the first one's text
  EXPECT_EQ(AppSetting("ProxyPass", ""), value);
}

TEST_F(SettingsTest, DeeplyNestedContentIsKeptAndSaved) {
  mkdir(folder.c_str(), 0755);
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
  TSettingsDocument doc;
  EXPECT_TRUE(doc.Set("ProxyHost", "h"));
  EXPECT_FALSE(doc.Set("ProxyHost", "h"));
  EXPECT_EQ(doc.Text(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CONFIG ProxyHost=\"h\"/>\n");
  EXPECT_FALSE(doc.Remove("ProxyPort"));
  for (const char* text : {"", "   ", "<!-- only a comment -->", "<CONFIG", "<CONFIG a=\"1\"></OTHER>",
                           "<CONFIG a=\"1\" a=\"2/>", "<a/><b/>"}) {
    try {
      TSettingsDocument::Parse(text, "/p");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EXMLReadError& e) {
      EXPECT_TRUE(e.Message().starts_with("In '/p' (offset ")) << e.Message();
    }
  }
}

}  // namespace
}  // namespace zorp
