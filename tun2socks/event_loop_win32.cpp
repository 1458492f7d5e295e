#include "tun2socks/event_loop.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tun2socks/socket_io.h"

namespace veltrano::tun2socks {

// WSAPoll over the sockets, and one more socket for everything else: a UDP socket on loopback
// connected to itself, on which a wake() sends a byte. Wintun's ring, the console's events and
// route notices come from other threads; their handlers are dispatched when that byte arrives.
struct EventLoop::State {
  struct Watch {
    std::uint32_t events;
    EventHandler* handler;
  };
  ~State() {
    if (waker >= 0) destroy_socket(waker);
    ::WSACleanup();
  }

  std::unordered_map<int, Watch> watches;
  int waker = -1;
  std::mutex mu;                      // guards woken, also from other threads
  std::vector<EventHandler*> woken;
  std::vector<WSAPOLLFD> polled;      // reused by run_once
};

namespace {

short to_poll(std::uint32_t events) {
  short wanted = 0;
  if (events & kReadable) wanted |= POLLRDNORM;
  if (events & kWritable) wanted |= POLLWRNORM;
  return wanted;
}

std::uint32_t from_poll(short revents) {
  std::uint32_t events = 0;
  if (revents & POLLRDNORM) events |= kReadable;
  if (revents & POLLWRNORM) events |= kWritable;
  if (revents & (POLLERR | POLLNVAL)) events |= kFailed;
  if (revents & POLLHUP) events |= kHungUp;
  return events;
}

std::expected<int, std::string> open_waker() {
  const int fd = open_socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return std::unexpected(fmt::format("wake socket: {}", socket_error_text(socket_error())));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof local;
  const auto s = static_cast<SOCKET>(fd);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), size) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&local), size) != 0) {
    const int error = socket_error();
    destroy_socket(fd);
    return std::unexpected(fmt::format("wake socket: {}", socket_error_text(error)));
  }
  return fd;
}

}  // namespace

std::expected<EventLoop, std::string> EventLoop::create() {
  WSADATA data{};
  if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
    return std::unexpected(fmt::format("Winsock: {}", socket_error_text(error)));
  }
  auto state = std::make_unique<State>();
  auto waker = open_waker();
  if (!waker) return std::unexpected(waker.error());
  state->waker = *waker;
  return EventLoop(std::move(state));
}

EventLoop::EventLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventLoop::EventLoop(EventLoop&& other) noexcept = default;
EventLoop::~EventLoop() = default;

bool EventLoop::add(int fd, std::uint32_t events, EventHandler* handler) {
  return state_->watches.try_emplace(fd, State::Watch{events, handler}).second;
}

void EventLoop::modify(int fd, std::uint32_t events, EventHandler* handler) {
  if (auto it = state_->watches.find(fd); it != state_->watches.end()) it->second = {events, handler};
}

void EventLoop::remove(int fd) { state_->watches.erase(fd); }

void EventLoop::wake(EventHandler* handler) {
  {
    std::lock_guard lock(state_->mu);
    if (std::find(state_->woken.begin(), state_->woken.end(), handler) != state_->woken.end()) return;
    state_->woken.push_back(handler);
  }
  const char byte = 0;
  send_bytes(state_->waker, &byte, 1);
}

void EventLoop::cancel_wake(EventHandler* handler) {
  std::lock_guard lock(state_->mu);
  std::erase(state_->woken, handler);
}

void EventLoop::run_once(int timeout_ms) {
  auto& polled = state_->polled;
  polled.clear();
  polled.push_back({static_cast<SOCKET>(state_->waker), POLLRDNORM, 0});
  for (const auto& [fd, watch] : state_->watches) {
    // WSAPoll reports a peer's FIN as POLLHUP for as long as the socket lives (epoll reports a
    // hang-up only once both directions are closed): a socket nobody waits on would end every wait
    // at once. Its error shows at the next use.
    if (watch.events != 0) polled.push_back({static_cast<SOCKET>(fd), to_poll(watch.events), 0});
  }
  if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms) <= 0) return;

  if (polled[0].revents != 0) {
    char bytes[64];
    while (receive_bytes(state_->waker, bytes, sizeof bytes) > 0) {
    }
    std::vector<EventHandler*> woken;
    {
      std::lock_guard lock(state_->mu);
      woken.swap(state_->woken);
    }
    for (EventHandler* handler : woken) handler->on_event(kReadable);
  }
  // A handler may remove or replace another's socket: each is looked up again before it is called.
  for (std::size_t i = 1; i < polled.size(); ++i) {
    if (polled[i].revents == 0) continue;
    const auto it = state_->watches.find(static_cast<int>(polled[i].fd));
    if (it == state_->watches.end()) continue;
    it->second.handler->on_event(from_poll(polled[i].revents));
  }
}

}  // namespace veltrano::tun2socks
