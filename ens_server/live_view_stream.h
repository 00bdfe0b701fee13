// The live view's watchers: clients of /events, each a Server-Sent Events
// stream (text/event-stream) kept open by the view after the HTTP endpoint
// has read its request.
//
// Watching costs the server a bounded amount whatever the watchers do:
// - at most `limit` watchers at once; more are answered 503 and closed;
// - a watcher is given more only once it has taken everything it was
//   given: what changed since then, each name once in its newest state, at
//   most kStreamChunk bytes at a time. One that stops reading holds one
//   chunk, a small socket buffer and, while catching up, 8 bytes a name;
//   when it reads again it skips to the newest state; one that takes
//   nothing for kStreamStallTime is dropped, so stalled watchers cannot
//   hold every place;
// - new state goes out at the view's ticks (ten a second at most), and
//   watchers at the same version share one rendering of it.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/live_view_state.h"
#include "ens_server/log.h"

namespace ens_server {

inline constexpr std::size_t kStreamChunk = 32 * 1024;
inline constexpr std::chrono::seconds kStreamStallTime{30};
inline constexpr std::chrono::seconds kStreamHeartbeat{15};
// The kernel's send buffer per watcher (the kernel doubles it).
inline constexpr int kStreamSendBuffer = 16 * 1024;

class LiveViewStreams {
 public:
  LiveViewStreams(const LiveViewState& state, std::size_t limit);
  ~LiveViewStreams();
  LiveViewStreams(const LiveViewStreams&) = delete;
  LiveViewStreams& operator=(const LiveViewStreams&) = delete;

  void Open(EventLoop& loop) { m_loop = &loop; }

  // A client whose request for the stream has been read: answered with the
  // stream's head and kept, or refused. `withBody` false (HEAD): the head
  // alone, then closed.
  void Adopt(UniqueFd fd, const sockaddr_in& peer, bool withBody);

  // The server's state as a JSON object; watchers get it at the next push.
  void SetServerState(std::string json);
  // At each tick of the view: what changed, to every watcher that has
  // taken all it was given.
  void Push();
  // Once a second: heartbeats, and watchers that stalled are dropped.
  void Tick();
  // Frees the watchers that ended during the batch.
  void AfterBatch();

  std::size_t watchers() const;
  std::size_t limit() const { return m_limit; }
  // Streams refused for the limit and watchers dropped for stalling.
  std::uint64_t refused() const { return m_refused; }
  std::uint64_t dropped() const { return m_dropped; }

 private:
  class Watcher;
  // What a watcher at version `since` is given next (see GiveNews).
  const std::string& RenderFor(std::uint64_t since, std::uint64_t* upTo);

  const LiveViewState& m_state;
  const std::size_t m_limit;
  EventLoop* m_loop = nullptr;
  std::string m_serverEvent;     // "event: server" with the newest state
  std::uint64_t m_serverSeq = 0;  // bumped with each new one
  // Renderings of the state as it is now, by the version they start after.
  struct Rendered {
    std::uint64_t since;
    std::uint64_t upTo;
    std::string event;
  };
  std::vector<Rendered> m_renderings;
  std::uint64_t m_renderedAt = 0;  // the state's version they were made at
  std::vector<std::unique_ptr<Watcher>> m_watchers;
  std::uint64_t m_refused = 0;
  std::uint64_t m_dropped = 0;
  RateLimit m_refusedLog{"live view refused a watcher"};
  RateLimit m_droppedLog{"live view dropped a watcher"};
};

}  // namespace ens_server
