#include "ens_server/live_view_feed.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ens_server/wake_fd.h"

namespace ens_server {

bool LiveViewNames::Admit(const std::string& name) {
  if (m_full.load(std::memory_order_acquire)) return m_names.count(name) > 0;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_names.count(name) > 0) return true;
  if (m_names.size() >= m_limit) return false;
  m_names.insert(name);
  if (m_names.size() == m_limit) m_full.store(true, std::memory_order_release);
  return true;
}

LiveViewFeed::LiveViewFeed(LiveViewNames& names) : m_names(names) {}

// The feed outlives its thread's loop (the ENS threads use it to the end),
// so it does not take its eventfd out of that loop: closing it does.
LiveViewFeed::~LiveViewFeed() = default;

int LiveViewFeed::Open(EventLoop& loop) {
  m_wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_wake.IsOpen()) return errno;
  if (!loop.Add(m_wake.Get(), EPOLLIN, this)) return errno;
  return 0;
}

void LiveViewFeed::Note(const std::string& name, const ens::EnsMessage& update) {
  auto found = m_filling.find(name);
  if (found == m_filling.end()) {
    if (m_shown.count(name) == 0) {
      if (!m_names.Admit(name)) {
        m_overflowed.store(m_overflowed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
      }
      m_shown.insert(name);
    }
    found = m_filling.emplace(name, NotedPublish{}).first;
  }
  NotedPublish& noted = found->second;
  noted.value = ens::ReadText(update.eventValue);
  noted.sender = ens::ReadSocketAddress(update.senderAddress);
  ++noted.count;
}

void LiveViewFeed::AfterBatch() {
  if (m_filling.empty()) return;
  if (m_handedFull.load(std::memory_order_acquire)) {
    // Asked before looking again: either the view sees the request after
    // it took the map, or this thread sees the map taken (both sequentially
    // consistent, once per batch and only while the view lags).
    m_wantWake.store(true, std::memory_order_seq_cst);
    if (m_handedFull.load(std::memory_order_seq_cst)) return;
  }
  m_handed.swap(m_filling);
  m_filling.clear();
  m_handedFull.store(true, std::memory_order_release);
}

void LiveViewFeed::OnEvents(std::uint32_t /*events*/) {
  std::uint64_t count = 0;
  const ssize_t ignored = ::read(m_wake.Get(), &count, sizeof count);
  (void)ignored;
  // AfterBatch, which follows this event, hands over what waits.
}

std::optional<NotedPublishes> LiveViewFeed::Take() {
  if (!m_handedFull.load(std::memory_order_acquire)) return std::nullopt;
  NotedPublishes taken;
  taken.swap(m_handed);
  m_handedFull.store(false, std::memory_order_seq_cst);
  if (m_wantWake.exchange(false, std::memory_order_seq_cst)) {
    WakeEventFd(m_wake.Get());
  }
  return taken;
}

}  // namespace ens_server
