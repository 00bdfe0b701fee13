#include "ens_server/event_loop.h"

#include <sys/epoll.h>

#include <cerrno>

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
  epoll_event events[kBatch];
  m_running = true;
  while (m_running) {
    const int count = ::epoll_wait(m_epoll.Get(), events, kBatch, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < count; ++i) {
      static_cast<EventHandler*>(events[i].data.ptr)->OnEvents(events[i].events);
    }
    afterBatch();
  }
  return 0;
}

}  // namespace ens_server
