/*
 * Runs the event loop for a counted number of batches: an eventfd that stays readable wakes the
 * stopper, which ends each pass, while standard error may point at /dev/null.
 */
#include "fuzz/server_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_support.h"

namespace ens_fuzz {

ServerLoop::ServerLoop() {
  Check(m_loop.Open() == 0, "opening the loop");
  m_always.Reset(::eventfd(1, EFD_CLOEXEC));
  Check(m_always.IsOpen() && m_loop.Add(m_always.Get(), EPOLLIN, &m_stopper), "the stopper joins the loop");
  if (std::getenv("ENS_FUZZ_SERVER_LOG") == nullptr) m_quietStderr.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

void ServerLoop::Run(int batches, const std::function<void()>& afterBatch) {
  // Stays -1 when the log is wanted or dup fails; descriptor 2 is then left alone.
  const int saved = m_quietStderr.IsOpen() ? ::dup(2) : -1;
  if (saved >= 0) ::dup2(m_quietStderr.Get(), 2);
  for (int i = 0; i < batches; ++i) Check(m_loop.Run(afterBatch) == 0, "the loop runs");
  if (saved >= 0) {
    ::dup2(saved, 2);
    ::close(saved);
  }
}

}  // namespace ens_fuzz
