// A level-triggered epoll loop: no dependency beyond the kernel, one
// registration per descriptor, and it stays flat at tens of thousands of
// connections where poll() would rescan them all on every wake-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/unique_fd.h"

namespace ens_server {

using common::UniqueFd;

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnEvents(std::uint32_t events) = 0;
};

class EventLoop {
 public:
  // Returns 0 or the errno of the failure.
  int Open();

  bool Add(int fd, std::uint32_t events, EventHandler* handler);
  bool Modify(int fd, std::uint32_t events, EventHandler* handler);
  void Remove(int fd);

  // Dispatches events until Stop(); afterBatch runs after every batch, when
  // no handler of that batch is still on the stack. Returns 0 or an errno.
  int Run(const std::function<void()>& afterBatch);
  void Stop() { m_running = false; }
  // In afterBatch: the batch took at least kLongBatch, so whatever came
  // meanwhile (a newcomer) has waited that long already.
  bool longBatch() const { return m_longBatch; }
  // In afterBatch: the loop is to come round at once, waiting for nothing,
  // for work left over that no descriptor will report.
  void RunAgain() { m_again = true; }

  static constexpr std::chrono::milliseconds kLongBatch{10};

 private:
  UniqueFd m_epoll;
  bool m_running = false;
  bool m_longBatch = false;
  bool m_again = false;
};

// Calls its action at a fixed period from the loop (a timerfd), for the
// checks that are due by time rather than by traffic.
class PeriodicTimer : public EventHandler {
 public:
  explicit PeriodicTimer(std::function<void()> action) : m_action(std::move(action)) {}
  // Returns 0 or the errno of the failure.
  int Open(EventLoop& loop, std::chrono::milliseconds period);
  void OnEvents(std::uint32_t events) override;

 private:
  std::function<void()> m_action;
  UniqueFd m_fd;
};

// Calls its action once, a while after each Arm(), from the loop (a timerfd).
class OneShotTimer : public EventHandler {
 public:
  explicit OneShotTimer(std::function<void()> action) : m_action(std::move(action)) {}
  // Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);
  // From now, or again from now if armed already. Returns 0 or an errno.
  int Arm(std::chrono::milliseconds delay);
  void OnEvents(std::uint32_t events) override;

 private:
  std::function<void()> m_action;
  UniqueFd m_fd;
};

}  // namespace ens_server
