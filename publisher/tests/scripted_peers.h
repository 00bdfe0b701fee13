// Stand-ins for the two outside servers, on loopback inside the test's
// private network: a Directory Service that answers only when told to, and
// an ENS server that accepts one client and records every 120-byte record
// it receives with its arrival time. Raw BSD sockets, so that faults
// injected into the client's socket layer never touch them.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace peers {

using Clock = std::chrono::steady_clock;

class DirectoryPeer {
 public:
  // Binds 0.0.0.0:8008, where the client's broadcast arrives.
  DirectoryPeer();
  ~DirectoryPeer();
  DirectoryPeer(const DirectoryPeer&) = delete;
  DirectoryPeer& operator=(const DirectoryPeer&) = delete;

  bool IsReady() const { return m_socket >= 0; }
  // Takes every waiting datagram; returns how many requests arrived so far.
  int RequestCount();
  // Answers the last requester with this server address and port.
  bool Reply(const char* serverIp, std::uint32_t serverPort);

 private:
  int m_socket = -1;
  int m_requests = 0;
  sockaddr_in m_lastSender{};
};

struct Record {
  std::array<std::uint8_t, 120> bytes;
  Clock::time_point arrival;
};

class EnsPeer {
 public:
  // Listens on 127.0.0.1 at a port of the kernel's choice.
  EnsPeer();
  ~EnsPeer();
  EnsPeer(const EnsPeer&) = delete;
  EnsPeer& operator=(const EnsPeer&) = delete;

  bool IsReady() const { return m_listener >= 0; }
  std::uint16_t Port() const { return m_port; }
  bool HasClient() const { return m_accepted.load(); }
  std::vector<Record> Records() const;
  std::size_t RecordCount() const;
  // Closes the client's connection, as a server that goes away does.
  void DropClient() { m_drop = true; }
  bool HasDroppedClient() const { return m_dropped.load(); }

 private:
  void Serve();

  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_accepted{false};
  std::atomic<bool> m_drop{false};
  std::atomic<bool> m_dropped{false};
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
  std::thread m_thread;
};

}  // namespace peers
