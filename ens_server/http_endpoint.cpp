/*
 * Answers small HTTP requests on one event loop: it accepts connections, reads each request head,
 * finds the handler for its path, writes the answer and waits for the client to close. An exchange
 * goes Reading, Waiting, Writing, Draining, Done, and may reach Done early from the others. A
 * routed handler's answer comes back through a mailbox keyed by exchange id, so it may be sent
 * from another thread and after the exchange has ended. Stream routes instead take the connection
 * away whole. Open must run before the loop delivers events; AfterBatch then frees what has ended
 * and Tick enforces the time limits.
 */
#include "ens_server/http_endpoint.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "ens_server/discard_input.h"
#include "ens_server/listening_socket.h"
#include "ens_server/log_text.h"
#include "ens_server/wake_fd.h"

namespace ens_server {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The status doubles as the body: "404 Not Found" gives 14 bytes with the newline. The extra
// headers go out verbatim, so each must end with its own CRLF.
HttpResponse PlainResponse(const char* status, std::string extraHeaders) {
  HttpResponse response;
  response.status = status;
  response.body = std::string(status) + "\n";
  response.extraHeaders = std::move(extraHeaders);
  return response;
}

// Content-Length is the body's size even when the body is left out, so that HEAD gets the headers
// GET would.
std::string SerializeResponse(const HttpResponse& response, bool withBody) {
  std::string bytes = "HTTP/1.0 " + response.status + "\r\nContent-Type: " + response.contentType +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n" +
                      response.extraHeaders + "Connection: close\r\n\r\n";
  if (withBody) bytes += response.body;
  return bytes;
}

std::size_t RequestHeadEnd(std::string_view bytes) {
  // npos is the largest value, so the minimum is the earlier blank line found, or npos when
  // neither is there. "GET / HTTP/1.0\r\n\r\n" gives 14; the blank line itself is not part of the
  // head.
  return std::min(bytes.find("\r\n\r\n"), bytes.find("\n\n"));
}

std::variant<HttpRequest, HttpResponse> ParseRequestHead(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t first = line.find(' ');
  // Without a first space there is no second either, so one test below covers both. For "GET
  // /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the target is the 12 characters between
  // them, and the path becomes "/metrics". A third space would land in the version and fail there.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return PlainResponse("400 Bad Request");
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return PlainResponse("400 Bad Request");
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  if (method != "GET" && method != "HEAD") return PlainResponse("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  // Prometheus may add parameters.
  return HttpRequest{std::string(method), std::string(target.substr(0, target.find('?')))};
}

// Answers handed over by any thread, taken by the loop; the eventfd wakes it.
class HttpAnswer::Mailbox {
 public:
  Mailbox() : m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  int wakeFd() const { return m_wake.Get(); }

  // Only the answer that finds the mailbox empty wakes the loop: for later ones that wake-up is
  // still to come, and Take collects them all at once.
  void Put(std::uint64_t exchange, std::string bytes) {
    bool wake = false;
    {
      std::lock_guard lock(m_mutex);
      wake = m_answers.empty();
      m_answers.emplace_back(exchange, std::move(bytes));
    }
    if (!wake) return;
    WakeEventFd(m_wake.Get());
  }

  std::vector<std::pair<std::uint64_t, std::string>> Take() {
    std::uint64_t count = 0;
    // The count is cleared before the answers are taken. The other way round, an answer put in
    // between would have its wake-up swallowed and lie there until some later one found the box
    // empty, which it no longer would be. Now the worst case is a wake-up that finds nothing.
    const ssize_t ignored = ::read(m_wake.Get(), &count, sizeof count);
    (void)ignored;
    std::vector<std::pair<std::uint64_t, std::string>> answers;
    std::lock_guard lock(m_mutex);
    answers.swap(m_answers);
    return answers;
  }

 private:
  UniqueFd m_wake;
  std::mutex m_mutex;
  std::vector<std::pair<std::uint64_t, std::string>> m_answers;
};

// The text is built on the caller's thread; the loop only receives finished bytes.
void HttpAnswer::Send(const HttpResponse& response) const {
  m_mailbox->Put(m_exchange, SerializeResponse(response, m_withBody));
}

// The endpoint is itself the listener's handler, so the eventfd needs one of its own to tell an
// answer from a new connection.
class HttpEndpoint::AnswerWatcher : public EventHandler {
 public:
  explicit AnswerWatcher(HttpEndpoint& endpoint) : m_endpoint(endpoint) {}
  void OnEvents(std::uint32_t /*events*/) override { m_endpoint.TakeAnswers(); }

 private:
  HttpEndpoint& m_endpoint;
};

// One HTTP exchange: read the head, hand it to its handler, write the
// answer, then wait for the client to close (closing first, with its bytes
// unread, could reset the connection under the answer).
class HttpEndpoint::Exchange : public EventHandler {
 public:
  // Only Waiting accepts an answer. Done means the descriptor is closed or given away, while the
  // object stays in the list until AfterBatch.
  enum class State { Reading, Waiting, Writing, Draining, Done };

  Exchange(HttpEndpoint& endpoint, UniqueFd fd, const sockaddr_in& peer, std::uint64_t id)
      : m_endpoint(endpoint), m_fd(std::move(fd)), m_peer(peer), m_id(id), m_accepted(Clock::now()) {}
  ~Exchange() override {
    // Still open here means neither End nor Release ran; the loop must let go of the descriptor
    // before the member closes it.
    if (m_fd.IsOpen()) m_endpoint.m_loop->Remove(m_fd.Get());
  }

  int fd() const { return m_fd.Get(); }
  std::uint64_t id() const { return m_id; }
  const sockaddr_in& peer() const { return m_peer; }
  State state() const { return m_state; }
  bool done() const { return m_state == State::Done; }
  bool answered() const { return m_state == State::Writing || m_state == State::Draining; }

  // Why it is overdue, if it is.
  std::optional<HttpDrop> Overdue(Clock::time_point now) const {
    // The head's time runs from its first byte, so a connection that has sent nothing is bound
    // only by the exchange's time, which runs from the accept.
    if (m_state == State::Reading && m_firstByte && now >= *m_firstByte + kHttpHeadTime) return HttpDrop::HeadTimeout;
    if (now >= m_accepted + kHttpExchangeTime) return HttpDrop::ExchangeTimeout;
    return std::nullopt;
  }

  // May be called again without harm. The loop forgets the descriptor before it is closed, as its
  // number can be reused at once.
  void End() {
    if (m_state == State::Done) return;
    m_state = State::Done;
    m_endpoint.m_loop->Remove(m_fd.Get());
    m_fd.Reset();
  }

  void OnEvents(std::uint32_t events) override {
    // Waiting for its answer it watches nothing, but a reset still shows.
    if (m_state == State::Waiting && (events & (EPOLLERR | EPOLLHUP)) != 0) return End();
    // Separate tests, not alternatives: one wake-up can read the head, write a short refusal and
    // start draining. The event test on writing keeps a write that has just filled the socket from
    // being tried again at once.
    if (m_state == State::Reading) Read();
    if (m_state == State::Writing && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) Write();
    if (m_state == State::Draining) Drain();
  }

  // For a stream handler: the connection, out of the loop; the exchange is over.
  UniqueFd Release() {
    // Taken out of the loop first, so that the new owner can add the same descriptor with its own
    // handler.
    m_endpoint.m_loop->Remove(m_fd.Get());
    m_state = State::Done;
    return std::move(m_fd);
  }

  void Answer(std::string bytes) {
    // A second answer, or one that comes after the exchange ended, is ignored.
    if (m_state != State::Waiting) return;
    m_out = std::move(bytes);
    m_state = State::Writing;
    Write();
  }

 private:
  void Read() {
    char chunk[1024];
    for (;;) {
      const ssize_t n = ::recv(m_fd.Get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // The client closed, or the connection failed, before the head was complete: nobody is left
      // to answer.
      if (n <= 0) return End();
      if (!m_firstByte) m_firstByte = Clock::now();
      m_in.append(chunk, static_cast<std::size_t>(n));
      // All the bytes so far are searched, so a blank line split between two reads is found. The
      // buffer stays within the limit plus one chunk.
      const std::size_t end = RequestHeadEnd(m_in);
      // A head that ends beyond the limit falls through to the refusal below, since the buffer is
      // then over the limit too.
      if (end != std::string::npos && end <= kHttpHeadLimit) return Handle(m_in.substr(0, end));
      if (m_in.size() > kHttpHeadLimit) return Reply(PlainResponse("400 Bad Request"));
    }
  }

  void Handle(const std::string& head) {
    m_in.clear();
    // Bytes after the head are not read: a client that sends more has it
    // drained after the answer.
    m_endpoint.m_loop->Modify(m_fd.Get(), 0, this);
    // Set before the dispatch: a stream handler's Release leaves the state Done, and setting
    // Waiting afterwards would bring a given-away exchange back to life.
    m_state = State::Waiting;
    const auto parsed = ParseRequestHead(head);
    if (const auto* response = std::get_if<HttpResponse>(&parsed)) return Reply(*response);
    m_endpoint.Dispatch(*this, std::get<HttpRequest>(parsed));
  }

  void Reply(const HttpResponse& response) {
    // An over-long head comes here still in Reading, and Answer takes bytes only in Waiting.
    m_state = State::Waiting;
    Answer(SerializeResponse(response, true));
  }

  // Sends as much as the socket takes and resumes from m_sent. If 3000 of 5000 bytes go before it
  // is full, the next EPOLLOUT continues at byte 3000. MSG_NOSIGNAL turns a closed peer into an
  // error here instead of a SIGPIPE that would end the process.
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
    // The half-close has told the client that the answer is complete; its own side stays readable,
    // and from here only its input or its close matters.
    m_state = State::Draining;
    m_endpoint.m_loop->Modify(m_fd.Get(), EPOLLIN, this);
  }

  void Drain() {
    // A client that keeps its side open is ended by Tick once the exchange's time is up.
    if (DiscardInput(m_fd.Get()) != PeerInput::Open) End();
  }

  HttpEndpoint& m_endpoint;
  UniqueFd m_fd;
  sockaddr_in m_peer;
  std::uint64_t m_id;
  Clock::time_point m_accepted;
  std::optional<Clock::time_point> m_firstByte;
  State m_state = State::Reading;
  std::string m_in;
  std::string m_out;
  std::size_t m_sent = 0;
};

HttpEndpoint::HttpEndpoint(const sockaddr_in& address)
    : m_address(address),
      m_mailbox(std::make_shared<HttpAnswer::Mailbox>()),
      m_answerWatcher(std::make_unique<AnswerWatcher>(*this)) {}

HttpEndpoint::~HttpEndpoint() {
  // First, while the loop pointer and the endpoint are intact: each exchange's destructor takes
  // its descriptor out of the loop through them.
  m_exchanges.clear();
  if (m_loop == nullptr) return;
  // A paused listener has already been taken out of the loop.
  if (m_listener.IsOpen() && !m_paused) m_loop->Remove(m_listener.Get());
  m_loop->Remove(m_mailbox->wakeFd());
}

// Paths are matched exactly and without their query. Routing a path again replaces its handler,
// and a stream route for the same path wins over this one.
void HttpEndpoint::Route(std::string path, HttpHandler handler) { m_routes[std::move(path)] = std::move(handler); }

void HttpEndpoint::RouteStream(std::string path, HttpStreamHandler handler) {
  m_streamRoutes[std::move(path)] = std::move(handler);
}

// Returns 0 or an errno value. The loop is remembered first, so that the destructor can undo the
// registration of the mailbox after a later step failed.
int HttpEndpoint::Open(EventLoop& loop) {
  m_loop = &loop;
  if (m_mailbox->wakeFd() < 0) return errno;
  if (!loop.Add(m_mailbox->wakeFd(), EPOLLIN, m_answerWatcher.get())) return errno;
  sockaddr_in bound{};
  if (const int error = OpenListener(m_address, static_cast<int>(kHttpExchangeLimit), m_listener, bound)) return error;
  m_port = ntohs(bound.sin_port);
  if (!loop.Add(m_listener.Get(), EPOLLIN, this)) return errno;
  return 0;
}

void HttpEndpoint::OnEvents(std::uint32_t /*events*/) { Accept(); }

void HttpEndpoint::Accept() {
  // A few per wake-up: clients turned away and back at once would keep the
  // loop here, and the answers that free the slots would never go out.
  for (std::size_t accepted = 0; accepted < kHttpExchangeLimit; ++accepted) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.IsOpen()) {
      // A connection its client gave up before it was accepted says nothing about the ones behind
      // it, so the loop goes on to the next.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // A level-triggered listener would wake the loop at once again.
        m_loop->Remove(m_listener.Get());
        m_paused = true;
        // No connection was accepted, so the peer is all zeros here; the message for this reason
        // leaves it out.
        Refuse(HttpRefusal::OutOfDescriptors, peer);
      }
      return;
    }
    Admit(std::move(fd), peer);
  }
}

