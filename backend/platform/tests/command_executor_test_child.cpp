// The program the Windows executor's tests run:
//   print OUT ERR CODE  writes OUT to standard output, ERR to standard error, exits with CODE
//   args ARG...         writes each argument followed by "|"
//   big                 writes 4 MiB to standard output and 4 MiB to standard error
//   startup             writes how it was asked to show its window: "show=<flag> <mode>"
//   spawn FILE          starts a copy of itself that sleeps, writes that copy's process id to FILE,
//                       then sleeps itself
//   sleep               sleeps 60 s
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write(FILE* to, const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), n, nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size() - 1, to);  // without the terminating zero
  std::fflush(to);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  // Bytes as written: no line ends turned into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::wstring_view mode = argv[1];
  if (mode == L"print" && argc == 5) {
    write(stdout, argv[2]);
    write(stderr, argv[3]);
    return std::wcstol(argv[4], nullptr, 10);
  }
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      write(stdout, argv[i]);
      write(stdout, L"|");
    }
    return 0;
  }
  if (mode == L"big") {
    std::string block(1 << 20, 'a');
    for (int i = 0; i < 4; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    block.assign(1 << 20, 'b');
    for (int i = 0; i < 4; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
    return 0;
  }
  if (mode == L"startup") {
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    std::printf("show=%d %d", (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? 1 : 0, startup.wShowWindow);
    return 0;
  }
  if (mode == L"spawn" && argc == 3) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    FILE* out = _wfopen(argv[2], L"w");
    if (out == nullptr) return 4;
    std::fprintf(out, "%lu\n", info.dwProcessId);
    std::fclose(out);
    Sleep(60000);
    return 0;
  }
  if (mode == L"sleep") {
    Sleep(60000);
    return 0;
  }
  return 2;
}
