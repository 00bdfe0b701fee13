#include "ens_server/metrics.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ens_server/directory_service.h"
#include "ens_server/ens_service.h"
#include "ens_server/log.h"
#include "ens_server/log_text.h"
#include "ens_server/server_stats.h"

namespace ens_server {
namespace {

using Clock = std::chrono::steady_clock;

// Label values, in the order of the enums they name.
constexpr const char* kCloseReasons[] = {
    "peer_closed",     "peer_closed_within_record", "receive_failed",        "send_failed",
    "malformed_record", "too_many_names",           "partial_record_timeout",
};
static_assert(std::size(kCloseReasons) == static_cast<std::size_t>(CloseReason::kCount));
constexpr const char* kRefuseReasons[] = {"per_address_limit", "connection_limit", "out_of_descriptors"};
static_assert(std::size(kRefuseReasons) == static_cast<std::size_t>(RefuseReason::kCount));

class Exposition {
 public:
  void Family(const char* name, const char* type, const char* help) {
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    m_text += help;
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
  }
  void Sample(const char* name, std::uint64_t value, const char* label = nullptr, const char* labelValue = nullptr) {
    m_text += name;
    if (label != nullptr) {
      m_text += '{';
      m_text += label;
      m_text += "=\"";
      m_text += labelValue;  // our own constants: nothing to escape
      m_text += "\"}";
    }
    m_text += ' ';
    m_text += std::to_string(value);
    m_text += '\n';
  }
  void One(const char* name, const char* type, const char* help, std::uint64_t value) {
    Family(name, type, help);
    Sample(name, value);
  }
  std::string Take() { return std::move(m_text); }

 private:
  std::string m_text;
};

std::string Response(const char* status, const char* contentType, const std::string& body, bool withBody,
                     const char* extraHeader = "") {
  std::string response = std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + contentType +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeader +
                         "Connection: close\r\n\r\n";
  if (withBody) response += body;
  return response;
}

std::string PlainResponse(const char* status, const char* extraHeader = "") {
  return Response(status, "text/plain; charset=utf-8", std::string(status) + "\n", true, extraHeader);
}

// The end of the request head ("\r\n\r\n", or "\n\n" from a lax client),
// or npos.
std::size_t HeadEnd(const std::string& bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  return std::min(crlf, lf);
}

}  // namespace

std::string RenderMetrics(const MetricsSources& sources) {
  Exposition out;
  if (sources.ens != nullptr) {
    const EnsService::Snapshot ens = sources.ens->TakeSnapshot();
    const ServerStats& stats = ens.stats;
    out.One("ens_connections", "gauge", "Open ENS connections.", ens.connections);
    out.One("ens_connection_limit", "gauge", "Connections the server takes at most.", ens.connectionLimit);
    out.One("ens_subscriptions", "gauge", "Subscriptions of all connections.", ens.subscriptions);
    out.One("ens_event_names", "gauge", "Distinct event names with at least one subscriber.", ens.names);
    out.One("ens_retained_names", "gauge", "Event names whose newest update is retained (--retain).",
            ens.retainedNames);
    out.One("ens_retained_refused_total", "counter", "Publishes of new names not retained: the store was full.",
            ens.retainedRefused);
    out.One("ens_connections_accepted_total", "counter", "ENS connections accepted.", stats.accepted);
    out.Family("ens_connections_refused_total", "counter", "ENS connections turned away, by reason.");
    for (std::size_t i = 0; i < std::size(kRefuseReasons); ++i) {
      out.Sample("ens_connections_refused_total", stats.refused[i], "reason", kRefuseReasons[i]);
    }
    out.Family("ens_connections_closed_total", "counter", "ENS connections ended, by reason.");
    for (std::size_t i = 0; i < std::size(kCloseReasons); ++i) {
      out.Sample("ens_connections_closed_total", stats.closed[i], "reason", kCloseReasons[i]);
    }
    out.One("ens_records_received_total", "counter", "Whole records read from clients.", stats.recordsIn);
    out.One("ens_records_sent_total", "counter", "Whole records written to clients.", stats.recordsSent);
    out.One("ens_updates_queued_total", "counter", "Updates handed to subscribers' queues.", stats.updatesQueued);
    out.One("ens_updates_merged_total", "counter",
            "Queued updates replaced by a newer one of the same name while a queue was over its limit.",
            stats.updatesMerged);
    out.One("ens_conflations_total", "counter", "Times a subscriber's queue went over its limit.",
            stats.conflationsStarted);
  }
  if (const DirectoryService* directory = sources.directory) {
    out.One("ens_directory_answered_total", "counter", "Resolve requests answered.", directory->answeredCount());
    out.One("ens_directory_ignored_total", "counter", "Directory datagrams that were not a request.",
            directory->ignoredCount());
  }
  out.One("ens_log_lines_dropped_total", "counter", "Log lines dropped because standard error did not take them.",
          LogLinesDropped());
  return out.Take();
}

std::string MetricsResponse(const std::string& head, const MetricsSources& sources) {
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos) return PlainResponse("400 Bad Request");
  const std::string version = line.substr(second + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return PlainResponse("400 Bad Request");
  const std::string method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  target = target.substr(0, target.find('?'));  // Prometheus may add parameters
  if (method != "GET" && method != "HEAD") return PlainResponse("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  if (target != "/metrics") return PlainResponse("404 Not Found");
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(sources), method == "GET");
}

// One HTTP exchange: read the head, write the answer, then wait for the
// client to close (closing first, with its bytes unread, could reset the
// connection under the answer), all within its time.
class MetricsEndpoint::Exchange : public EventHandler {
 public:
  Exchange(MetricsEndpoint& endpoint, UniqueFd fd)
      : m_endpoint(endpoint), m_fd(std::move(fd)), m_deadline(Clock::now() + kMetricsExchangeTime) {}
  ~Exchange() override {
    if (m_fd.IsOpen()) m_endpoint.m_loop->Remove(m_fd.Get());
  }

