// A NATS client that speaks the text protocol over a plain TCP socket, no
// library: what anyone who reaches the cluster can do. For tests that play
// the eavesdropper and the intruder against the federation.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/fd.h"

namespace test_support {

using namespace std::chrono_literals;

class NatsTextClient {
 public:
  // Connects to host:port and completes the greeting (INFO, CONNECT, a PING
  // answered); throws if that fails.
  explicit NatsTextClient(std::uint16_t port, const std::string& host = "127.0.0.1");

  // Each returns once the node has handled it (a PING behind it answered).
  void Subscribe(const std::string& subject);
  void Publish(const std::string& subject, std::string_view payload);

  struct Message {
    std::string subject;
    std::string payload;
  };
  // The next message of a subscription, or nothing within the timeout.
  std::optional<Message> Receive(std::chrono::milliseconds timeout = 2s);

 private:
  void Send(std::string_view text);
  void Flush();
  // One protocol line (without CRLF), answering PINGs and keeping messages
  // on the way; nothing within the timeout.
  std::optional<std::string> Line(std::chrono::steady_clock::time_point deadline);
  bool Fill(std::chrono::steady_clock::time_point deadline);

  Fd m_fd;
  std::string m_in;
  std::deque<Message> m_pending;  // met while waiting for a PONG, or not yet taken
  int m_subscriptions = 0;
};

}  // namespace test_support
