// Durations, timestamps and the process log line shape.
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "core/clock_text.h"
#include "core/duration.h"
#include "core/process_log.h"
#include "core/tests/test_environment.h"

namespace veltrano::core {
namespace {

using namespace std::chrono_literals;

// Each duration prints in its largest units down to a fractional last one. For example, 3723500ms
// is 1h, 2m and 3.5s, giving "1h2m3.5s". Below a second a smaller unit is used, so 1500ns gives
// 1.5 with the micro sign.
TEST(DurationTest, PrintsTheShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},          {8s, "8s"},          {1500ms, "1.5s"},     {100ms, "100ms"},
      {15s, "15s"},        {50ms, "50ms"},      {1ns, "1ns"},         {1500ns, "1.5\u00b5s"},
      {90s, "1m30s"},      {2min, "2m0s"},      {1h, "1h0m0s"},       {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},  {1234567ns, "1.234567ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// TZ in the form both C libraries read: a three-letter name and the offset west of UTC.
class LocalZone : public ::testing::Test {
 protected:
  // Sets TZ, then has the C library reread it with tzset so that the next local-time conversion
  // uses the new zone.
  void use(const char* tz) {
    setEnv("TZ", tz);
    readZone();
  }
  // Removing TZ and rereading it gives later tests the process's default zone again.
  void TearDown() override {
    unsetEnv("TZ");
    readZone();
  }
  static void readZone() {
#if defined(_WIN32)
    _tzset();
#else
    tzset();
#endif
  }
};

TEST_F(LocalZone, RFC3339UsesLocalOffsetOrZ) {
  auto t = std::chrono::system_clock::from_time_t(1740834309);  // 2025-03-01T13:05:09Z
  use("UTC0");
  EXPECT_EQ(formatRFC3339(t), "2025-03-01T13:05:09Z");
  EXPECT_EQ(formatLogStamp(t), "2025/03/01 13:05:09");
  use("CET-1");
  EXPECT_EQ(formatRFC3339(t + 999ms), "2025-03-01T14:05:09+01:00");
  use("ZZZ3:30");
  EXPECT_EQ(formatRFC3339(t), "2025-03-01T09:35:09-03:30");
}

// The regex fixes the order: level, then the fields as given, then time and message. The Error
// field becomes its text "outer: inner", and the quotes in the message come out escaped.
TEST(ProcessLogTest, LineHasLevelFieldsTimeMessageInOrder) {
  Error err = wrap("outer", Error("inner"));
  std::string line = plog::formatLine(plog::Level::info, "Startup enabled \"x\"",
                                      {{"path", "/opt/a b"}, {"count", 3}, {"error", err}});
  std::regex shape(
      R"re(^\{"level":"info","path":"/opt/a b","count":3,"error":"outer: inner","time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})","message":"Startup enabled \\"x\\""\}$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// EXPECT_EXIT runs fatal in a child process and checks both exit status 1 and that standard error
// contains the entry.
TEST(ProcessLogTest, FatalWritesAndExitsWithOne) {
  EXPECT_EXIT(plog::fatal("Config file does not exist", {{"config_path", "/nope"}}),
              ::testing::ExitedWithCode(1),
              R"("level":"fatal","config_path":"/nope","time":".*","message":"Config file does not exist")");
}

}  // namespace
}  // namespace veltrano::core
