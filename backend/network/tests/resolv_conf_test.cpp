/*
 * Tests how the resolver file is replaced by one naming the tunnel's servers and restored
 * afterward. The written file starts with a marker, lists the servers, then keeps the original in
 * comment lines prefixed "#|", which restoring reads back. A file without the marker or without
 * that section is not ours and is left alone. Writing either renames a new file over the path or
 * rewrites it in place; the in-place way keeps the inode, as a bind-mounted file needs.
 */
#include "network/resolv_conf.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "network/tests/file_text.h"
#include "platform/tests/temp_dir.h"

namespace veltrano::network {
namespace {

namespace fs = std::filesystem;

// Holds a comment and an empty line, so the kept copy must preserve both exactly.
const std::string kOriginal = "# from DHCP\nnameserver 192.168.1.1\nsearch lan\n\noptions edns0\n";

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(ResolvConf, OurFileNamesTheServersFirstAndKeepsTheOriginal) {
  // The second argument holds the original's text and its link target; an empty target means the
  // original was a plain file.
  std::string ours = tunnelResolvConf({"10.64.0.1", "fd00::1"}, {kOriginal, ""});
  EXPECT_EQ(ours, std::string(kResolvConfMarker) +
                      "\nnameserver 10.64.0.1\nnameserver fd00::1\n# veltrano-original:\n"
                      "#|# from DHCP\n#|nameserver 192.168.1.1\n#|search lan\n#|\n#|options edns0\n");
  auto kept = keptResolvConf(ours);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, kOriginal);
  EXPECT_EQ(kept->linkTarget, "");
  EXPECT_FALSE(keptResolvConf(kOriginal));
  EXPECT_FALSE(keptResolvConf(std::string(kResolvConfMarker) + "\nnameserver 10.64.0.1\n")) << "no original section";
}

TEST(ResolvConf, WriteAndRestore) {
  struct Case {
    const char* name;
    bool inPlace;
  };
  for (const auto& c : {Case{"renamed over", false}, Case{"rewritten in place", true}}) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("veltrano-resolv");
    auto file = dir.path() / "resolv.conf";
    write(file, kOriginal);
    auto before = inode(file);
    ASSERT_TRUE(writeTunnelResolvConf(file, {"10.64.0.1"}, c.inPlace));
    EXPECT_TRUE(fileText(file).starts_with(std::string(kResolvConfMarker) + "\nnameserver 10.64.0.1\n"));
    EXPECT_EQ(inode(file) == before, c.inPlace) << "a bind mount keeps its inode; elsewhere the file is replaced";
    // Mode 0644 on both the rename path and the in-place path.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    auto restored = restoreResolvConf(file, c.inPlace);
    ASSERT_TRUE(restored);
    // The outer result is success; the inner true means a file of ours was found and put back.
    EXPECT_TRUE(*restored);
    EXPECT_EQ(fileText(file), kOriginal);
    // The temporary file that the rename path uses does not remain.
    EXPECT_FALSE(fs::exists(dir.path() / "resolv.conf.veltrano-new"));
  }
}

TEST(ResolvConf, FileOfAKilledRunIsRestoredBeforeANewOneIsWritten) {
  platform::TempDir dir("veltrano-resolv");
  auto file = dir.path() / "resolv.conf";
  write(file, kOriginal);
  ASSERT_TRUE(writeTunnelResolvConf(file, {"10.64.0.1"}, false));
  // The run was killed here; the next keeps the true original, not the first run's file.
  ASSERT_TRUE(writeTunnelResolvConf(file, {"10.99.0.1"}, false));
  // The second write took the kept original, not the first run's file, so the first server is
  // gone.
  EXPECT_EQ(fileText(file).find("10.64.0.1"), std::string::npos);
  ASSERT_TRUE(restoreResolvConf(file, false));
  EXPECT_EQ(fileText(file), kOriginal);
}

TEST(ResolvConf, AFileNotOursIsLeftAlone) {
  platform::TempDir dir("veltrano-resolv");
  auto file = dir.path() / "resolv.conf";
  write(file, kOriginal);
  auto restored = restoreResolvConf(file, false);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_EQ(fileText(file), kOriginal);
  // A missing path also counts as not ours: success, with false.
  auto missing = restoreResolvConf(dir.path() / "absent", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(ResolvConf, SymbolicLinkIsReplacedAndComesBackAsTheLink) {
  struct Case {
    const char* name;
    bool targetExists;
  };
  // The tunnel file replaces the link itself. The target, present or not, is neither written nor
  // created, and restoring brings back the link with its relative text.
  for (const auto& c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("veltrano-resolv");
    auto target = dir.path() / "managed" / "resolv.conf";
    fs::create_directories(target.parent_path());
    if (c.targetExists) write(target, kOriginal);
    auto file = dir.path() / "resolv.conf";
    fs::create_symlink("managed/resolv.conf", file);

    ASSERT_TRUE(writeTunnelResolvConf(file, {"10.64.0.1"}, false));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_EQ(c.targetExists ? fileText(target) : "", c.targetExists ? kOriginal : "") << "the link's target is never written";
    EXPECT_FALSE(!c.targetExists && fs::exists(target));

    ASSERT_TRUE(restoreResolvConf(file, false));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_EQ(fs::read_symlink(file), "managed/resolv.conf");
  }
}

}  // namespace
}  // namespace veltrano::network