  int fd() const { return m_fd.Get(); }
  bool done() const { return m_state == State::Done; }
  bool late(Clock::time_point now) const { return now >= m_deadline; }
  void End() {
    if (m_state == State::Done) return;
    m_state = State::Done;
    m_endpoint.m_loop->Remove(m_fd.Get());
    m_fd.Reset();
  }

  void OnEvents(std::uint32_t events) override {
    if (m_state == State::Reading) Read();
    if (m_state == State::Writing && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) Write();
    if (m_state == State::Draining) Drain();
  }

 private:
  enum class State { Reading, Writing, Draining, Done };

  void Read() {
    char chunk[1024];
    for (;;) {
      const ssize_t n = ::recv(m_fd.Get(), chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return End();
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      m_in.append(chunk, static_cast<std::size_t>(n));
      const std::size_t end = HeadEnd(m_in);
      if (end != std::string::npos && end <= kMetricsRequestLimit) {
        return Answer(MetricsResponse(m_in.substr(0, end), m_endpoint.m_sources));
      }
      if (m_in.size() > kMetricsRequestLimit) return Answer(PlainResponse("400 Bad Request"));
    }
  }

  void Answer(std::string response) {
    m_out = std::move(response);
    m_in.clear();
    m_state = State::Writing;
    Write();
  }

  void Write() {
    while (m_sent < m_out.size()) {
      const ssize_t n = ::send(m_fd.Get(), m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        m_endpoint.m_loop->Modify(m_fd.Get(), EPOLLOUT, this);
        return;
      }
      if (n < 0) return End();
      m_sent += static_cast<std::size_t>(n);
    }
    ::shutdown(m_fd.Get(), SHUT_WR);
    m_state = State::Draining;
    m_endpoint.m_loop->Modify(m_fd.Get(), EPOLLIN, this);
  }

  void Drain() {
    char discard[1024];
    for (;;) {
      const ssize_t n = ::recv(m_fd.Get(), discard, sizeof discard, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      return End();
    }
  }

  MetricsEndpoint& m_endpoint;
  UniqueFd m_fd;
  Clock::time_point m_deadline;
  State m_state = State::Reading;
  std::string m_in;
  std::string m_out;
  std::size_t m_sent = 0;
};

MetricsEndpoint::MetricsEndpoint(const sockaddr_in& address, const MetricsSources& sources)
    : m_address(address), m_sources(sources) {}

MetricsEndpoint::~MetricsEndpoint() {
  m_exchanges.clear();
  if (m_listener.IsOpen() && m_loop != nullptr) m_loop->Remove(m_listener.Get());
}

int MetricsEndpoint::Open(EventLoop& loop) {
  m_loop = &loop;
  m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_listener.IsOpen()) return errno;
  const int on = 1;
  ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0) return errno;
  if (::listen(m_listener.Get(), static_cast<int>(kMetricsExchangeLimit)) != 0) return errno;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return errno;
  m_port = ntohs(bound.sin_port);
  if (!loop.Add(m_listener.Get(), EPOLLIN, this)) return errno;
  bound.sin_addr = m_address.sin_addr;
  Log(Priority::Info, "metrics on http://%s/metrics", FormatAddress(bound).c_str());
  return 0;
}

void MetricsEndpoint::OnEvents(std::uint32_t /*events*/) { Accept(); }

void MetricsEndpoint::Accept() {
  for (;;) {
    UniqueFd fd(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.IsOpen()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // A level-triggered listener would wake the loop at once again.
        m_loop->Remove(m_listener.Get());
        m_paused = true;
      }
      return;
    }
    const auto open = std::count_if(m_exchanges.begin(), m_exchanges.end(),
                                    [](const auto& exchange) { return !exchange->done(); });
    if (static_cast<std::size_t>(open) >= kMetricsExchangeLimit) continue;  // closed at once
    auto exchange = std::make_unique<Exchange>(*this, std::move(fd));
    if (!m_loop->Add(exchange->fd(), EPOLLIN, exchange.get())) continue;
    m_exchanges.push_back(std::move(exchange));
  }
}

void MetricsEndpoint::AfterBatch() {
  std::erase_if(m_exchanges, [](const auto& exchange) { return exchange->done(); });
}

void MetricsEndpoint::Tick() {
  const auto now = Clock::now();
  for (auto& exchange : m_exchanges) {
    if (exchange->late(now)) exchange->End();
  }
  // Ended ones are freed after this batch: an event of theirs may follow.
  if (m_paused && m_loop->Add(m_listener.Get(), EPOLLIN, this)) m_paused = false;
}

}  // namespace ens_server
