#include "ens_server/admission.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "ens_server/log_text.h"
#include "ens_server/thread_mesh.h"

namespace ens_server {
namespace {

// Descriptors kept back from the connection limit: the server's own
// sockets, the log, and the spare that accepts-and-closes.
constexpr std::size_t kReservedDescriptors = 16;

// Of these sockets, those whose peer has closed or reset its connection.
std::size_t ClosedByPeer(const std::vector<int>& fds) {
  std::vector<pollfd> probes;
  probes.reserve(fds.size());
  for (const int fd : fds) {
    // A close that came in while the owning thread was in a call on the
    // socket (sending it a reply, say) waits in the socket's backlog until
    // that call ends. Asking for TCP_INFO takes the socket's lock, so the
    // kernel has applied it by the time the poll looks.
    tcp_info info{};
    socklen_t length = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    probes.push_back(pollfd{fd, POLLRDHUP, 0});
  }
  if (::poll(probes.data(), probes.size(), 0) <= 0) return 0;
  return static_cast<std::size_t>(std::count_if(probes.begin(), probes.end(), [](const pollfd& probe) {
    return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }));
}

}  // namespace

bool ConnectionCounts::TryAdmit(std::uint32_t address, int fd, std::size_t limit, std::size_t perAddressLimit,
                                Count* before, RefuseReason* reason) {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<int>& fromAddress = m_perAddress[address];
  before->all = m_all;
  before->fromAddress = fromAddress.size();
  // A client that closed and comes straight back may be here before the
  // thread that owns its old connection has seen the close: only the
  // connections still open count.
  if (before->fromAddress >= perAddressLimit) before->fromAddress -= ClosedByPeer(fromAddress);
  if (m_all >= limit) {
    *reason = RefuseReason::ConnectionLimit;
  } else if (before->fromAddress >= perAddressLimit) {
    *reason = RefuseReason::PerAddressLimit;
  } else {
    ++m_all;
    fromAddress.push_back(fd);
    return true;
  }
  if (fromAddress.empty()) m_perAddress.erase(address);
  return false;
}

void ConnectionCounts::Release(std::uint32_t address, int fd) {
  std::lock_guard<std::mutex> hold(m_lock);
  --m_all;
  const auto found = m_perAddress.find(address);
  if (found == m_perAddress.end()) return;
  std::vector<int>& fds = found->second;
  if (const auto at = std::find(fds.begin(), fds.end(), fd); at != fds.end()) {
    *at = fds.back();
    fds.pop_back();
  }
  if (fds.empty()) m_perAddress.erase(found);
}

std::size_t ConnectionCounts::all() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_all;
}

Admission::Admission(ConnectionCounts& counts, ServerStats& stats, std::size_t perAddressLimit)
    : m_counts(counts), m_stats(stats), m_perAddressLimit(perAddressLimit) {}

std::size_t Admission::DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t Admission::ReservedDescriptors(std::size_t threads) {
  return kReservedDescriptors + (threads > 1 ? (threads - 1) * ThreadMesh::kDescriptorsPerThread : 0);
}

void Admission::Open(std::size_t configured, std::size_t threads) {
  m_spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::size_t descriptors = DescriptorLimit();
  const std::size_t reserved = ReservedDescriptors(threads);
  m_limit = descriptors > reserved ? descriptors - reserved : 1;
  if (configured != 0) m_limit = std::min(m_limit, configured);
}

void Admission::RefuseOutOfDescriptors(int listener) {
  m_spare.Reset();
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  common::UniqueFd refused(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (refused.IsOpen()) {
    m_stats.Count(RefuseReason::OutOfDescriptors);
    Log(m_refusedLog, Priority::Warning, "refused %s: out of file descriptors", FormatAddress(peer).c_str());
  }
  refused.Reset();
  m_spare.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool Admission::Admit(int fd, const sockaddr_in& peer) {
  RefuseReason reason{};
  ConnectionCounts::Count before;
  if (m_counts.TryAdmit(peer.sin_addr.s_addr, fd, m_limit, m_perAddressLimit, &before, &reason)) return true;
  m_stats.Count(reason);
  Log(m_refusedLog, Priority::Warning, "refused %s: %s (%zu connections, %zu from %s)", FormatAddress(peer).c_str(),
      reason == RefuseReason::ConnectionLimit ? "connection limit reached" : "too many connections from its address",
      before.all, before.fromAddress, FormatIp(peer.sin_addr).c_str());
  return false;
}

void Admission::Release(const sockaddr_in& peer, int fd) { m_counts.Release(peer.sin_addr.s_addr, fd); }

}  // namespace ens_server
