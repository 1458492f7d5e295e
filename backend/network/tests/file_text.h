#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace veltrano::network {

// The whole content of a file the test wrote or ships; empty if it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veltrano::network
