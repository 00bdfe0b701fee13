/*
 * Everything read from the socket passes through Line, which has Fill append bytes to m_in, cuts
 * them into protocol lines, answers the node's PINGs and queues messages in m_pending. Flush sends
 * a PING and reads lines up to the PONG, so messages that arrive meanwhile are kept for Receive.
 * There is no background reader: a PING from the node is answered only while some call is reading.
 */
#include "test_support/nats_text_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "test_support/sockets.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

}  // namespace

NatsTextClient::NatsTextClient(std::uint16_t port, const std::string& host) {
  m_fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = Address(host.c_str(), port);
  if (::connect(m_fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ThrowSystemError("connect");
  // The node speaks first in this protocol, so its INFO is read before anything is sent.
  const auto info = Line(Clock::now() + 5s);
  if (!info || !StartsWith(*info, "INFO ")) throw std::runtime_error("no INFO from the NATS node");
  Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"nats-text-client\",\"lang\":\"text\"}\r\n");
  Flush();
}

void NatsTextClient::Subscribe(const std::string& subject) {
  // The number is the subscription id, which must differ within a connection; it counts up from 1.
  Send("SUB " + subject + " " + std::to_string(++m_subscriptions) + "\r\n");
  Flush();
}

void NatsTextClient::Publish(const std::string& subject, std::string_view payload) {
  Send("PUB " + subject + " " + std::to_string(payload.size()) + "\r\n");
  Send(payload);
  Send("\r\n");
  Flush();
}

std::optional<NatsTextClient::Message> NatsTextClient::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The body is empty because Line queues messages as a side effect. A message already queued is
  // returned without touching the socket, even with a zero timeout.
  while (m_pending.empty() && Line(deadline)) {
  }
  if (m_pending.empty()) return std::nullopt;
  Message message = std::move(m_pending.front());
  m_pending.pop_front();
  return message;
}

void NatsTextClient::Send(std::string_view text) {
  if (!SendAll(m_fd.Get(), text.data(), text.size())) ThrowSystemError("send to the NATS node");
}

void NatsTextClient::Flush() {
  Send("PING\r\n");
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    const auto line = Line(deadline);
    if (!line) throw std::runtime_error("no PONG from the NATS node");
    if (*line == "PONG") return;
    if (StartsWith(*line, "-ERR")) throw std::runtime_error("the NATS node says " + *line);
  }
}

bool NatsTextClient::Fill(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline, a closed connection and a read error all give false, so callers see them
  // alike as no line.
  if (left.count() <= 0 || !WaitReadable(m_fd.Get(), left)) return false;
  char buffer[64 * 1024];
  const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  m_in.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> NatsTextClient::Line(Clock::time_point deadline) {
  for (;;) {
    const auto end = m_in.find("\r\n");
    if (end == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
      continue;
    }
    std::string line = m_in.substr(0, end);
    if (line == "PING") {
      m_in.erase(0, end + 2);
      Send("PONG\r\n");
      continue;
    }
    if (StartsWith(line, "MSG ")) {
      // MSG <subject> <sid> [reply-to] <#bytes>, then the payload and CRLF.
      std::deque<std::string> words;
      // Splits what follows "MSG ". For "MSG ens.78 1 5" the words are ens.78, 1 and 5; the length
      // is taken from the back since a reply subject may stand before it.
      for (std::size_t at = 4; at < line.size();) {
        const auto space = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, space - at));
        at = space + 1;
      }
      const std::size_t length = std::stoul(words.back());
      // The header stays in m_in until the payload and its CRLF are complete, so a timeout here
      // loses nothing and the next call parses the message again. In the example above end is 14,
      // and 14 + 2 + 5 + 2 = 23 bytes are needed.
      while (m_in.size() < end + 2 + length + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      m_pending.push_back(Message{words.front(), m_in.substr(end + 2, length)});
      m_in.erase(0, end + 2 + length + 2);
      // The header line is returned so that Receive looks at m_pending again; Flush just reads on.
      return line;
    }
    m_in.erase(0, end + 2);
    return line;
  }
}

}  // namespace test_support
