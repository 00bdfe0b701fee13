// The ENS server as a test scripts it: a TCP listener on 127.0.0.1 at a port
// of the kernel's choice. A recorder thread accepts the first client and
// takes every byte it sends as soon as it arrives, so each 120-byte record
// keeps its arrival time even while the client's thread (the test's own)
// is blocked. What the server sends, and how it closes, the test decides.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "notification_core/wire_records.h"
#include "test_support/fd.h"

namespace test_support {

using Clock = std::chrono::steady_clock;
using Record = std::array<std::uint8_t, sizeof(ens::EnsMessage)>;

struct ReceivedRecord {
  Record bytes;
  Clock::time_point arrival;  // when its last byte came in
};

class ScriptedEnsServer {
 public:
  ScriptedEnsServer();
  ~ScriptedEnsServer();
  ScriptedEnsServer(const ScriptedEnsServer&) = delete;
  ScriptedEnsServer& operator=(const ScriptedEnsServer&) = delete;

  sockaddr_in Address() const { return m_address; }
  std::uint16_t Port() const { return ntohs(m_address.sin_port); }

  // Waits until a client has connected.
  bool Accept(std::chrono::milliseconds timeout);
  bool HasClient() const;
  sockaddr_in ClientAddress() const;

  // Every whole record received so far, read or not.
  std::vector<ReceivedRecord> Records() const;
  std::size_t RecordCount() const;
  // The next record not read yet, or nothing within the timeout or once the
  // client has closed or reset the connection.
  std::optional<Record> ReadRecord(std::chrono::milliseconds timeout);
  // True when no unread byte and no end of stream arrives within the timeout.
  bool Silent(std::chrono::milliseconds timeout);
  // True when every byte that has reached the connection is taken (in
  // Records() or a part of one), or there is no connection to read.
  bool Caught() const;

  void SendBytes(const void* bytes, std::size_t length);
  void SendRecord(const ens::EnsMessage& message) { SendBytes(&message, sizeof message); }
  // Closes in order (FIN); data that arrives afterwards is answered by a reset.
  void Close();
  // Ends the server's sending side (FIN) but goes on reading.
  void ShutdownSending();
  // Closes with SO_LINGER 0, so the client's next receive sees a reset.
  void Reset();

 private:
  enum class Closing { None, Orderly, Abort };

  // With m_mutex held.
  void Take(const std::uint8_t* bytes, std::size_t length, Clock::time_point arrival);
  void CloseFromTest(Closing how);
  void Wake() const;
  void Serve();

  Fd m_listener;
  Fd m_wake;  // an eventfd that interrupts the recorder's poll
  sockaddr_in m_address{};

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  // The connection belongs to the recorder, which closes it when asked:
  // it is never closed under a poll of its own.
  Fd m_client;
  sockaddr_in m_clientAddress{};
  bool m_accepted = false;
  bool m_clientEnded = false;  // end of stream or an error on receive
  bool m_stop = false;
  Closing m_closing = Closing::None;
  std::vector<ReceivedRecord> m_records;
  std::vector<std::uint8_t> m_partial;
  std::size_t m_recordsRead = 0;

  std::thread m_recorder;
};

}  // namespace test_support
