#include "edge_window_win32.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace veltrano::shell {
namespace {

namespace fs = std::filesystem;

// Fake install trees in a directory of the test's own: the two Program Files folders and an App
// Paths entry elsewhere, each holding an msedge.exe or not.
class EdgeLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("veltrano-edge-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    locations_ = {root_ / "Program Files (x86)", root_ / "Program Files", root_ / "Registered" / "msedge.exe"};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path installed(const fs::path& programFiles) { return programFiles / "Microsoft" / "Edge" / "Application" / "msedge.exe"; }
  void place(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "MZ";
  }
  std::optional<fs::path> find(const EdgeLocations& locations) {
    return findEdge(locations, [](const fs::path& path) {
      std::error_code ec;
      return fs::is_regular_file(path, ec);
    });
  }

  fs::path root_;
  EdgeLocations locations_;
};

TEST_F(EdgeLookupTest, TheFirstPlaceThatHoldsEdgeWins) {
  enum Where { x86, programFiles, appPaths, none };
  struct Case {
    const char* name;
    std::set<Where> present;
    Where expected;
  } cases[] = {
      {"all three", {x86, programFiles, appPaths}, x86},
      {"64-bit folder and registry", {programFiles, appPaths}, programFiles},
      {"registry only", {appPaths}, appPaths},
      {"32-bit folder only", {x86}, x86},
      {"nowhere", {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    const fs::path files[] = {installed(locations_.programFilesX86), installed(locations_.programFiles),
                              locations_.appPathsEntry};
    for (Where w : c.present) place(files[w]);
    auto found = find(locations_);
    if (c.expected == none) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, files[c.expected]);
    }
  }
}

// A location the system does not name (no 32-bit folder, no registry entry) is not looked at,
// and a directory named like the program is not the program.
TEST_F(EdgeLookupTest, UnnamedLocationsAndDirectoriesAreSkipped) {
  place(installed(locations_.programFiles));
  fs::create_directories(installed(locations_.programFilesX86));
  EXPECT_EQ(find(locations_), installed(locations_.programFiles));
  EXPECT_EQ(find({"", locations_.programFiles, ""}), installed(locations_.programFiles));
  EXPECT_FALSE(find({"", "", ""}));
}

TEST(EdgeAppArgumentsTest, AnAppWindowOfTheShellsSizeInTheClientsOwnProfile) {
  EXPECT_EQ(edgeAppArguments("http://127.0.0.1:5123/#token=abc", fs::path("C:\\Veltrano\\EdgeProfile"), 390, 700),
            (std::vector<std::string>{"--app=http://127.0.0.1:5123/#token=abc", "--window-size=390,700",
                                      "--user-data-dir=C:\\Veltrano\\EdgeProfile", "--no-first-run"}));
}

}  // namespace
}  // namespace veltrano::shell
