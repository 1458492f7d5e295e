/*
 * Tests the platform-independent device code and the Windows sources without running any tool. A
 * FakeCommandExecutor returns canned output, often read from fixture files, for exact command
 * lines and records the lines it was asked to run. The tests cover UUID validation and generation,
 * the order of the Windows identifier sources and their error texts, the tool timeout, version and
 * host-name fallbacks, the JSON shapes, and the choice and naming of the active network interface.
 * AppVersionEnv saves and restores APP_VERSION around the test that changes it.
 */
#include "device/device.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "device/network_interfaces.h"
#include "device/windows_sources.h"
#include "core/tests/test_environment.h"
#include "platform/tests/fake_command_executor.h"

namespace veltrano::device {
namespace {

namespace fs = std::filesystem;
using platform::CommandOutput;
using platform::FakeCommandExecutor;

// These are the exact command lines the Windows sources run, and the fake executor matches on
// these strings.
const char* const kWmic = "wmic csproduct get UUID";
const char* const kReg = "reg query HKLM\\SOFTWARE\\Microsoft\\Cryptography /v MachineGuid";

std::string fixture(const std::string& name) {
  // Binary mode keeps the fixtures' carriage returns as written, so the parsers see the tools'
  // real line endings.
  std::ifstream in(fs::path(VELTRANO_WINDOWS_FIXTURES) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A command that produced output and also reported an error, as when a tool exits with a non-zero
// status.
CommandOutput failed(std::string output, std::string error) { return {std::move(output), core::Error(std::move(error))}; }

TEST(IsValidUUID, Rules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only the hyphenated 8-4-4-4-12 form passes; bare digits, braces, a trailing space or a shifted
  // hyphen all fail. The all-F check is case-sensitive, so the lower-case all-f form is valid. The
  // placeholder words fail in any case.
  const Case cases[] = {
      {"", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"Not Available", false},
      {"NOT AVAILABLE", false},
      {"To Be Filled By O.E.M.", false},
      {"to be filled by o.e.m.", false},
      {"4c4c454400423510805 2b4c04f384e32", false},
      {"4C4C4544004235108052B4C04F384E32", false},
      {"4C4C4544-0042-3510-8052-B4C04F384E32", true},
      {"4c4c4544-0042-3510-8052-b4c04f384e32", true},
      {"4c4c4544-0042-3510-8052-b4c04f384e3g", false},
      {"4c4c4544-0042-3510-8052-b4c04f384e32 ", false},
      {"{4c4c4544-0042-3510-8052-b4c04f384e32}", false},
      {"4c4c45440-042-3510-8052-b4c04f384e32", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUUID(c.text), c.valid) << '"' << c.text << '"';
}

TEST(RandomUUID, VersionFourAndFreshEachTime) {
  std::string a = randomUUID();
  std::string b = randomUUID();
  EXPECT_NE(a, b);
  for (const auto& u : {a, b}) {
    EXPECT_TRUE(isValidUUID(u)) << u;
    // Position 14 holds the version digit, and position 19 holds the variant digit, which must be
    // 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    // The lambda lowers a copy, so equality shows the UUID was already all lower case.
    EXPECT_EQ(u, [&] {
      std::string lower = u;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());
  }
}

class WindowsDevice : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCommandExecutor> executor = std::make_shared<FakeCommandExecutor>();
  // The fixture gives the sources a reported version and a host name directly, so these become the
  // OS version and device model.
  std::shared_ptr<SystemSources> sources = windowsSources(executor, "10.0.19045 Build 19045", "DESK-7");
};

TEST_F(WindowsDevice, HardwareUUIDKeepsItsCase) {
  executor->on(kWmic, {fixture("wmic_csproduct_uuid.txt"), std::nullopt});
  UUIDResult r = GetSystemUUIDWithSource(*sources);
  // The hardware UUID keeps its upper case, and once it is valid the registry is never queried.
  EXPECT_EQ(toJson(r).dump(),
            R"({"uuid":"4C4C4544-0042-3510-8052-B4C04F384E32","source":"windows_hardware","success":true})");
  EXPECT_EQ(executor->commandLines(), std::vector<std::string>{kWmic});
  EXPECT_EQ(GetMachineFingerprint(*sources), "4C4C45440042");
}

TEST_F(WindowsDevice, AllZeroHardwareUUIDFallsThroughToTheRegistry) {
  // The all-zero hardware UUID is rejected, so the registry is asked next, and the recorded
  // command lines confirm that order.
  executor->on(kWmic, {fixture("wmic_csproduct_uuid_zero.txt"), std::nullopt});
  executor->on(kReg, {fixture("reg_query_machineguid.txt"), std::nullopt});
  UUIDResult r = GetSystemUUIDWithSource(*sources);
  EXPECT_EQ(r.UUID, "5f1a2b3c-4d5e-4f70-8192-a3b4c5d6e7f8");
  EXPECT_EQ(r.Source, "windows_registry");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(executor->commandLines(), (std::vector<std::string>{kWmic, kReg}));
  EXPECT_EQ(GetMachineFingerprint(*sources), "5f1a2b3c4d5e");
}

TEST_F(WindowsDevice, SourceErrors) {
  struct Case {
    CommandOutput wmic, reg;
    std::string hardwareError, registryError;
  };
  // The rows are: both tools failing with an exit status; wmic timing out while reg prints the key
  // without a MachineGuid line; placeholder and malformed values; and output with a header but no
  // value. A command error gives the tool's prefixed message even when reg printed text. Output
  // without a valid value gives "No valid ...".
  const Case cases[] = {
      {failed("", "exit status 1"), failed("ERROR: The system was unable to find the specified registry key or value.",
                                           "exit status 1"),
       "WMIC command failed: exit status 1", "Registry query failed: exit status 1"},
      {failed("", "context deadline exceeded"), {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", std::nullopt},
       "WMIC command failed: context deadline exceeded", "No valid MachineGuid found"},
      {{"UUID\r\r\nNot Available\r\r\n", std::nullopt}, {"    MachineGuid    REG_SZ    not-a-guid", std::nullopt},
       "No valid hardware UUID found", "No valid MachineGuid found"},
      {{"UUID", std::nullopt}, {"    MachineGuid    REG_SZ    ", std::nullopt}, "No valid hardware UUID found",
       "No valid MachineGuid found"},
  };
  for (const auto& c : cases) {
    auto exec = std::make_shared<FakeCommandExecutor>();
    exec->on(kWmic, c.wmic);
    exec->on(kReg, c.reg);
    UUIDResult hw = getWindowsHardwareUUID(*exec);
    UUIDResult reg = getWindowsMachineGuid(*exec);
    EXPECT_FALSE(hw.Success);
    EXPECT_EQ(hw.Error, c.hardwareError);
    EXPECT_FALSE(reg.Success);
    EXPECT_EQ(reg.Error, c.registryError);
  }
}

TEST_F(WindowsDevice, BothSourcesFailingGivesAFreshRandomUUIDEachCall) {
  executor->on(kWmic, failed("", "exit status 1"));
  executor->on(kReg, failed("", "exit status 1"));
  // Nothing is remembered between calls, so two failing look-ups produce two different random
  // UUIDs. Each is reported as a success with no error.
  UUIDResult first = GetSystemUUIDWithSource(*sources);
  UUIDResult second = GetSystemUUIDWithSource(*sources);
  for (const auto& r : {first, second}) {
    EXPECT_EQ(r.Source, "random_fallback");
    EXPECT_TRUE(r.Success);
    EXPECT_TRUE(r.Error.empty());
    EXPECT_TRUE(isValidUUID(r.UUID)) << r.UUID;
  }
  EXPECT_NE(first.UUID, second.UUID);
}

TEST_F(WindowsDevice, ToolsGetFiveSeconds) {
  core::Clock::time_point start = core::Clock::now();
  std::optional<core::Clock::time_point> deadline;
  // The handler records the deadline of the context it receives. The two bounds below pin that
  // deadline at five seconds from the call.
  executor->setHandler([&](const core::Context& ctx, const std::vector<std::string>&) {
    deadline = ctx.deadline();
    return CommandOutput{};
  });
  ASSERT_TRUE(execWithTimeout(*executor, "wmic", {"csproduct", "get", "UUID"}));
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline - start, std::chrono::seconds(5));
  EXPECT_LE(*deadline - core::Clock::now(), std::chrono::seconds(5));
}

TEST(WindowsVersion, ReportedThenVerThenFallbacks) {
  struct Case {
    std::string reported;
    std::optional<CommandOutput> ver;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.22631 Build 22631", std::nullopt, "10.0.22631 Build 22631"},
      {"", CommandOutput{fixture("cmd_ver.txt"), std::nullopt}, "10.0.19045.3803"},
      {"", CommandOutput{"Microsoft Windows Version 10", std::nullopt}, "unknown"},
      {"", failed("", "exec: \"cmd\": executable file not found in $PATH"), "11"},
  };
  for (const auto& c : cases) {
    FakeCommandExecutor exec;
    if (c.ver) exec.on("cmd /c ver", *c.ver);
    EXPECT_EQ(getWindowsVersion(exec, c.reported), c.want);
    EXPECT_EQ(exec.commandLines().size(), c.reported.empty() ? 1u : 0u);
  }
  // Major, minor and build are joined by dots, followed by "Build" and the build number again.
  EXPECT_EQ(formatWindowsVersion(10, 0, 19045), "10.0.19045 Build 19045");
  // An empty host name gives "amd64" instead.
  EXPECT_EQ(getWindowsDeviceModel(""), "amd64");
  EXPECT_EQ(getWindowsDeviceModel("DESK-7"), "DESK-7");
}

class AppVersionEnv : public WindowsDevice {
 protected:
  // The test's outcome depends on APP_VERSION, so any outside value is kept, cleared here and put
  // back in TearDown.
  void SetUp() override {
    if (const char* v = getenv("APP_VERSION")) saved_ = v;
    core::unsetEnv("APP_VERSION");
  }
  void TearDown() override {
    if (saved_) core::setEnv("APP_VERSION", *saved_);
    else core::unsetEnv("APP_VERSION");
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(AppVersionEnv, DeviceInfoMembersAndAppVersion) {
  executor->on(kWmic, {fixture("wmic_csproduct_uuid.txt"), std::nullopt});
  auto info = GetDeviceInfo(*sources);
  ASSERT_TRUE(info) << info.error().text();
  nlohmann::ordered_json json = toJson(*info);
  std::vector<std::string> keys;
  // items() walks ordered_json in insertion order, so this checks the member order that toJson
  // writes.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "os", "osVersion", "deviceModel", "uuid", "appVersion",
                                            "lastUpdated"}));
  EXPECT_EQ(json["platform"], "windows");
  EXPECT_EQ(json["os"], "windows");
  EXPECT_EQ(json["osVersion"], "10.0.19045 Build 19045");
  EXPECT_EQ(json["deviceModel"], "DESK-7");
  EXPECT_EQ(json["uuid"], "4C4C4544-0042-3510-8052-B4C04F384E32");
  EXPECT_EQ(json["appVersion"], "0.1.0");
  // 2025-03-01T14:05:09+01:00 or ...Z
  std::string stamp = json["lastUpdated"];
  // The stamp is 20 characters with a Z suffix or 25 with a +hh:mm or -hh:mm offset. The
  // ten-character date always comes before the T.
  EXPECT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
  EXPECT_EQ(stamp[10], 'T') << stamp;

  core::setEnv("APP_VERSION", "2.4.0");
  EXPECT_EQ(GetDeviceInfo(*sources)->AppVersion, "2.4.0");
  // An empty value counts as unset.
  core::setEnv("APP_VERSION", "");
  EXPECT_EQ(GetDeviceInfo(*sources)->AppVersion, "0.1.0");

  nlohmann::ordered_json result = toJson(GetDeviceInfoResult(*sources));
  // A success has only "info" and "success", because an empty error is left out.
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["info"]["uuid"], "4C4C4544-0042-3510-8052-B4C04F384E32");
  EXPECT_EQ(toJson(DeviceResult{std::nullopt, false, "failed to get system UUID: x"}).dump(),
            R"({"success":false,"error":"failed to get system UUID: x"})");
  EXPECT_EQ(toJson(UUIDResult{"", "", false, "No valid MachineGuid found"}).dump(),
            R"({"uuid":"","source":"","success":false,"error":"No valid MachineGuid found"})");
}

TEST_F(WindowsDevice, DetailedMachineInfo) {
  executor->on(kWmic, {fixture("wmic_csproduct_uuid.txt"), std::nullopt});
  // The member order is fixed: the identifier fields come first, then hostname and osVersion from
  // the device info.
  EXPECT_EQ(GetDetailedMachineInfo(*sources).dump(),
            R"({"machineId":"4C4C45440042","fullUuid":"4C4C4544-0042-3510-8052-B4C04F384E32",)"
            R"("uuidSource":"windows_hardware","platform":"windows","success":true,"hostname":"DESK-7",)"
            R"("osVersion":"10.0.19045 Build 19045"})");
  // Nothing is cached: each of the three look-ups asks again.
  EXPECT_EQ(executor->commandLines(), (std::vector<std::string>{kWmic, kWmic, kWmic}));
}

TEST(ActiveInterface, FirstQualifyingInterface) {
  struct Case {
    std::string label;
    std::vector<NetworkInterface> list;
    std::optional<std::string> want;
  };
  // Each NetworkInterface is name, up, loopback and addresses. A qualifying interface must be up,
  // must not be loopback, and must carry an IPv4 address that is neither link-local nor loopback.
  // IPv6 addresses count only in the ::ffff: mapped form, and the first match in list order wins.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"loopback only", {{"lo", true, true, {"127.0.0.1", "::1"}}}, std::nullopt},
      {"down", {{"eth0", false, false, {"192.168.1.5"}}}, std::nullopt},
      {"link-local and IPv6 only",
       {{"eth0", true, false, {"169.254.10.1", "fe80::1", "fd00::5"}}, {"eth1", true, false, {}}},
       std::nullopt},
      {"loopback address on a normal interface", {{"dummy0", true, false, {"127.0.0.2"}}}, std::nullopt},
      {"system order wins",
       {{"lo", true, true, {"127.0.0.1"}}, {"wlan0", true, false, {"10.0.0.8"}}, {"eth0", true, false, {"10.0.1.8"}}},
       "wlan0"},
      {"IPv4-mapped address counts", {{"en0", true, false, {"fe80::1", "::ffff:192.168.7.2"}}}, "en0"},
      {"mapped link-local does not", {{"en0", true, false, {"::ffff:169.254.1.1"}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(firstActiveInterface(c.list), c.want) << c.label;
}

TEST(ActiveInterface, DisplayNames) {
  // Matching is by substring in any case, so "vEthernet (Default Switch)" counts as Ethernet and
  // "WIFI" as Wi-Fi. Names with no match pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Ethernet 2", "Ethernet"},
      {"Wireless Network Connection", "Wi-Fi"},
      {"Wi-Fi 3", "Wi-Fi"},
      {"WIFI", "Wi-Fi"},
      {"vEthernet (Default Switch)", "Ethernet"},
      {"Local Area Connection* 1", "Ethernet"},
      {"enp3s0", "enp3s0"},
      {"wlan0", "wlan0"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(interfaceDisplayName(name), want) << name;
}

}  // namespace
}  // namespace veltrano::device
