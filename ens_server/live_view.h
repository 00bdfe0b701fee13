// The live view (--http ADDR:PORT): what flows through the server, for a
// browser. Every ENS thread notes its publishes in a feed of its own (no
// lock on the delivery path, see LiveViewFeed); ten times a second the
// view, on the first loop, takes what the feeds hold into its bounded
// state (LiveViewState) and gives the watchers of /events what changed
// (LiveViewStreams). Once a second it also reads the server's state: the
// counts the metrics read, and the federation's link.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ens_server/ens_snapshot.h"
#include "ens_server/event_loop.h"
#include "ens_server/live_view_feed.h"
#include "ens_server/live_view_state.h"
#include "ens_server/live_view_stream.h"

namespace ens_server {

class Federation;
class MqttBridge;
class HttpEndpoint;

inline constexpr std::chrono::milliseconds kLiveViewTick{100};

class LiveView {
 public:
  // One feed per ENS thread.
  LiveView(std::size_t threads, std::size_t watcherLimit);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  LiveViewFeed& feed(std::size_t thread) { return *m_feeds[thread]; }

  // What the server's state is read from, on the first loop; any may be
  // null (--no-ens, no --federation, no --mqtt).
  void SetSources(EnsState* ens, const Federation* federation, const MqttBridge* mqtt);
  // Starts the ticks on the first loop. Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);

  // Before the endpoint opens: "/" (the page) and its files, and the stream
  // at "/events".
  void Serve(HttpEndpoint& endpoint);
  // Frees the watchers that ended during the batch.
  void AfterBatch() { m_streams.AfterBatch(); }

  const LiveViewState& state() const { return m_state; }

 private:
  void OnTick();
  void EverySecond(std::int64_t nowMs);
  std::string ServerState(std::int64_t nowMs);

  LiveViewNames m_names;  // before the feeds, which ask it
  std::vector<std::unique_ptr<LiveViewFeed>> m_feeds;
  LiveViewState m_state;
  LiveViewStreams m_streams;
  EnsState* m_ens = nullptr;
  const Federation* m_federation = nullptr;
  const MqttBridge* m_mqtt = nullptr;
  PeriodicTimer m_timer;
  unsigned m_ticks = 0;
  // The totals at the last second, for the rates.
  std::uint64_t m_recordsIn = 0;
  std::uint64_t m_recordsOut = 0;
  std::optional<std::chrono::steady_clock::time_point> m_lastSecond;
};

}  // namespace ens_server
