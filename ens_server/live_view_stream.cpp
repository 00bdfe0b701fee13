#include "ens_server/live_view_stream.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ens_server/discard_input.h"
#include "ens_server/log_text.h"

namespace ens_server {
namespace {

using Clock = std::chrono::steady_clock;

// HTTP/1.0 without a length: the body is everything until the close.
constexpr char kStreamHead[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n";
// A browser that loses the stream asks again after this many ms.
constexpr char kStreamStart[] = "retry: 2000\n\n";

constexpr char kBusyAnswer[] =
    "HTTP/1.0 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\n"
    "Retry-After: 10\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable\n";

}  // namespace

// One stream: what it was given and has not taken yet, and how far it is.
class LiveViewStreams::Watcher : public EventHandler {
 public:
  Watcher(LiveViewStreams& streams, UniqueFd fd, const sockaddr_in& peer)
      : m_streams(streams), m_fd(std::move(fd)), m_peer(peer), m_lastProgress(Clock::now()), m_lastSend(m_lastProgress) {}
  ~Watcher() override { End(); }

  int fd() const { return m_fd.Get(); }
  const sockaddr_in& peer() const { return m_peer; }
  bool done() const { return !m_fd.IsOpen(); }
  // Given its last bytes (a HEAD, a refusal): not a watcher any more.
  bool closing() const { return m_closeAfter; }
  bool idle() const { return m_sent == m_out.size(); }
  bool stalled(Clock::time_point now) const { return !idle() && now - m_lastProgress >= kStreamStallTime; }
  bool quiet(Clock::time_point now) const { return idle() && now - m_lastSend >= kStreamHeartbeat; }

  // Bytes to send; only once all before them have gone. `closeAfter`: then
  // the stream ends (a HEAD, a refusal).
  void Give(std::string bytes, bool closeAfter = false) {
    m_out = std::move(bytes);
    m_sent = 0;
    m_closeAfter = closeAfter;
    m_lastSend = m_lastProgress = Clock::now();
    Write();
  }

  // What changed since it last was given: the server's state if newer, and
  // the names changed since its version, shared with the watchers at the
  // same version. When they take more than one chunk, it catches up on its
  // own: the names in first-seen order, each once changed since it was
  // last given (LiveViewState::RenderCatchUp), until nothing is left.
  void GiveNews() {
    if (!idle() || done()) return;
    std::string news;
    if (m_serverSeq < m_streams.m_serverSeq) {
      news = m_streams.m_serverEvent;
      m_serverSeq = m_streams.m_serverSeq;
    }
    const LiveViewState& state = m_streams.m_state;
    if (m_catchingUp) {
      bool complete = false;
      const std::string names = state.RenderCatchUp(m_held, &m_cursor, kStreamChunk, &complete);
      if (names != "[]") news += "event: names\ndata: " + names + "\n\n";
      if (complete) {
        m_catchingUp = false;
        m_version = state.version();
        std::vector<std::uint64_t>().swap(m_held);
        m_cursor = 0;
      }
    } else if (m_version < state.version()) {
      std::uint64_t upTo = 0;
      news += m_streams.RenderFor(m_version, &upTo);
      if (upTo < state.version()) {
        m_held = state.HeldAfter(m_version, upTo);
        m_catchingUp = true;
      }
      m_version = upTo;
    }
    if (!news.empty()) Give(std::move(news));
  }

  void Heartbeat() { Give(":\n\n"); }

  void OnEvents(std::uint32_t events) override {
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) Read();
    if (!done() && (events & EPOLLOUT) != 0) Write();
    // Catching up: the next chunk as soon as this one has gone.
    if (!done() && idle() && behind()) GiveNews();
  }

  void End() {
    if (!m_fd.IsOpen()) return;
    m_streams.m_loop->Remove(m_fd.Get());
    m_fd.Reset();
  }

 private:
  // A watcher sends nothing after its request; whatever it sends is read
  // and let go, and its close ends the stream.
  void Read() {
    const PeerInput input = DiscardInput(m_fd.Get());
    if (input == PeerInput::Open) return;
    if (!m_closeAfter) {
      const bool failed = input == PeerInput::Failed;
      Log(Priority::Info, "live view: watcher %s left%s%s", FormatAddress(m_peer).c_str(), failed ? ": " : "",
          failed ? std::strerror(errno) : "");
    }
    End();
  }

