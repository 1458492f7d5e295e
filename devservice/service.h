#pragma once
// The local stand-in for the service's REST API: e-mail code sign-in, signed access tokens, the
// beacon search, connect grants on real beacons, disconnect events, devices, app instances, support
// tickets and error activities. State lives in memory; a restart starts empty.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devservice/beacons.h"
#include "devservice/jwt.h"

namespace veltrano::devservice {

struct ServiceOptions {
  // Every code sent is this one when set (tests); otherwise six random digits.
  std::optional<std::string> fixedCode;
  std::chrono::seconds codeLifetime{600};
  std::chrono::seconds tokenLifetime{86400};
  size_t deviceLimit = 5;
};

class DevService {
 public:
  DevService(ServiceOptions options, std::vector<Beacon> beacons);

  // Registers every route on `server`.
  void mount(httplib::Server& server);

  // What the service has received, for tests and the demo's checks.
  nlohmann::json errorActivities() const;
  nlohmann::json disconnectEvents() const;

 private:
  struct User {
    std::string guid, email, uuid;
  };
  struct PendingCode {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    int failures = 0;
  };
  struct Device {
    std::string guid, fingerprint, name, model, type, os, lastConnected;
  };
  struct Ticket {
    std::string id, guid, subject, status, createdOn;
    int64_t number = 0;
    nlohmann::json chats = nlohmann::json::array();
  };

  using Handler = nlohmann::json (DevService::*)(const httplib::Request&, const Claims*, const nlohmann::json&,
                                                  std::vector<std::string>& errors);
  void route(httplib::Server& server, const char* method, const std::string& pattern, Handler handler);

  nlohmann::json otpGenerate(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json otpLogin(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json providerLogin(const httplib::Request&, const Claims*, const nlohmann::json&,
                               std::vector<std::string>&);
  nlohmann::json publicAppInstance(const httplib::Request&, const Claims*, const nlohmann::json&,
                                   std::vector<std::string>&);
  nlohmann::json tenantAppInstance(const httplib::Request&, const Claims*, const nlohmann::json&,
                                   std::vector<std::string>&);
  nlohmann::json searchBeacons(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json connect(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json disconnect(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json listDevices(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json deleteDevice(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json searchTickets(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json createTicket(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json addTicketMessage(const httplib::Request&, const Claims*, const nlohmann::json&,
                                  std::vector<std::string>&);
  nlohmann::json cancelTicket(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json deleteAccount(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);
  nlohmann::json errorActivity(const httplib::Request&, const Claims*, const nlohmann::json&, std::vector<std::string>&);

  // The signed-in user of a request's bearer token; nothing when it is missing, invalid, expired
  // or its account was deleted.
  std::optional<Claims> authenticate(const httplib::Request& request) const;
  // Adds or refreshes a device of `userGuid`; false when that would pass the device limit.
  bool touchDevice(const std::string& userGuid, const std::string& fingerprint, const std::string& model,
                   const std::string& os, const std::string& tokenId);
  nlohmann::json loginResult(const User& user);
  static nlohmann::json ticketRecord(const Ticket& ticket);

  const ServiceOptions options_;
  const TokenSigner signer_;
  GrantBook grants_;

  mutable std::mutex mu_;
  std::map<std::string, User> users_;             // by e-mail address
  std::map<std::string, PendingCode> codes_;      // by e-mail address
  std::map<std::string, std::vector<Device>> devices_;  // by user
  std::map<std::string, std::string> tokenDevice_;      // token id -> device fingerprint
  std::map<std::string, std::vector<Ticket>> tickets_;  // by user
  int64_t nextTicketNumber_ = 1001;
  size_t publicAppInstances_ = 0;
  nlohmann::json errorActivities_ = nlohmann::json::array();
  nlohmann::json disconnectEvents_ = nlohmann::json::array();
};

}  // namespace veltrano::devservice
