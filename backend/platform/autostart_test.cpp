/*
 * Tests the Linux login-start entry end to end in a throwaway config directory. They cover
 * enabling twice, the entry states GetStartup accepts or rejects, and the failures for an
 * unreadable entry, an unusable directory and a missing home. They also check the escaping of Exec
 * values. The fixture points XDG_CONFIG_HOME at a fresh mkdtemp directory and restores the earlier
 * environment afterwards.
 */
#include "platform/autostart.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a fresh directory for one test.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrano-autostart-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place and returns it, and the path is copied into
    // config_ before tmpl goes out of scope.
    config_ = ::mkdtemp(tmpl);
    // Both variables are saved, since a test may unset them.
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
    }
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    // XDG_CONFIG_HOME is unset first so that it ends up unset when it had no earlier value.
    unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(config_);
  }
  fs::path entry() const { return config_ / "autostart" / "veltrano-vpn.desktop"; }
  void writeEntry(const std::string& text) {
    fs::create_directories(entry().parent_path());
    std::ofstream(entry()) << text;
  }
  std::string readEntry() const {
    std::ifstream in(entry());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path config_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Autostart, EnableTwiceGivesOneEntryWithTheCurrentQuotedPath) {
  EXPECT_EQ(GetStartup().value(), false);
  ASSERT_TRUE(SetStartup(true));
  // An older entry written between the two enables checks that the second enable replaces it.
  writeEntry("[Desktop Entry]\nExec=\"/opt/old/veltrano\"\n");
  ASSERT_TRUE(SetStartup(true));
  // A single file in the directory shows that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
  std::string exe = executablePath().value().string();
  EXPECT_EQ(readEntry(), "[Desktop Entry]\nType=Application\nName=Veltrano VPN\nExec=\"" + exe +
                             "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(GetStartup().value(), true);

  ASSERT_TRUE(SetStartup(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(GetStartup().value(), false);
  ASSERT_TRUE(SetStartup(false)) << "disabling without an entry succeeds";
}

TEST_F(Autostart, EntryStates) {
  struct Case {
    std::string text;
    std::optional<bool> enabled;
    std::string error;
  };
  // The cases cover an accepted entry with arguments, Hidden=true counting as disabled, a missing
  // group, an Exec only in another group, an empty Exec and a line without an equals sign.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/usr/local/bin/other\" --flag\n", true, ""},
      {"# comment\n[Desktop Entry]\nExec=/usr/bin/veltrano\nHidden=true\n", false, ""},
      {"[Other Group]\nExec=/usr/bin/veltrano\n", std::nullopt,
       "failed to read autostart entry: no [Desktop Entry] group"},
      {"[Desktop Entry]\nName=Veltrano VPN\n[Other]\nExec=/usr/bin/veltrano\n", std::nullopt,
       "failed to read autostart entry: no Exec key in [Desktop Entry]"},
      {"[Desktop Entry]\nExec=\n", std::nullopt, "failed to read autostart entry: no Exec key in [Desktop Entry]"},
      {"[Desktop Entry]\n\x01garbage\n", std::nullopt,
       "failed to read autostart entry: malformed line in [Desktop Entry]: \x01garbage"},
  };
  for (const auto& c : cases) {
    writeEntry(c.text);
    auto got = GetStartup();
    if (c.enabled) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.enabled) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(Autostart, UnreadableEntryAndUnusableDirectory) {
  // A directory where the entry should be opens but cannot be read, and rename cannot replace it.
  fs::create_directories(entry());
  auto got = GetStartup();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read autostart entry: is a directory");
  auto written = SetStartup(true);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("failed to write autostart entry: ")) << written.error().text();
  EXPECT_TRUE(fs::is_directory(entry())) << "a failed enable leaves what was there";

  fs::remove_all(config_ / "autostart");
  // A plain file where the autostart directory should be makes create_directories fail.
  std::ofstream(config_ / "autostart") << "a file";
  written = SetStartup(true);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("failed to open autostart directory: ")) << written.error().text();

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // Without either variable there is no directory, for disabling as well as for reading.
  EXPECT_EQ(SetStartup(false).error().text(), "failed to open autostart directory: no home directory");
  EXPECT_EQ(GetStartup().error().text(), "failed to open autostart directory: no home directory");
}

TEST(DesktopExecValue, QuotesAndEscapes) {
  // The expected values are raw strings: two backslashes come before each of ", $ and `, four
  // stand for a backslash, and %% for a percent sign.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/veltrano/veltrano", R"("/opt/veltrano/veltrano")"},
      {"/home/a b/Veltrano VPN/veltrano", R"("/home/a b/Veltrano VPN/veltrano")"},
      {"/tmp/we\"ird$`x", R"("/tmp/we\\"ird\\$\\`x")"},
      {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
      {"/tmp/100%/v", R"("/tmp/100%%/v")"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(desktopExecValue(path).value(), want) << path;
  EXPECT_EQ(desktopExecValue("/tmp/a\nb").error().text(), "executable path contains a line break");
}

}  // namespace
}  // namespace veltrano::platform
