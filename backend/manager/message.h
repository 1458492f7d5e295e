#pragma once
// The messages inside the manager protocol's frames, all JSON objects:
//   request   {"id": N, "method": NAME, "params": {...}}   (params may be left out)
//   response  {"id": N, "result": VALUE}  or  {"id": N, "error": TEXT}
//   event     {"event": NAME, "service": SERVICE, "args": [...]}
// N is a non-negative integer the caller chooses; an answer to a message whose id could not be
// read carries "id": null.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrano::manager {

struct Request {
  int64_t id = 0;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};

// Why a request was refused, with its id when that could be read (else null).
struct BadRequest {
  nlohmann::json id;
  std::string error;
};

std::expected<Request, BadRequest> parseRequest(std::string_view body);

std::string requestText(const Request& request);
std::string resultText(int64_t id, const nlohmann::json& result);
std::string errorText(const nlohmann::json& id, std::string_view error);
std::string eventText(std::string_view name, std::string_view service, const nlohmann::json& args);

}  // namespace veltrano::manager
