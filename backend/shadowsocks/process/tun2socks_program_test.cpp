/*
 * Checks the precedence order of findTun2SocksBinaryIn inside a temporary tree unique to this
 * process. It starts from a state where nothing is found. It then places a copy of the program in
 * each location, from the lowest-ranked to the highest-ranked, and expects each new copy to win
 * over all the copies placed before it.
 */
#include "shadowsocks/process/tun2socks_program.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace veltrano::shadowsocks::process {
namespace {

TEST(FindTun2Socks, TakesTheFirstPlaceThatHasIt) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vts-find-" + std::to_string(::getpid()));
  const std::string name = tun2socksProgramName();
  for (const char* dir : {"cwd", "exe/bin", "exe/tools", "lib/veltrano", "path"}) fs::create_directories(root / dir);
  auto place = [&](const fs::path& dir) { std::ofstream(root / dir / name) << "x"; };
  // The first entry of the search path does not exist, so a hit in root/path shows that the loop
  // moves on past a missing segment.
  const std::string searchPath = "/nonexistent:" + (root / "path").string();

  // A directory carrying the program's name must not count. With nothing else placed, the lookup
  // fails with the not-found text.
  fs::create_directories(root / "cwd" / name);  // a folder of that name is no program
  EXPECT_EQ(findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath).error().text(),
            name + " not found in any search path");
  // The empty directory is removed so that the working-directory slot is free for the final step.
  fs::remove(root / "cwd" / name);
  place("path");
  EXPECT_EQ(*findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath), root / "path" / name);
  // With exeDir set to root/exe, the installed location exeDir.parent_path()/lib/veltrano is
  // root/lib/veltrano.
  place("lib/veltrano");  // an installed client: bin/veltrano and lib/veltrano/tun2socks
  EXPECT_EQ(*findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath), root / "lib/veltrano" / name);
  place("exe/tools");
  EXPECT_EQ(*findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath), root / "exe/tools" / name);
  place("exe/bin");
  EXPECT_EQ(*findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath), root / "exe/bin" / name);
  place("exe");
  EXPECT_EQ(*findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath), root / "exe" / name);
  // The working directory is checked first of all, so it is placed last and wins over every other
  // copy.
  place("cwd");
  EXPECT_EQ(*findTun2SocksBinaryIn(root / "cwd", root / "exe", searchPath), root / "cwd" / name);
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