void HttpEndpoint::Admit(UniqueFd fd, const sockaddr_in& peer) {
  std::size_t open = 0, fromPeer = 0;
  for (const auto& exchange : m_exchanges) {
    // Ended exchanges stay listed until AfterBatch but hold no descriptor, so they take up no
    // slot.
    if (exchange->done()) continue;
    ++open;
    if (exchange->peer().sin_addr.s_addr == peer.sin_addr.s_addr) ++fromPeer;
  }
  // Checked before making room, so an address at its own limit cannot push out someone else's
  // exchange. A refused connection gets no HTTP answer: its descriptor closes on return.
  if (fromPeer >= kHttpPerAddressLimit) return Refuse(HttpRefusal::PerAddressLimit, peer);
  if (open >= kHttpExchangeLimit && !MakeRoom()) return Refuse(HttpRefusal::ExchangeLimit, peer);
  auto exchange = std::make_unique<Exchange>(*this, std::move(fd), peer, m_nextExchange++);
  if (!m_loop->Add(exchange->fd(), EPOLLIN, exchange.get())) return;
  // Moving the pointer into the list does not move the exchange, so this reference stays good.
  Exchange& admitted = *exchange;
  m_exchanges.push_back(std::move(exchange));
  // A client sends its request as it connects: it is often here already.
  admitted.OnEvents(EPOLLIN);
}

