// Test program: takes the single-instance key given as its argument. It prints "held" and then
// "second launch" for every later launch handed to it, until its standard input closes; or it
// prints "handed over" when another process holds the key. Exit status 1 when the lock fails.
#include <cstdio>
#include <iostream>
#include <string>

#include "single_instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto instance = veltrano::shell::SingleInstance::acquire(argv[1], {"--from-test"}, [] {
    std::printf("second launch\n");
    std::fflush(stdout);
  });
  if (!instance) {
    std::printf("error: %s\n", instance.error().text().c_str());
    return 1;
  }
  std::printf(*instance ? "held\n" : "handed over\n");
  std::fflush(stdout);
  if (!*instance) return 0;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
