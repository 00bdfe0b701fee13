#include "ens_server/event_loop.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace ens_server {

int EventLoop::Open() {
  m_epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
  return m_epoll.IsOpen() ? 0 : errno;
}

bool EventLoop::Add(int fd, std::uint32_t events, EventHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::Modify(int fd, std::uint32_t events, EventHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::Remove(int fd) { ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::Run(const std::function<void()>& afterBatch) {
  constexpr int kBatch = 256;
  constexpr int kDrainRounds = 4;
  epoll_event events[kBatch];
  m_running = true;
  while (m_running) {
    int count = ::epoll_wait(m_epoll.Get(), events, kBatch, m_again ? 0 : -1);
    m_again = false;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Whatever else is ready by the end of a batch joins it, for a few
    // rounds, before anything is sent: under load each sendmsg then carries
    // more records, while a lone publish finds nothing more and goes at
    // once (one more epoll_wait, which does not wait). A batch that has
    // already taken long has gathered plenty: what it queued goes now, so
    // no reply waits behind several rounds of a flood.
    const auto start = std::chrono::steady_clock::now();
    m_longBatch = false;
    for (int round = 0; count > 0 && m_running; ++round) {
      for (int i = 0; i < count; ++i) {
        static_cast<EventHandler*>(events[i].data.ptr)->OnEvents(events[i].events);
      }
      m_longBatch = std::chrono::steady_clock::now() - start >= kLongBatch;
      if (round + 1 == kDrainRounds || m_longBatch) break;
      count = ::epoll_wait(m_epoll.Get(), events, kBatch, 0);
    }
    afterBatch();
  }
  return 0;
}

namespace {

// A timerfd in the loop, disarmed, calling `handler`. Returns 0 or the errno.
int OpenTimer(UniqueFd& fd, EventLoop& loop, EventHandler* handler) {
  fd.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd.IsOpen()) return errno;
  return loop.Add(fd.Get(), EPOLLIN, handler) ? 0 : errno;
}

timespec Span(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1000000L};
}

// True when the timer has expired since the last look (its count read).
bool Expired(const UniqueFd& fd) {
  std::uint64_t expirations = 0;
  return ::read(fd.Get(), &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
}

}  // namespace

int PeriodicTimer::Open(EventLoop& loop, std::chrono::milliseconds period) {
  if (const int error = OpenTimer(m_fd, loop, this)) return error;
  const itimerspec every{Span(period), Span(period)};
  return ::timerfd_settime(m_fd.Get(), 0, &every, nullptr) == 0 ? 0 : errno;
}

void PeriodicTimer::OnEvents(std::uint32_t /*events*/) {
  if (Expired(m_fd)) m_action();
}

int OneShotTimer::Open(EventLoop& loop) { return OpenTimer(m_fd, loop, this); }

int OneShotTimer::Arm(std::chrono::milliseconds delay) {
  // A zero it_value would disarm it.
  const itimerspec once{{}, Span(std::max(delay, std::chrono::milliseconds(1)))};
  return ::timerfd_settime(m_fd.Get(), 0, &once, nullptr) == 0 ? 0 : errno;
}

void OneShotTimer::OnEvents(std::uint32_t /*events*/) {
  if (Expired(m_fd)) m_action();
}

}  // namespace ens_server
