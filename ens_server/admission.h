// Which newcomers the ENS server lets in. The limits are on connections in
// all (the open-file limit less what the server keeps back for itself, or
// less if configured) and per peer address; each refusal is counted by its
// reason and logged in one line (rate limited). A descriptor is kept spare
// for the case where the process is out of them all the same: given up to
// take the waiting newcomer and close it at once, since the listener would
// otherwise wake the loop forever.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "ens_server/log.h"
#include "ens_server/server_stats.h"

namespace ens_server {

// Connections in all and per peer address, for the limits: taken when a
// newcomer is let in (on the listening thread), given back when it closes
// (on whichever thread owns it), before its socket is closed. Not on the
// delivery path, so a lock.
class ConnectionCounts {
 public:
  struct Count {
    std::size_t all = 0;
    std::size_t fromAddress = 0;
  };
  // Counts the newcomer (its socket `fd`) in unless a limit says no;
  // *before* is what stood. The per-address limit counts open connections
  // only: one whose peer has closed it counts no more, even if its thread
  // has not noticed yet.
  bool TryAdmit(std::uint32_t address, int fd, std::size_t limit, std::size_t perAddressLimit, Count* before,
                RefuseReason* reason);
  void Release(std::uint32_t address, int fd);
  std::size_t all() const;

 private:
  mutable std::mutex m_lock;
  std::size_t m_all = 0;
  // Peer IPv4 -> the sockets of its connections, each still open while
  // listed: a thread releases it here before closing it.
  std::unordered_map<std::uint32_t, std::vector<int>> m_perAddress;
};

// One server thread's door: the listening thread lets newcomers in through
// it, and every thread gives back through it the connections it closes.
class Admission {
 public:
  // The counts are shared by the threads; refusals count in `stats`.
  Admission(ConnectionCounts& counts, ServerStats& stats, std::size_t perAddressLimit);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // On the listening thread, before the first newcomer: the limit in all
  // (`configured`, or 0 for the descriptors less the reserve of `threads`)
  // and the spare descriptor.
  void Open(std::size_t configured, std::size_t threads);
  // accept() found no descriptor left: takes the newcomer waiting on
  // `listener` with the spare one and closes it, counted and logged.
  void RefuseOutOfDescriptors(int listener);
  // Counts the newcomer in; false, counted and logged, when a limit
  // refuses it (the caller closes it before it is ever read).
  bool Admit(int fd, const sockaddr_in& peer);
  // A connection let in goes (any thread), before its socket is closed.
  void Release(const sockaddr_in& peer, int fd);

  std::size_t limit() const { return m_limit; }
  // Connections let in on every thread and not yet closed; from any thread.
  std::size_t admitted() const { return m_counts.all(); }

  // The open-file limit, and what of it the server keeps back from
  // connections when it runs on this many threads.
  static std::size_t DescriptorLimit();
  static std::size_t ReservedDescriptors(std::size_t threads);

 private:
  ConnectionCounts& m_counts;
  ServerStats& m_stats;
  const std::size_t m_perAddressLimit;
  std::size_t m_limit = 0;
  common::UniqueFd m_spare;
  RateLimit m_refusedLog{"refused a connection"};
};

}  // namespace ens_server
