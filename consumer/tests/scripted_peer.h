// The two outside servers as a test scripts them: a Directory Service that
// answers one resolve request, and an ENS server with one client whose
// bytes the test sends and reads itself. Plain BSD sockets, so that the
// fault injection of the socket layer never touches the peer's side.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notification_core/wire_records.h"

namespace ostrum_test {

using namespace std::chrono_literals;
using Record = std::array<std::uint8_t, sizeof(ens::EnsMessage)>;

// One owned descriptor, closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }
  void Close();

 private:
  int m_fd = -1;
};

struct Datagram {
  std::vector<std::uint8_t> bytes;
  sockaddr_in sender{};
};

// UDP port 8008 on every address of the namespace, where the broadcast lands.
class ScriptedDirectory {
 public:
  ScriptedDirectory();
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);
  void Send(const sockaddr_in& to, const void* bytes, std::size_t length);

 private:
  Fd m_socket;
};

// A TCP listener on 127.0.0.1 with an ephemeral port and its one connection.
class ScriptedEnsServer {
 public:
  ScriptedEnsServer();
  sockaddr_in Address() const { return m_address; }
  bool Accept(std::chrono::milliseconds timeout);

  // The next whole record from the client, or nothing within the timeout.
  std::optional<Record> ReadRecord(std::chrono::milliseconds timeout);
  // True when not a byte arrives within the timeout.
  bool Silent(std::chrono::milliseconds timeout);

  void SendBytes(const void* bytes, std::size_t length);
  void SendRecord(const ens::EnsMessage& message) { SendBytes(&message, sizeof message); }
  // Closes in order (FIN); data that arrives afterwards is answered by a reset.
  void Close();
  // Ends the server's sending side (FIN) but goes on reading.
  void ShutdownSending();
  // Closes with SO_LINGER 0, so the client's next receive sees a reset.
  void Reset();

 private:
  Fd m_listener;
  Fd m_connection;
  sockaddr_in m_address{};
};

// An Update as the ENS server forwards it.
ens::EnsMessage MakeUpdate(const std::string& eventName, const std::string& eventValue);
ens::EnsMessage MakeRecordOfType(std::uint8_t type, const std::string& eventName,
                                 const std::string& eventValue);

// "Update received   Event:NAME   Value:VALUE"
std::string UpdateLine(const std::string& eventName, const std::string& eventValue);

}  // namespace ostrum_test
