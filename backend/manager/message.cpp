/*
 * Converts between frame bodies and the protocol's JSON messages. parseRequest checks the id
 * before the method and params, so a request whose id could be read is refused with that id and
 * the caller can match the error. The text builders share one serializer that replaces invalid
 * UTF-8 instead of throwing.
 */
#include "message.h"

namespace veltrano::manager {

using nlohmann::json;

namespace {

// Texts the service passes on (error texts, names) may hold bytes that are not UTF-8; they are
// replaced rather than failing the whole message.
std::string text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::expected<Request, BadRequest> parseRequest(std::string_view body) {
  // With allow_exceptions false, malformed input yields a discarded value instead of throwing.
  json message = json::parse(body, nullptr, false);
  if (message.is_discarded()) return std::unexpected(BadRequest{nullptr, "bad request: not JSON"});
  if (!message.is_object()) return std::unexpected(BadRequest{nullptr, "bad request: not a JSON object"});
  auto id = message.find("id");
  // get is reached only after is_number_integer; a negative id such as -1 is refused with a null
  // id.
  if (id == message.end() || !id->is_number_integer() || id->get<int64_t>() < 0) {
    return std::unexpected(BadRequest{nullptr, "bad request: id must be a non-negative integer"});
  }
  Request request;
  request.id = id->get<int64_t>();
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return std::unexpected(BadRequest{request.id, "bad request: method must be a string"});
  }
  request.method = method->get<std::string>();
  if (auto params = message.find("params"); params != message.end()) {
    if (!params->is_object()) return std::unexpected(BadRequest{request.id, "bad request: params must be an object"});
    // Without params, the empty object that Request starts with stays.
    request.params = *params;
  }
  return request;
}

std::string requestText(const Request& request) {
  return text({{"id", request.id}, {"method", request.method}, {"params", request.params}});
}

std::string resultText(int64_t id, const json& result) { return text({{"id", id}, {"result", result}}); }

std::string errorText(const json& id, std::string_view error) { return text({{"id", id}, {"error", error}}); }

std::string eventText(std::string_view name, std::string_view service, const json& args) {
  return text({{"event", name}, {"service", service}, {"args", args}});
}

}  // namespace veltrano::manager
