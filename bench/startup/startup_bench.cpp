// Start-up of the client in desktop mode with the browser shell, five launches on one store:
// - launch to the first byte of the page (GET /) served,
// - launch to "App startup completed successfully" on standard error,
// - the back end's resident memory once idle (page loaded, deferred work done, 2 s later).
// Prints each launch and the medians, against the goals 300 ms and 40 MB.
//   startup_bench [--veltrano PATH] [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_program.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltrano::app::testing::TestProgram;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Sends GET / to the port until the server answers; the moment the answer's first byte arrived,
// or nothing when the answer is not the page (a refusal would otherwise count as the page served).
std::optional<Clock::time_point> firstByte(int port) {
  for (;;) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      // The shell answers only requests addressed to its own host and port.
      const std::string request =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
      char byte;
      if (::send(fd, request.data(), request.size(), 0) > 0 && ::recv(fd, &byte, 1, 0) == 1) {
        auto at = Clock::now();
        std::string status(1, byte);
        char buf[256];
        while (status.find("\r\n") == std::string::npos && status.size() < 1024) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          status.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (!status.starts_with("HTTP/1.1 200 ")) {
          std::fprintf(stderr, "GET / answered: %s\n", status.substr(0, status.find("\r\n")).c_str());
          return std::nullopt;
        }
        return at;
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(1ms);
  }
}

long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool waitForLog(TestProgram& child, const std::string& text, Clock::time_point* at) {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (child.standardError().find(text) != std::string::npos) {
      if (at) *at = Clock::now();
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = fs::absolute(fs::path(argv[0])).parent_path() / "veltrano";
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--veltrano") binary = fs::absolute(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  fs::path root = fs::temp_directory_path() / ("veltrano-startup-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::vector<double> served, started, resident;
  for (int run = 1; run <= runs; ++run) {
    auto launched = Clock::now();
    TestProgram child({"/usr/bin/env", "-C", root.string(), "-u", "DBUS_SESSION_BUS_ADDRESS", binary.string()},
                      {"VELTRANO_SHELL=browser", "VELTRANO_DB_PATH=" + (root / "db").string(),
                       "XDG_DATA_HOME=" + (root / "xdg").string()},
                      root / "stderr");
    auto line = child.readLine(30s);
    const std::string prefix = "Open http://127.0.0.1:";
    if (!line || !line->starts_with(prefix)) {
      std::fprintf(stderr, "run %d: no address printed\n%s", run, child.standardError().c_str());
      return 1;
    }
    int port = std::stoi(line->substr(prefix.size()));
    const auto page = firstByte(port);
    Clock::time_point done;
    // The page's event stream makes the shell run the deferred work of a loaded page.
    std::string token = line->substr(line->find("#token=") + 7);
    std::thread pageLoad([&] {
      int fd = connectLoopback(port);
      if (fd < 0) return;
      // The shell answers only requests addressed to its own host and port.
      std::string request =
          "GET /bridge/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      ::send(fd, request.data(), request.size(), 0);
      char buf[512];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    bool ok = waitForLog(child, "App startup completed successfully", &done) &&
              waitForLog(child, "Deferred initialization started in background", nullptr);
    std::this_thread::sleep_for(2s);
    // env -C runs the client in its own process: the child's pid is the client's.
    long kib = residentKiB(child.pid());
    child.signal(SIGTERM);
    int status = child.wait();
    pageLoad.join();
    if (!page || !ok || status != 0 || kib < 0) {
      std::fprintf(stderr, "run %d failed (exit %d)\n%s", run, status, child.standardError().c_str());
      return 1;
    }
    served.push_back(ms(*page - launched));
    started.push_back(ms(done - launched));
    resident.push_back(kib / 1024.0);
    std::printf("run %d: page served %.1f ms, startup completed %.1f ms, idle resident %.1f MB\n", run,
                served.back(), started.back(), resident.back());
  }
  fs::remove_all(root);
  std::printf("median of %d: page served %.1f ms (goal <= 300), startup completed %.1f ms, idle resident %.1f MB (goal <= 40)\n",
              runs, median(served), median(started), median(resident));
  return 0;
}
