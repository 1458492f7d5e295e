/*
 * Serves the REST API. mount installs the cross-origin headers, the health and diagnostic pages,
 * and the routed handlers. route wraps each handler: paths under /TenantArea need a bearer token
 * whose user still exists, the body is parsed as JSON, and the result goes into the common
 * envelope. Codes, users, devices, token-to-device links, tickets and recorded events live in maps
 * guarded by mu_, while grants live in the GrantBook with its own lock. Sign-in runs in order:
 * otpGenerate stores a code, otpLogin uses it up and issues a token, and tenant calls then present
 * that token.
 */
#include "devservice/service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/process_log.h"
#include "core/text.h"

namespace veltrano::devservice {
namespace {

using Json = nlohmann::json;
using Errors = std::vector<std::string>;

// HasErrors follows the error list; warnings and infos are always empty.
Json envelope(const Json& data, const Errors& errors) {
  return {{"Data", data},         {"ErrorMessages", errors}, {"WarningMessages", Json::array()},
          {"InfoMessages", Json::array()}, {"HasErrors", !errors.empty()}, {"HasWarnings", false},
          {"HasInfos", false}};
}

void sendJson(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// UTC, to the second, in the shape YYYY-MM-DDTHH:MM:SSZ.
std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string field(const Json& body, const char* key) {
  // A body that is not an object, a missing key and a non-string value all give an empty string.
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool plausibleEmail(const std::string& address) {
  auto at = address.find('@');
  // Refuses more than 254 characters, a missing or leading '@', and a second '@'.
  if (address.size() > 254 || at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) {
    return false;
  }
  auto dot = address.find('.', at + 2);
  if (dot == std::string::npos || dot + 1 >= address.size()) return false;
  return std::none_of(address.begin(), address.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

// Rejection sampling. 4294000000 is 4294 × 1 000 000, the largest multiple of a million below
// 2^32, so the values kept map evenly onto 000000 to 999999.
std::string sixDigits() {
  uint32_t value = 0;
  do {
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  } while (value >= 4294000000u);  // keeps the digits uniform
  return fmt::format("{:06d}", value % 1000000);
}

Json statusObject(const std::string& code) {
  static const std::map<std::string, std::string> ids = {
      {"New", "3a14644b-2d7d-9743-661c-58f3c8057cdf"},
      {"Cancelled", "3a14644b-2d7d-9743-661c-58f3c8057ce0"},
      {"Closed", "3a14644b-2d7d-9743-661c-58f3c8057ce1"},
  };
  // at throws for any code other than the three in the table.
  return {{"Code", code}, {"Description", code}, {"Id", ids.at(code)}, {"IsEnabled", true}};
}

}  // namespace

DevService::DevService(ServiceOptions options, std::vector<Beacon> beacons)
    : options_(std::move(options)), grants_(std::move(beacons)) {}

std::optional<Claims> DevService::authenticate(const httplib::Request& request) const {
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The header must be "Bearer " followed by at least one character.
  if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) return std::nullopt;
  auto claims = signer_.verify(header.substr(kBearer.size()));
  if (!claims) return std::nullopt;
  std::lock_guard lock(mu_);
  auto user = users_.find(core::lowerCase(claims->email));
  // A valid signature is not enough: the account must still exist under the lowercased email with
  // the same guid, so tokens of a deleted account stop working.
  if (user == users_.end() || user->second.guid != claims->guid) return std::nullopt;
  return claims;
}

void DevService::route(httplib::Server& server, const char* method, const std::string& pattern, Handler handler) {
  // Only /TenantArea paths authenticate; every other handler receives null claims.
  bool tenant = pattern.starts_with("/TenantArea");
  auto serve = [this, tenant, handler](const httplib::Request& request, httplib::Response& response) {
    std::optional<Claims> claims;
    if (tenant) {
      claims = authenticate(request);
      // An unauthenticated request gets 401 before its body is even parsed.
      if (!claims) return sendJson(response, 401, envelope(nullptr, {"UNAUTHORIZED"}));
    }
    // An empty body becomes JSON null; text that is not JSON gets 400.
    Json body = request.body.empty() ? Json() : Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return sendJson(response, 400, envelope(nullptr, {"INVALID_REQUEST"}));
    Errors errors;
    // Tenant handlers always receive a non-null claims pointer, which is why they dereference user
    // without checking.
    Json data = (this->*handler)(request, claims ? &*claims : nullptr, body, errors);
    // Handler errors still answer 200, with Data set to null and the codes in ErrorMessages.
    sendJson(response, 200, envelope(errors.empty() ? data : Json(nullptr), errors));
  };
  std::string m = method;
  if (m == "GET") server.Get(pattern, serve);
  else if (m == "POST") server.Post(pattern, serve);
  else if (m == "PUT") server.Put(pattern, serve);
  else server.Delete(pattern, serve);
}

namespace {

// The desktop window's scheme, or the browser shell on loopback at any port.
bool isPageOrigin(std::string_view origin) {
  if (origin == "veltrano://app") return true;
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!origin.starts_with(host)) continue;
    std::string_view port = origin.substr(host.size());
    return !port.empty() && port.size() <= 5 && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

void DevService::mount(httplib::Server& server) {
  // The client's page runs on another origin and sends a bearer token: answer its preflights, for
  // the page's own origins only, as the service does, so a test notices a page on any other origin.
  server.set_default_headers({{"Access-Control-Allow-Headers", "Authorization, Content-Type, Accept"},
                              {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                              {"Access-Control-Max-Age", "600"},
                              {"Vary", "Origin"}});
  // The allowed origin is echoed back only for page origins; other origins get no
  // Access-Control-Allow-Origin header.
  server.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    std::string origin = request.get_header_value("Origin");
    if (isPageOrigin(origin)) response.set_header("Access-Control-Allow-Origin", origin);
  });
  // Every OPTIONS request gets 204, and the default headers above carry the preflight answer.
  server.Options(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.Get("/health/liveness", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Healthy", "text/plain");
  });
  server.Get("/ip", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.remote_addr, "text/plain");
  });
  // A page that tells which beacon the request came through, so a browser can see the tunnel.
  server.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
    std::string via = "directly, from " + request.remote_addr;
    // The remote address is matched against the beacons' client pools and egress addresses.
    if (auto beacon = grants_.arrivedThrough(request.remote_addr)) {
      via = fmt::format("through the {} beacon ({})", beacon->first->city, beacon->second->code);
    }
    response.set_content(fmt::format("<!doctype html><title>Veltrano world</title><h1>You arrived {}</h1>\n", via),
                         "text/html");
  });
  server.Get("/Dev/ErrorActivities", [this](const httplib::Request&, httplib::Response& response) {
    sendJson(response, 200, errorActivities());
  });
  server.Get("/Dev/DisconnectEvents", [this](const httplib::Request&, httplib::Response& response) {
    sendJson(response, 200, disconnectEvents());
  });