bool HttpEndpoint::MakeRoom() {
  // Each try either frees a slot or finds one more head complete.
  for (std::size_t tries = 0; tries < kHttpExchangeLimit; ++tries) {
    Exchange* victim = OldestUnfinished();
    // Every open exchange already has its complete head, and those are not given up for a
    // newcomer.
    if (victim == nullptr) return false;
    // Its head may have come since the loop last looked: then it stays.
    victim->OnEvents(EPOLLIN);
    if (victim->done()) return true;
    // Its head turned out complete, so it has left Reading and the next try picks another.
    if (victim->state() != Exchange::State::Reading) continue;
    Drop(*victim, HttpDrop::Displaced);
    return true;
  }
  return false;
}

HttpEndpoint::Exchange* HttpEndpoint::OldestUnfinished() const {
  // Of the addresses that hold the most, so that one client's slow heads
  // make room for each other before anyone else's.
  const auto heldBy = [this](const sockaddr_in& peer) {
    return std::count_if(m_exchanges.begin(), m_exchanges.end(), [&peer](const auto& exchange) {
      return !exchange->done() && exchange->peer().sin_addr.s_addr == peer.sin_addr.s_addr;
    });
  };
  Exchange* oldest = nullptr;
  std::ptrdiff_t most = 0;
  for (const auto& exchange : m_exchanges) {  // in the order they came
    if (exchange->state() != Exchange::State::Reading) continue;
    const std::ptrdiff_t held = heldBy(exchange->peer());
    // Strictly more, so among equals the earliest wins. With one exchange from A, then two from B,
    // all still reading, the counts are 1, 2, 2 and B's first is chosen although A's is older.
    if (held > most) {
      most = held;
      oldest = exchange.get();
    }
  }
  return oldest;
}

