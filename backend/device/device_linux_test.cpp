/*
 * Checks the Linux identifier, OS version and interface sources. The LinuxRoot fixture makes a
 * temporary directory and passes it as the root the Linux sources read from. Each test writes only
 * the files it needs (etc/machine-id, etc/os-release, the DMI product_uuid) and then checks which
 * source wins. The last test reads the real interface list of the machine running it.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "device/device.h"
#include "device/linux_sources.h"
#include "device/network_interfaces.h"

namespace veltrano::device {
namespace {

namespace fs = std::filesystem;

class LinuxRoot : public ::testing::Test {
 protected:
  LinuxRoot() {
    // mkdtemp replaces the six X characters to create a fresh directory. The destructor removes
    // the whole tree.
    char tmpl[] = "/tmp/veltrano-device-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~LinuxRoot() override { fs::remove_all(root); }
  void write(const std::string& relative, const std::string& text) {
    // Parent directories are made first so that nested paths such as sys/class/dmi/id can be
    // written.
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  }
  fs::path root;
};

TEST_F(LinuxRoot, IdentifierSources) {
  auto sources = linuxSources(root);
  EXPECT_EQ(sources->platform(), "linux");

  // With no files at all both sources fail, so each call yields a new random UUID.
  UUIDResult random = GetSystemUUIDWithSource(*sources);
  EXPECT_EQ(random.Source, "random_fallback");
  EXPECT_NE(random.UUID, GetSystemUUIDWithSource(*sources).UUID);

  // A 32-digit machine-id is split into 8-4-4-4-12 groups with its mixed case kept. The
  // fingerprint is the first 12 digits without hyphens.
  write("etc/machine-id", "0123456789abcdef0123456789ABCDEF\n");
  UUIDResult machineId = GetSystemUUIDWithSource(*sources);
  EXPECT_EQ(machineId.UUID, "01234567-89ab-cdef-0123-456789ABCDEF");
  EXPECT_EQ(machineId.Source, "linux_machine_id");
  EXPECT_EQ(GetMachineFingerprint(*sources), "0123456789ab");

  // A placeholder product_uuid is invalid, so the machine-id still wins. A valid one then takes
  // over as linux_hardware.
  write("sys/class/dmi/id/product_uuid", "Not Available\n");
  EXPECT_EQ(GetSystemUUIDWithSource(*sources).Source, "linux_machine_id");

  write("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f384e32\n");
  UUIDResult hardware = GetSystemUUIDWithSource(*sources);
  EXPECT_EQ(hardware.UUID, "4c4c4544-0042-3510-8052-b4c04f384e32");
  EXPECT_EQ(hardware.Source, "linux_hardware");
}

TEST_F(LinuxRoot, MalformedMachineIdIsNotUsed) {
  // The three cases are too short, all zeros, and a non-hexadecimal last digit.
  for (const char* text : {"0123456789abcdef", "00000000000000000000000000000000", "0123456789abcdef0123456789abcdeg"}) {
    write("etc/machine-id", text);
    EXPECT_FALSE(getLinuxMachineId(root).Success) << text;
  }
}

TEST_F(LinuxRoot, OsVersion) {
  struct Case {
    std::string osRelease;
    std::string want;
  };
  // PRETTY_NAME wins when present. Otherwise NAME and VERSION_ID are joined by a space, with
  // quotes and backslash escapes removed and comment lines skipped. An empty file gives "unknown".
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME='Arch \\\"Linux\\\"'\nVERSION_ID=rolling\n", "Arch \"Linux\" rolling"},
      {"# comment\nNAME=Plain\n", "Plain"},
      {"", "unknown"},
  };
  EXPECT_EQ(getLinuxVersion(root), "unknown");
  for (const auto& c : cases) {
    write("etc/os-release", c.osRelease);
    EXPECT_EQ(getLinuxVersion(root), c.want) << c.osRelease;
  }
  EXPECT_EQ(getLinuxDeviceModel("box"), "box");
  EXPECT_FALSE(getLinuxDeviceModel("").empty());
}

// Reads the real machine's interface list, so it needs a loopback interface named lo carrying
// 127.0.0.1.
TEST(ActiveInterface, RealListHasLoopback) {
  auto list = listNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  auto lo = std::ranges::find(*list, std::string("lo"), &NetworkInterface::name);
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_NE(std::ranges::find(lo->addresses, std::string("127.0.0.1")), lo->addresses.end());
  EXPECT_FALSE(GetActiveNetworkInterface().empty());
}

}  // namespace
}  // namespace veltrano::device