  route(server, "POST", "/PublicArea/Auth/Otp/Generate", &DevService::otpGenerate);
  route(server, "POST", "/PublicArea/Auth/Otp/Login", &DevService::otpLogin);
  route(server, "POST", "/PublicArea/Auth/Mobile/Login", &DevService::providerLogin);
  route(server, "POST", "/PublicArea/AppInstances", &DevService::publicAppInstance);
  route(server, "POST", "/TenantArea/AppInstances", &DevService::tenantAppInstance);
  route(server, "POST", "/TenantArea/Beacons/Search", &DevService::searchBeacons);
  // The captured group is the grant's Guid, read as matches[1] in disconnect.
  route(server, "POST", "/TenantArea/Beacons/Disconnect/([^/]+)", &DevService::disconnect);
  // Beacon code and protocol arrive as matches[1] and matches[2].
  route(server, "POST", "/TenantArea/Beacons/([^/]+)/([^/]+)/Connect", &DevService::connect);
  route(server, "GET", "/TenantArea/Devices", &DevService::listDevices);
  route(server, "DELETE", "/TenantArea/Devices/([^/]+)", &DevService::deleteDevice);
  route(server, "POST", "/TenantArea/Support/Tickets/Search", &DevService::searchTickets);
  route(server, "POST", "/TenantArea/Support/Tickets", &DevService::createTicket);
  route(server, "POST", "/TenantArea/Support/Tickets/([^/]+)/Chats", &DevService::addTicketMessage);
  route(server, "PUT", "/TenantArea/Support/Tickets/([^/]+)/Cancel", &DevService::cancelTicket);
  route(server, "DELETE", "/TenantArea/UserSettings/Delete/Self", &DevService::deleteAccount);
  route(server, "POST", "/TenantArea/Activities/Error", &DevService::errorActivity);
}