void HttpEndpoint::Refuse(HttpRefusal reason, const sockaddr_in& peer) {
  // The reason's value is the index of its counter.
  ++m_stats.refused[static_cast<std::size_t>(reason)];
  switch (reason) {
    case HttpRefusal::PerAddressLimit:
      Log(m_refusedLog, Priority::Warning, "http: refused %s: %zu exchanges from its address already",
          FormatAddress(peer).c_str(), kHttpPerAddressLimit);
      break;
    case HttpRefusal::ExchangeLimit:
      Log(m_refusedLog, Priority::Warning, "http: refused %s: all %zu exchanges are being answered",
          FormatAddress(peer).c_str(), kHttpExchangeLimit);
      break;
    case HttpRefusal::OutOfDescriptors:
      Log(m_refusedLog, Priority::Warning, "http: out of descriptors; accepting again in a second");
      break;
    case HttpRefusal::kCount:
      break;
  }
}

void HttpEndpoint::Drop(Exchange& exchange, HttpDrop reason) {
  ++m_stats.dropped[static_cast<std::size_t>(reason)];
  const std::string peer = FormatAddress(exchange.peer());
  switch (reason) {
    case HttpDrop::Displaced:
      Log(m_droppedLog, Priority::Warning,
          "http: dropped %s: all %zu exchanges taken, and its request head the oldest unfinished", peer.c_str(),
          kHttpExchangeLimit);
      break;
    case HttpDrop::HeadTimeout:
      Log(m_droppedLog, Priority::Warning,
          "http: dropped %s: request head not complete within %lld s of its first byte", peer.c_str(),
          static_cast<long long>(kHttpHeadTime.count()));
      break;
    case HttpDrop::ExchangeTimeout:
      Log(m_droppedLog, Priority::Warning, "http: dropped %s: not answered within %lld s", peer.c_str(),
          static_cast<long long>(kHttpExchangeTime.count()));
      break;
    case HttpDrop::kCount:
      break;
  }
  // The connection closes without an HTTP answer.
  exchange.End();
}

