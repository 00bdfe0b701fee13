/*
 * Passes work between threads: Interest turns counts of holders into a map of changes, and
 * RemoteInbox gathers updates, notes and answers under one mutex until Take hands them all over at
 * once. Push and Note skip the eventfd when what already waits makes a wake-up needless. Take
 * drains the eventfd before it locks, so the wake-up for something added later is not lost.
 */
#include "ens_server/federation_queues.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "ens_server/wake_fd.h"

namespace ens_server {

bool Interest::Change(const std::string& name, bool following) {
  if (following) {
    if (++m_holders[name] > 1) return false;
  } else {
    const auto found = m_holders.find(name);
    if (found == m_holders.end() || --found->second > 0) return false;
    m_holders.erase(found);
  }
  // Overwrites a change not yet taken: off and then on again leaves just true.
  m_changes[name] = following;
  return true;
}

std::map<std::string, bool> Interest::TakeChanges() { return std::exchange(m_changes, {}); }

std::vector<std::string> Interest::names() const {
  std::vector<std::string> names;
  names.reserve(m_holders.size());
  for (const auto& [name, holders] : m_holders) names.push_back(name);
  return names;
}

int RemoteInbox::Open() {
  m_wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return m_wake.IsOpen() ? 0 : errno;
}

RemoteInbox::Pushed RemoteInbox::Push(const ens::EnsMessage& update) {
  bool wake = false;
  Pushed pushed = Pushed::Kept;
  {
    std::lock_guard lock(m_mutex);
    wake = m_waiting.updates.empty() && m_newest.empty() && m_waiting.notes.empty() && !m_held;
    if (m_waiting.updates.size() < m_limit) {
      m_waiting.updates.push_back(update);
    } else if (const auto found = m_newest.find(ens::ReadText(update.eventName)); found != m_newest.end()) {
      found->second = update;
      pushed = Pushed::Merged;
      ++m_merged;
    } else if (m_newest.size() < m_limit) {
      m_newest.emplace(ens::ReadText(update.eventName), update);
    } else {
      ++m_dropped;
      return Pushed::Dropped;
    }
    ++m_received;
  }
  if (wake) Wake();
  return pushed;
}

void RemoteInbox::Note(Priority priority, std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_waiting.notes.size() >= kMaxNotes) return;  // the loop is far behind; drop counts say the rest
    // Held updates wake nobody, so the first note must do it even when the queue is not empty.
    wake = (m_waiting.updates.empty() || m_held) && m_waiting.notes.empty();
    m_waiting.notes.emplace_back(priority, std::move(line));
  }
  if (wake) Wake();
}

void RemoteInbox::Answered(const ens::EnsMessage& answer) {
  {
    std::lock_guard lock(m_mutex);
    m_waiting.answered.push_back(answer);
  }
  Wake();
}

RemoteInbox::Taken RemoteInbox::Take() {
  std::uint64_t count = 0;
  const ssize_t ignored = ::read(m_wake.Get(), &count, sizeof count);
  (void)ignored;  // nothing to read: a spurious wake-up
  std::lock_guard lock(m_mutex);
  m_held = false;
  // An update is set aside only when the queue is full, so it is newer than its name's queued ones
  // and must go behind them.
  for (auto& [name, update] : m_newest) m_waiting.updates.push_back(update);
  m_newest.clear();
  return std::exchange(m_waiting, {});
}

void RemoteInbox::Hold(std::deque<ens::EnsMessage> rest) {
  std::lock_guard lock(m_mutex);
  rest.insert(rest.end(), m_waiting.updates.begin(), m_waiting.updates.end());
  m_waiting.updates.swap(rest);
  m_held = true;
}

void RemoteInbox::Wake() {
  WakeEventFd(m_wake.Get());
}

}  // namespace ens_server