Json DevService::otpGenerate(const httplib::Request&, const Claims*, const Json& body, Errors& errors) {
  std::string address = core::lowerCase(field(body, "Identifier"));
  if (!plausibleEmail(address)) {
    errors.push_back("INVALID_EMAIL");
    return nullptr;
  }
  // When a fixed code is set, every address gets that same code.
  std::string code = options_.fixedCode ? *options_.fixedCode : sixDigits();
  {
    std::lock_guard lock(mu_);
    // A new code replaces any pending one for the address and resets its failure count to 0.
    codes_[address] = {code, std::chrono::steady_clock::now() + options_.codeLifetime, 0};
  }
  // The stand-in has no mail server: the code goes to its own log.
  core::plog::info("Sign-in code issued", {{"email", address}, {"code", code}});
  return nullptr;
}

Json DevService::loginResult(const User& user) {
  // Each login gets a fresh jti, which touchDevice links to a device. The refresh token is random
  // and kept nowhere.
  Claims claims{user.guid, user.email, user.uuid, newGuid()};
  return {{"AccessToken", signer_.issue(claims, options_.tokenLifetime)},
          {"RefreshToken", core::base64Encode(newGuid(), core::Base64::url)},
          {"Channel", "Email"},
          {"IsLoginInProgress", false}};
}

Json DevService::otpLogin(const httplib::Request&, const Claims*, const Json& body, Errors& errors) {
  constexpr int kMaxFailures = 5;
  std::string address = core::lowerCase(field(body, "Identifier"));
  std::string code = field(body, "Otp");
  User user;
  {
    std::lock_guard lock(mu_);
    auto pending = codes_.find(address);
    if (pending == codes_.end()) {
      errors.push_back("OTP_INVALID");
      return nullptr;
    }
    // An expired code is removed, so a retry then reads OTP_INVALID until a new code is generated.
    if (std::chrono::steady_clock::now() >= pending->second.expires) {
      codes_.erase(pending);
      errors.push_back("OTP_EXPIRED");
      return nullptr;
    }
    if (code != pending->second.code) {
      // On the fifth wrong attempt the pending code is deleted, so even the right code no longer
      // works.
      if (++pending->second.failures >= kMaxFailures) codes_.erase(pending);
      errors.push_back("OTP_INVALID");
      return nullptr;
    }
    // Codes are single use. try_emplace keeps an existing user, so the guid stays the same across
    // logins.
    codes_.erase(pending);
    auto [it, added] = users_.try_emplace(address, User{newGuid(), address, newGuid()});
    user = it->second;
  }
  return loginResult(user);
}

Json DevService::providerLogin(const httplib::Request&, const Claims*, const Json&, Errors& errors) {
  // Provider tokens can only be verified by the providers themselves, which this machine cannot
  // reach: refuse rather than sign anyone in unchecked.
  errors.push_back("PROVIDER_LOGIN_UNAVAILABLE");
  return nullptr;
}

Json DevService::publicAppInstance(const httplib::Request&, const Claims*, const Json& body, Errors& errors) {
  if (field(body, "uuid").empty()) {
    errors.push_back("INVALID_APP_INSTANCE");
    return nullptr;
  }
  std::lock_guard lock(mu_);
  // Only a count is kept; nothing else about the instance is stored.
  ++publicAppInstances_;
  return nullptr;
}

bool DevService::touchDevice(const std::string& userGuid, const std::string& fingerprint, const std::string& model,
                             const std::string& os, const std::string& tokenId) {
  std::lock_guard lock(mu_);
  // operator[] makes an empty list for a user's first device.
  auto& devices = devices_[userGuid];
  auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.fingerprint == fingerprint; });
  if (it == devices.end()) {
    // The limit applies only to new fingerprints; a known device is updated even when the list is
    // full.
    if (devices.size() >= options_.deviceLimit) return false;
    devices.push_back({newGuid(), fingerprint, model, model, "Desktop", os, utcNow()});
  } else {
    if (!model.empty()) it->name = it->model = model;
    if (!os.empty()) it->os = os;
    it->lastConnected = utcNow();
  }
  // The latest fingerprint seen for this token lets listDevices mark the caller's current device.
  tokenDevice_[tokenId] = fingerprint;
  return true;
}