  void Write() {
    while (m_sent < m_out.size()) {
      const ssize_t n = ::send(m_fd.Get(), m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Watch(true);
      if (n < 0) {
        if (!m_closeAfter) {
          Log(Priority::Info, "live view: watcher %s left: %s", FormatAddress(m_peer).c_str(), std::strerror(errno));
        }
        return End();
      }
      m_sent += static_cast<std::size_t>(n);
      m_lastProgress = Clock::now();
    }
    m_out.clear();
    m_out.shrink_to_fit();  // a stalled watcher's chunk is given back once it has gone
    m_sent = 0;
    if (m_closeAfter) return End();
    // Catching up (a first state larger than one chunk): the socket's next
    // turn brings the next chunk, or a large state would trickle out one
    // chunk a tick whenever each fits in the socket at once.
    Watch(behind());
  }

  bool behind() const { return m_catchingUp || m_version < m_streams.m_state.version(); }

  void Watch(bool forRoom) {
    if (forRoom == m_watchingRoom) return;
    const std::uint32_t events = EPOLLIN | EPOLLRDHUP | (forRoom ? EPOLLOUT : 0u);
    if (m_streams.m_loop->Modify(m_fd.Get(), events, this)) m_watchingRoom = forRoom;
  }

  LiveViewStreams& m_streams;
  UniqueFd m_fd;
  sockaddr_in m_peer;
  std::string m_out;
  std::size_t m_sent = 0;
  bool m_closeAfter = false;
  bool m_watchingRoom = false;
  std::uint64_t m_version = 0;    // of the view: every change up to it was given, unless catching up
  bool m_catchingUp = false;
  std::vector<std::uint64_t> m_held;  // catching up: per name, the version it holds it at
  std::size_t m_cursor = 0;           // catching up: the name (in first-seen order) to look at next
  std::uint64_t m_serverSeq = 0;  // of the server's state given last
  Clock::time_point m_lastProgress;  // a byte was taken
  Clock::time_point m_lastSend;      // something was given
};

LiveViewStreams::LiveViewStreams(const LiveViewState& state, std::size_t limit) : m_state(state), m_limit(limit) {}

LiveViewStreams::~LiveViewStreams() { m_watchers.clear(); }

std::size_t LiveViewStreams::watchers() const {
  return static_cast<std::size_t>(
      std::count_if(m_watchers.begin(), m_watchers.end(), [](const auto& watcher) { return !watcher->done() && !watcher->closing(); }));
}

void LiveViewStreams::Adopt(UniqueFd fd, const sockaddr_in& peer, bool withBody) {
  const bool full = watchers() >= m_limit;
  const int sendBuffer = kStreamSendBuffer;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  auto watcher = std::make_unique<Watcher>(*this, std::move(fd), peer);
  if (!m_loop->Add(watcher->fd(), EPOLLIN | EPOLLRDHUP, watcher.get())) return;
  Watcher& adopted = *watcher;
  m_watchers.push_back(std::move(watcher));
  if (full) {
    ++m_refused;
    Log(m_refusedLog, Priority::Warning, "live view: refused %s: %zu watchers already", FormatAddress(peer).c_str(),
        m_limit);
    // Not counted as a watcher: it is gone once its answer is.
    return adopted.Give(kBusyAnswer, true);
  }
  if (!withBody) return adopted.Give(kStreamHead, true);
  Log(Priority::Info, "live view: watcher %s", FormatAddress(peer).c_str());
  adopted.Give(std::string(kStreamHead) + kStreamStart);
  adopted.GiveNews();
}

void LiveViewStreams::SetServerState(std::string json) {
  m_serverEvent = "event: server\ndata: " + json + "\n\n";
  ++m_serverSeq;
}

const std::string& LiveViewStreams::RenderFor(std::uint64_t since, std::uint64_t* upTo) {
  if (m_renderedAt != m_state.version()) {
    m_renderings.clear();
    m_renderedAt = m_state.version();
  }
  for (const auto& rendering : m_renderings) {
    if (rendering.since == since) {
      *upTo = rendering.upTo;
      return rendering.event;
    }
  }
  // A handful at most per push: the watchers at the newest version share
  // one, and only those catching up have others.
  if (m_renderings.size() >= 8) m_renderings.erase(m_renderings.begin());
  Rendered& made = m_renderings.emplace_back();
  made.since = since;
  made.event = "event: names\ndata: " + m_state.RenderSince(since, kStreamChunk, &made.upTo) + "\n\n";
  *upTo = made.upTo;
  return made.event;
}

void LiveViewStreams::Push() {
  for (auto& watcher : m_watchers) watcher->GiveNews();
}

void LiveViewStreams::Tick() {
  const auto now = Clock::now();
  for (auto& watcher : m_watchers) {
    if (watcher->done()) continue;
    if (watcher->stalled(now)) {
      ++m_dropped;
      Log(m_droppedLog, Priority::Warning, "live view: dropped watcher %s: it took nothing for %lld s",
          FormatAddress(watcher->peer()).c_str(), static_cast<long long>(kStreamStallTime.count()));
      watcher->End();
    } else if (watcher->quiet(now)) {
      watcher->Heartbeat();
    }
  }
}

void LiveViewStreams::AfterBatch() {
  std::erase_if(m_watchers, [](const auto& watcher) { return watcher->done(); });
}

}  // namespace ens_server