void HttpEndpoint::Dispatch(Exchange& exchange, const HttpRequest& request) {
  if (const auto stream = m_streamRoutes.find(request.path); stream != m_streamRoutes.end()) {
    const sockaddr_in peer = exchange.peer();
    return stream->second(request, exchange.Release(), peer);
  }
  // Carries the id, not the exchange, which may be gone by the time the handler answers. Even the
  // 404 below goes through the mailbox, so a HEAD request gets it without a body.
  const HttpAnswer answer(m_mailbox, exchange.id(), request.method != "HEAD");
  const auto route = m_routes.find(request.path);
  if (route == m_routes.end()) return answer.Send(PlainResponse("404 Not Found"));
  route->second(request, answer);
}

void HttpEndpoint::TakeAnswers() {
  for (auto& [id, bytes] : m_mailbox->Take()) {
    // Not found means the exchange ended and was freed while its handler worked; the answer is
    // dropped. Ids count up, so it cannot reach a later client.
    const auto found = std::find_if(m_exchanges.begin(), m_exchanges.end(),
                                    [id = id](const auto& exchange) { return exchange->id() == id; });
    if (found != m_exchanges.end()) (*found)->Answer(std::move(bytes));
  }
}

void HttpEndpoint::AfterBatch() {
  // Erasing keeps the order of arrival, which OldestUnfinished relies on. Must run only when no
  // event of the batch is left to deliver.
  std::erase_if(m_exchanges, [](const auto& exchange) { return exchange->done(); });
}

void HttpEndpoint::Tick() {
  const auto now = Clock::now();
  for (auto& exchange : m_exchanges) {
    if (exchange->done()) continue;
    const auto overdue = exchange->Overdue(now);
    if (!overdue) continue;
    // One answered and waiting for its client to close is not dropped: it got its answer.
    if (exchange->answered()) {
      // Ended without a log line and without counting as dropped.
      exchange->End();
    } else {
      Drop(*exchange, *overdue);
    }
  }
  // Ended ones are freed after this batch: an event of theirs may follow.
  if (m_paused && m_loop->Add(m_listener.Get(), EPOLLIN, this)) m_paused = false;
}

}  // namespace ens_server