Json DevService::tenantAppInstance(const httplib::Request&, const Claims* user, const Json& body, Errors& errors) {
  std::string uuid = field(body, "uuid");
  if (uuid.empty()) {
    errors.push_back("INVALID_APP_INSTANCE");
    return nullptr;
  }
  std::string os = field(body, "os");
  // os and osVersion are joined with a space when a version is given.
  if (std::string version = field(body, "osVersion"); !version.empty()) os += " " + version;
  if (!touchDevice(user->guid, uuid, field(body, "deviceModel"), os, user->tokenId)) {
    // Data is null either way; only the error code signals that the device was not recorded.
    errors.push_back("DEVICE_LIMIT_REACHED");
  }
  return nullptr;
}

Json DevService::searchBeacons(const httplib::Request&, const Claims*, const Json&, Errors&) {
  Json records = Json::array();
  for (const auto& beacon : grants_.beacons()) records.push_back(beaconRecord(beacon));
  return {{"Data", records}, {"PageIndex", 1}, {"PageSize", 1000}, {"TotalCount", records.size()}};
}

Json DevService::connect(const httplib::Request& request, const Claims* user, const Json& body, Errors& errors) {
  const std::string beaconCode = request.matches[1];
  const std::string protocol = request.matches[2];
  const Beacon* beacon = grants_.findBeacon(beaconCode);
  if (!beacon) {
    errors.push_back("BEACON_NOT_FOUND");
    return nullptr;
  }
  // The UserGuid in the body must match the token's user.
  if (field(body, "UserGuid") != user->guid) {
    errors.push_back("USER_MISMATCH");
    return nullptr;
  }
  std::string fingerprint = field(body, "DeviceFingerprint");
  if (fingerprint.empty()) {
    errors.push_back("DEVICE_REQUIRED");
    return nullptr;
  }
  // "platform,os,osVersion"
  std::string info = field(body, "DeviceInfo");
  // Everything up to the first comma is dropped, and the remaining commas become spaces, so
  // "desktop,linux,6" gives "linux 6". Without a comma, os is empty.
  std::string os = info.substr(info.find(',') == std::string::npos ? info.size() : info.find(',') + 1);
  std::replace(os.begin(), os.end(), ',', ' ');
  // An empty model leaves a known device's stored model and name unchanged.
  if (!touchDevice(user->guid, fingerprint, {}, os, user->tokenId)) {
    errors.push_back("DEVICE_LIMIT_REACHED");
    return nullptr;
  }
  auto grant = grants_.open(*beacon, protocol, user->guid, fingerprint);
  if (!grant) {
    // The GrantBook's error text is used as the error code the client receives.
    errors.push_back(grant.error().text());
    return nullptr;
  }
  core::plog::info("Connect grant issued", {{"beacon", beaconCode}, {"protocol", protocol}, {"grant", (*grant)["Guid"]}});
  return *grant;
}

Json DevService::disconnect(const httplib::Request& request, const Claims* user, const Json& body, Errors& errors) {
  const std::string grant = request.matches[1];
  // close refuses a grant that belongs to another user, so it reads as not found.
  if (!grants_.close(grant, user->guid)) {
    errors.push_back("GRANT_NOT_FOUND");
    return nullptr;
  }
  // DisconnectReason is stored as sent, whatever its JSON type; when absent it is null.
  Json reason = body.is_object() && body.contains("DisconnectReason") ? body["DisconnectReason"] : Json(nullptr);
  std::lock_guard lock(mu_);
  disconnectEvents_.push_back({{"Guid", grant}, {"DisconnectReason", reason}, {"Time", utcNow()}});
  return nullptr;
}

Json DevService::listDevices(const httplib::Request&, const Claims* user, const Json&, Errors&) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  // contains guards the at, so a token with no linked device marks no device as current.
  std::string current = tokenDevice_.contains(user->tokenId) ? tokenDevice_.at(user->tokenId) : std::string();
  for (const auto& d : devices_[user->guid]) {
    list.push_back({{"Guid", d.guid}, {"DeviceName", d.name}, {"DeviceModel", d.model}, {"DeviceType", d.type},
                    {"OS", d.os}, {"IsCurrentDevice", d.fingerprint == current},
                    {"LastConnectedDate", d.lastConnected}});
  }
  return list;
}

