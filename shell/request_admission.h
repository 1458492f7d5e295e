#pragma once
// Which requests the browser shell lets in, decided from the request head alone, before a byte of
// the body is read: the page's own host and origin, the token for anything that carries a body or
// reaches the bridge, and a bounded body of declared length.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrano::shell {

// The request line and header fields of one request, as they arrived.
struct RequestHead {
  std::string method;
  std::string target;  // path and query, not decoded
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

  // The values of every field named `name` (case-insensitive).
  std::vector<std::string_view> values(std::string_view name) const;
};

// Parses "METHOD TARGET HTTP/1.x" and the field lines of a head that ends in an empty line (the
// text up to and including "\r\n\r\n"). Nothing when it is not one.
std::optional<RequestHead> parseRequestHead(std::string_view text);

struct AdmissionRules {
  int port = 0;
  std::string token;
  std::size_t maxBody = 0;
};

// Why a request is turned away: the status and the error text the answer carries.
struct Refusal {
  int status;
  std::string error;
  bool operator==(const Refusal&) const = default;
};

// Nothing when the request may be read further; else why not.
std::optional<Refusal> admissionRefusal(const RequestHead& head, const AdmissionRules& rules);

}  // namespace veltrano::shell
