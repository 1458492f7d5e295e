// libFuzzer target: request heads as any local process may send them to the browser shell. The
// parser and the admission decision must neither crash nor admit a head that breaks the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/request_admission.h"

using namespace veltrano::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto head = parseRequestHead(text);
  if (!head) return 0;
  const AdmissionRules rules{.port = 4000, .token = "token", .maxBody = 1024};
  if (admissionRefusal(*head, rules)) return 0;
  // An admitted head names this host once and declares no body beyond the limit, no chunks.
  auto hosts = head->values("Host");
  if (hosts.size() != 1 || (hosts[0] != "127.0.0.1:4000" && hosts[0] != "localhost:4000")) std::abort();
  if (!head->values("Transfer-Encoding").empty()) std::abort();
  auto lengths = head->values("Content-Length");
  if (lengths.size() > 1) std::abort();
  if (lengths.size() == 1) {
    std::string_view length = lengths[0];
    if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
    if (std::strtoull(std::string(length).c_str(), nullptr, 10) > rules.maxBody) std::abort();
  }
  return 0;
}
