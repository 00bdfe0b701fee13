// Clients that flood an ENS server with publishes and never read: each
// follows a name and then publishes it without pause in writes of 512
// whole records (61,440 bytes), from an address of its own (127.0.1.N),
// all written by one thread of their own. Their send buffers are small, so
// that what they have sent, less what the server's receive buffers hold,
// is what the server has read: the bytes sent over a while tell how much
// of the flood it read meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fd.h"

namespace test_support {

class PublishFlood {
 public:
  static constexpr std::size_t kRecordsPerWrite = 512;

  // Client i follows and publishes nameOf(i). Those that cannot connect or
  // subscribe are left out: size() tells.
  PublishFlood(std::uint16_t port, int clients, const std::function<std::string(int)>& nameOf);
  ~PublishFlood();
  PublishFlood(const PublishFlood&) = delete;
  PublishFlood& operator=(const PublishFlood&) = delete;

  std::size_t size() const { return m_clients.size(); }
  // Clients whose socket has been full at least once.
  int backedUp() const { return m_backedUp.load(); }
  // Clients whose connection the server closed or reset.
  int lost() const { return m_lost.load(); }
  // Bytes sent by all of them so far.
  std::uint64_t sent() const { return m_sent.load(); }

 private:
  struct Flooder {
    Fd fd;
    std::vector<char> write;  // the records of one write
    std::size_t offset = 0;   // where the current write goes on
    bool full = false;
    bool gone = false;
  };
  void Write();

  std::vector<Flooder> m_clients;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_backedUp{0};
  std::atomic<int> m_lost{0};
  std::atomic<std::uint64_t> m_sent{0};
  std::thread m_writer;
};

}  // namespace test_support
