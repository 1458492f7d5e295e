/*
 * Parses a raw HTTP/1.x request head and decides from it alone whether the request may go on.
 * parseRequestHead splits the text at CRLF, reads the first line as the request line and the rest
 * as fields, and drops the whole head on any malformed line. admissionRefusal then checks Host,
 * Origin, the token where one is needed, and finally the body's framing and declared size,
 * returning the first refusal it meets.
 */
#include "request_admission.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace veltrano::shell {

namespace {

// Lengths are compared first; only equal-length texts reach CRYPTO_memcmp, whose running time does
// not depend on where the bytes differ.
bool sameText(std::string_view given, std::string_view secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Letters, digits and the listed symbols only; space and ':' are excluded, so "Host : a" fails.
bool isFieldNameChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line must split at exactly two spaces: "GET  / HTTP/1.1" gives an empty target, and a third
// space ends up in the version, which then fails.
bool parseRequestLine(std::string_view line, RequestHead& head) {
  auto first = line.find(' ');
  auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::ranges::all_of(method, [](unsigned char c) { return std::isupper(c); })) return false;
  if (target.empty() || target.front() != '/') return false;
  if (std::ranges::any_of(target, [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = method;
  head.target = target;
  return true;
}

bool parseField(std::string_view line, RequestHead& head) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  if (!std::ranges::all_of(name, isFieldNameChar)) return false;
  std::string_view value = trimmed(line.substr(colon + 1));
  // A tab may stay inside a value; any other control byte, or DEL, rejects the line.
  if (std::ranges::any_of(value, [](unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7f; })) return false;
  head.fields.emplace_back(name, value);
  return true;
}

// The one value of a field that may appear at most once; nothing when absent, an error when repeated.
struct SingleField {
  bool repeated = false;
  std::optional<std::string_view> value;
};
SingleField single(const RequestHead& head, std::string_view name) {
  auto values = head.values(name);
  if (values.size() > 1) return {.repeated = true};
  if (values.empty()) return {};
  return {.value = values.front()};
}

bool ownHost(std::string_view host, int port) {
  std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// The query is split at '&' and each parameter must begin with "token=", so "xtoken=..." does not
// count; the value is compared undecoded.
bool tokenInQuery(std::string_view target, std::string_view token) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (param.starts_with("token=") && sameText(param.substr(6), token)) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// An empty token admits no one. An Authorization field, when present, decides alone; the query is
// consulted only when there is none, and never when the field is repeated.
bool authorized(const RequestHead& head, const AdmissionRules& rules) {
  if (rules.token.empty()) return false;
  auto authorization = single(head, "Authorization");
  if (authorization.value) return sameText(*authorization.value, "Bearer " + rules.token);
  return !authorization.repeated && tokenInQuery(head.target, rules.token);
}

std::optional<std::size_t> decimal(std::string_view text) {
  std::size_t n = 0;
  // At most 12 digits, so the largest value is 999,999,999,999; a sign such as "+5" fails the
  // digit test. Leading zeros parse: "0001048577" gives 1048577.
  if (text.empty() || text.size() > 12 || !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

// Returns values in the order the fields arrived.
std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [fieldName, value] : fields) {
    if (equalsIgnoringCase(fieldName, name)) found.push_back(value);
  }
  return found;
}

std::optional<RequestHead> parseRequestHead(std::string_view text) {
  if (!text.ends_with("\r\n\r\n")) return std::nullopt;
  // Dropping one CRLF leaves every line, the last included, ending in CRLF, so find below never
  // returns npos.
  text.remove_suffix(2);
  RequestHead head;
  bool first = true;
  while (!text.empty()) {
    auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    // A lone CR or LF inside a line, such as "GET / HTTP/1.1\nHost: a", rejects the head.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) return std::nullopt;
    if (!(first ? parseRequestLine(line, head) : parseField(line, head))) return std::nullopt;
    first = false;
    text.remove_prefix(end + 2);
  }
  // Input of only "\r\n\r\n" leaves no line, so there is no request line.
  if (first) return std::nullopt;
  return head;
}

std::optional<Refusal> admissionRefusal(const RequestHead& head, const AdmissionRules& rules) {
  auto host = single(head, "Host");
  if (!host.value || !ownHost(*host.value, rules.port)) return Refusal{403, "forbidden host"};
  auto origin = single(head, "Origin");
  if (origin.repeated || (origin.value && !(origin.value->starts_with("http://") && ownHost(origin.value->substr(7), rules.port)))) {
    return Refusal{403, "forbidden origin"};
  }
  auto length = single(head, "Content-Length");
  bool chunked = !head.values("Transfer-Encoding").empty();
  // Any length other than the literal "0" counts as a body, so "00000" still requires the token.
  bool carriesBody = chunked || length.repeated || (length.value && *length.value != "0");
  // The bridge test looks at the raw target, so "/%62ridge/call" is not a bridge path, though as a
  // POST it still needs the token.
  bool needsToken = carriesBody || (head.method != "GET" && head.method != "HEAD") || head.target.starts_with("/bridge/");
  if (needsToken && !authorized(head, rules)) return Refusal{401, "unauthorized"};
  // Only a declared length can be refused before the body is read.
  if (chunked) return Refusal{411, "length required"};
  if (length.repeated) return Refusal{400, "bad request"};
  if (length.value) {
    auto size = decimal(*length.value);
    if (!size) return Refusal{400, "bad request"};
    // The limit is inclusive: with 1048576 allowed, 1048576 passes and 1048577 is refused with
    // 413.
    if (*size > rules.maxBody) return Refusal{413, "payload too large"};
  }
  return std::nullopt;
}

}  // namespace veltrano::shell
