// Active sessions as logind knows them, asked over the system bus the way the sleep detector
// listens to logind: a user's object carries State "active" while one of its sessions is in the
// foreground of a seat ("online" sessions in the background, and lingering users, do not count).
#include <systemd/sd-bus.h>

#include <cstdlib>

#include "peer_access.h"

namespace veltrano::manager {

namespace {

class LogindSessions final : public SessionDirectory {
 public:
  core::Result<bool> hasActiveSession(uid_t uid) override {
    sd_bus* bus = nullptr;
    if (int rc = sd_bus_open_system(&bus); rc < 0) return core::failf("system bus: {}", core::errnoText(-rc));
    auto state = userState(bus, uid);
    sd_bus_flush_close_unref(bus);
    if (!state) return std::unexpected(state.error());
    return *state == "active";
  }

 private:
  // The user's State, or "" for a user logind does not know (no session at all).
  static core::Result<std::string> userState(sd_bus* bus, uid_t uid) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "GetUser", &error, &reply, "u",
                                static_cast<uint32_t>(uid));
    if (rc < 0) {
      bool unknown = sd_bus_error_has_name(&error, "org.freedesktop.login1.NoSuchUser");
      std::string text = error.message != nullptr ? error.message : core::errnoText(-rc);
      sd_bus_error_free(&error);
      if (unknown) return std::string();
      return core::failf("logind: {}", text);
    }
    const char* path = nullptr;
    rc = sd_bus_message_read(reply, "o", &path);
    std::string object = rc >= 0 && path != nullptr ? path : "";
    sd_bus_message_unref(reply);
    if (object.empty()) return core::fail("logind: an unreadable answer");
    char* state = nullptr;
    rc = sd_bus_get_property_string(bus, "org.freedesktop.login1", object.c_str(), "org.freedesktop.login1.User",
                                    "State", &error, &state);
    if (rc < 0) {
      std::string text = error.message != nullptr ? error.message : core::errnoText(-rc);
      sd_bus_error_free(&error);
      return core::failf("logind: {}", text);
    }
    std::string result = state;
    free(state);
    return result;
  }
};

}  // namespace

std::shared_ptr<SessionDirectory> logindSessions() { return std::make_shared<LogindSessions>(); }

}  // namespace veltrano::manager
