// Opens the store in VELTRANO_DB_PATH with the tests' key files in the directory given as the only
// argument, then writes key "k<i>" = crashWriterValue(i) for i = 0, 1, 2, ... until killed. After each
// write has returned successfully, prints "<i>\n" on standard output.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "crash_writer_value.h"
#include "storage.h"
#include "storage/tests/key_files.h"

int main(int argc, char** argv) {
  using namespace veltrano;
  if (argc != 2) {
    std::fprintf(stderr, "usage: storage_crash_writer KEYRING_DIR\n");
    return 2;
  }
  storage::setKeyring(storage::testKeyFiles(argv[1]));
  if (auto opened = storage::InitBoltStorage(); !opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  for (long i = 0;; ++i) {
    if (auto saved = storage::SaveBoltString("k" + std::to_string(i), storage::crashWriterValue(i)); !saved) {
      std::fprintf(stderr, "write %ld: %s\n", i, saved.error().text().c_str());
      return 1;
    }
    std::string ack = std::to_string(i) + "\n";
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
}
