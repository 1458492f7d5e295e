/*
 * Implements EventLoop over a single epoll descriptor, which State owns and closes when it is
 * destroyed. add and modify store the handler pointer in the epoll event's data. run_once hands
 * each ready event's mask straight back to that handler, so a handler has to stay alive until its
 * descriptor is removed.
 */
#include "tun2socks/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrano::tun2socks {

// The masks pass to and from epoll without conversion, which is correct only while these values
// match.
static_assert(kReadable == EPOLLIN && kWritable == EPOLLOUT && kFailed == EPOLLERR && kHungUp == EPOLLHUP);

struct EventLoop::State {
  explicit State(int epoll) : fd(epoll) {}
  ~State() { ::close(fd); }
  int fd;
};

std::expected<EventLoop, std::string> EventLoop::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("epoll: ") + std::strerror(errno));
  return EventLoop(std::make_unique<State>(fd));
}

EventLoop::EventLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventLoop::EventLoop(EventLoop&& other) noexcept = default;
EventLoop::~EventLoop() = default;

bool EventLoop::add(int fd, std::uint32_t events, EventHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return ::epoll_ctl(state_->fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::modify(int fd, std::uint32_t events, EventHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  ::epoll_ctl(state_->fd, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::remove(int fd) { ::epoll_ctl(state_->fd, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::run_once(int timeout_ms) {
  epoll_event events[128];
  // At most 128 events are dispatched per wait. Masks without EPOLLET are level-triggered, so
  // ready descriptors left over are reported again on the next call. On an error count is -1 and
  // nothing is dispatched.
  const int count = ::epoll_wait(state_->fd, events, 128, timeout_ms);
  for (int i = 0; i < count; ++i) {
    static_cast<EventHandler*>(events[i].data.ptr)->on_event(events[i].events);
  }
}

}  // namespace veltrano::tun2socks
