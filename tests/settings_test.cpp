#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace zorp
