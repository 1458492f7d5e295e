/*
 * Manages the Linux login-start desktop entry. autostartDirectory picks the directory from an
 * absolute XDG_CONFIG_HOME, or else from HOME. SetStartup creates that directory when enabling and
 * writes the entry through a temporary file renamed over the old one, or unlinks the entry when
 * disabling. GetStartup reads the entry and asks entryEnabled whether it requests a start, and
 * each failure is logged by failStep and returned under a context naming the step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "core/text.h"
#include "core/process_log.h"
#include "platform/autostart.h"
#include "platform/paths.h"

namespace veltrano::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "veltrano-vpn.desktop";

core::Result<fs::path> autostartDirectory() {
  // A relative or empty XDG_CONFIG_HOME is ignored, and the HOME-based default is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "autostart";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::fail("no home directory");
  return fs::path(home) / ".config" / "autostart";
}

}  // namespace

core::Result<std::string> desktopExecValue(const std::string& path) {
  // The first pass quotes for the Exec command line and the second escapes for the entry's string
  // value. For a\b the first gives "a\\b" and the second "a\\\\b"; for 100% only the second acts,
  // giving 100%%.
  std::string quoted = "\"";
  for (char c : path) {
    // A line break would end the entry's line, so such a path cannot be written at all.
    if (c == '\n' || c == '\r') return core::fail("executable path contains a line break");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

namespace {

// Logs `message` with the error and fails with `context` wrapping it.
std::unexpected<core::Error> failStep(std::string_view message, std::string context, core::Error err) {
  core::plog::error(message, {{"error", err}});
  return core::failWrap(std::move(context), std::move(err));
}

core::Status writeEntry(const fs::path& file, const std::string& text) {
  // The temporary file sits beside the target, so rename replaces the entry in one step on the
  // same file system.
  std::string tmp = file.string() + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return core::fail(core::Error(core::errnoText(errno)));
  // fchmod widens mkstemp's owner-only mode to 0644; errno is saved before close can change it.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0;
  int err = errno;
  // A close failure counts only when everything before it succeeded, so the first error is the one
  // reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces an existing file atomically; onto a directory it fails and leaves the
  // directory in place, as the tests expect.
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return core::fail(core::Error(core::errnoText(err)));
  }
  return {};
}

// Whether the entry's [Desktop Entry] group asks for a start: it must have an Exec key; Hidden=true
// means the entry counts as removed.
core::Result<bool> entryEnabled(const std::string& text) {
  std::istringstream lines(text);
  bool inGroup = false, sawGroup = false, hasExec = false, hidden = false;
  for (std::string line; std::getline(lines, line);) {
    std::string t = core::trimSpace(line);
    if (t.empty() || t.starts_with('#')) continue;
    if (t.starts_with('[')) {
      // Any group header switches state; only [Desktop Entry] is examined, and lines in other
      // groups are skipped even when malformed.
      inGroup = t == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) return core::failf("malformed line in [Desktop Entry]: {}", t);
    std::string key = core::trimSpace(std::string_view(t).substr(0, eq));
    std::string value = core::trimSpace(std::string_view(t).substr(eq + 1));
    // A later key of the same name overrides an earlier one, and an Exec with an empty value
    // counts as absent.
    if (key == "Exec") hasExec = !value.empty();
    if (key == "Hidden") hidden = value == "true";
  }
  if (!sawGroup) return core::fail("no [Desktop Entry] group");
  if (!hasExec) return core::fail("no Exec key in [Desktop Entry]");
  return !hidden;
}

// The entry's text; empty when there is no entry.
core::Result<std::optional<std::string>> readEntry(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return core::fail(core::Error(core::errnoText(errno)));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reads until end of file, retrying reads interrupted by a signal; a directory opens fine but
  // fails here with EISDIR.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  int err = errno;
  close(fd);
  if (n < 0) return core::fail(core::Error(core::errnoText(err)));
  return text;
}

}  // namespace

core::Status SetStartup(bool enable) {
  auto dir = autostartDirectory();
  std::error_code ec;
  // The directory is created only when enabling; disabling needs no directory, and a missing one
  // shows up as ENOENT below.
  if (dir && enable) {
    fs::create_directories(*dir, ec);
    if (ec) dir = core::fail(core::Error(ec.message()));
  }
  if (!dir) {
    return failStep("Failed to open autostart directory", "failed to open autostart directory", dir.error());
  }
  fs::path file = *dir / kEntryName;
  if (!enable) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      return failStep("Failed to delete autostart entry", "failed to delete autostart entry",
                      core::Error(core::errnoText(errno)));
    }
    core::plog::info("Startup disabled");
    return {};
  }
  auto exe = executablePath();
  if (!exe) {
    return failStep("Failed to get executable path", "failed to get executable path", exe.error());
  }
  fs::path absolute = fs::absolute(*exe, ec);
  if (ec) return failStep("Failed to get absolute path", "failed to get absolute path", core::Error(ec.message()));
  auto exec = desktopExecValue(absolute.string());
  // A path that cannot be escaped is passed on as the write's error, so it is reported under the
  // same step name.
  core::Status written = exec ? writeEntry(file, "[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=Veltrano VPN\n"
                                                 "Exec=" + *exec + "\n"
                                                 "Terminal=false\n"
                                                 "X-GNOME-Autostart-enabled=true\n")
                              : core::Status(std::unexpected(exec.error()));
  if (!written) {
    return failStep("Failed to write autostart entry", "failed to write autostart entry", written.error());
  }
  core::plog::info("Startup enabled", {{"path", absolute.string()}});
  return {};
}

core::Result<bool> GetStartup() {
  auto dir = autostartDirectory();
  if (!dir) {
    return failStep("Failed to open autostart directory", "failed to open autostart directory", dir.error());
  }
  auto text = readEntry(*dir / kEntryName);
  // No entry means disabled; an entry that cannot be read or parsed is an error rather than false.
  core::Result<bool> enabled = text ? (*text ? entryEnabled(**text) : core::Result<bool>(false))
                                    : core::Result<bool>(std::unexpected(text.error()));
  if (!enabled) {
    return failStep("Failed to read autostart entry", "failed to read autostart entry", enabled.error());
  }
  return *enabled;
}

}  // namespace veltrano::platform