Json DevService::deleteDevice(const httplib::Request& request, const Claims* user, const Json&, Errors& errors) {
  const std::string guid = request.matches[1];
  std::lock_guard lock(mu_);
  auto& devices = devices_[user->guid];
  // Only this user's list is searched, so another user's device Guid is not found.
  auto erased = std::erase_if(devices, [&](const Device& d) { return d.guid == guid; });
  if (erased == 0) errors.push_back("DEVICE_NOT_FOUND");
  return nullptr;
}

Json DevService::ticketRecord(const Ticket& t) {
  return {{"Id", t.id},           {"Guid", t.guid},         {"TicketNumber", t.number},
          {"Subject", t.subject}, {"Status", statusObject(t.status)}, {"CreatedOn", t.createdOn},
          {"Chats", t.chats}};
}

Json DevService::searchTickets(const httplib::Request&, const Claims* user, const Json&, Errors&) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  const auto& tickets = tickets_[user->guid];
  // Tickets are appended, so reverse order is newest first.
  for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) list.push_back(ticketRecord(*it));  // newest first
  return {{"Data", list}, {"PageIndex", 1}, {"PageSize", 1000}, {"TotalCount", list.size()}};
}

Json DevService::createTicket(const httplib::Request&, const Claims* user, const Json& body, Errors& errors) {
  std::string subject = field(body, "Subject");
  std::string message = field(body, "Message");
  if (subject.empty() || message.empty()) {
    errors.push_back("SUBJECT_AND_MESSAGE_REQUIRED");
    return nullptr;
  }
  std::lock_guard lock(mu_);
  // Ticket numbers come from one counter shared by all users and are advanced under mu_.
  Ticket t{newGuid(), newGuid(), subject, "New", utcNow(), nextTicketNumber_++, Json::array()};
  t.chats.push_back({{"Message", message}, {"IsUser", true}, {"CreatedOn", t.createdOn}});
  tickets_[user->guid].push_back(t);
  return ticketRecord(t);
}

Json DevService::addTicketMessage(const httplib::Request& request, const Claims* user, const Json& body,
                                  Errors& errors) {
  const std::string guid = request.matches[1];
  std::string message = field(body, "Message");
  std::lock_guard lock(mu_);
  for (auto& t : tickets_[user->guid]) {
    if (t.guid != guid) continue;
    // Messages are added only while a ticket is still "New".
    if (t.status != "New") errors.push_back("TICKET_NOT_OPEN");
    else if (message.empty()) errors.push_back("MESSAGE_REQUIRED");
    else t.chats.push_back({{"Message", message}, {"IsUser", true}, {"CreatedOn", utcNow()}});
    return nullptr;
  }
  errors.push_back("TICKET_NOT_FOUND");
  return nullptr;
}

Json DevService::cancelTicket(const httplib::Request& request, const Claims* user, const Json&, Errors& errors) {
  const std::string guid = request.matches[1];
  std::lock_guard lock(mu_);
  for (auto& t : tickets_[user->guid]) {
    if (t.guid != guid) continue;
    if (t.status != "New") errors.push_back("TICKET_NOT_OPEN");
    else t.status = "Cancelled";
    return nullptr;
  }
  errors.push_back("TICKET_NOT_FOUND");
  return nullptr;
}

Json DevService::deleteAccount(const httplib::Request&, const Claims* user, const Json&, Errors&) {
  // Grants are closed, and their peers removed, before mu_ is taken, since GrantBook locks on its
  // own. Removing the user then makes authenticate refuse the account's tokens.
  grants_.closeAllOf(user->guid);
  std::lock_guard lock(mu_);
  users_.erase(core::lowerCase(user->email));
  devices_.erase(user->guid);
  tickets_.erase(user->guid);
  return nullptr;
}

Json DevService::errorActivity(const httplib::Request&, const Claims* user, const Json& body, Errors&) {
  std::lock_guard lock(mu_);
  // Stored entries are read back through /Dev/ErrorActivities.
  errorActivities_.push_back(
      {{"User", user->guid}, {"Uuid", field(body, "Uuid")}, {"Description", field(body, "Description")}});
  return nullptr;
}

Json DevService::errorActivities() const {
  std::lock_guard lock(mu_);
  // A copy is made under the lock, so the caller never reads the list while a handler appends to
  // it.
  return errorActivities_;
}

Json DevService::disconnectEvents() const {
  std::lock_guard lock(mu_);
  return disconnectEvents_;
}

}  // namespace veltrano::devservice
