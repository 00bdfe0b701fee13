/*
 * Connects the thread feeds, the bounded view state and the browser streams, all on one loop. A
 * timer tick empties each feed into the state and then pushes to the watchers; on a slower beat,
 * and once at opening, it also rebuilds a JSON summary of the server's counts and links. Sources
 * have to be set before opening for the first summary to include them, and routes are registered
 * separately on the HTTP endpoint.
 */
#include "ens_server/live_view.h"

#include <cerrno>

#include "ens_server/federation.h"
#include "ens_server/mqtt_bridge.h"
#include "ens_server/http_endpoint.h"
#include "ens_server/wall_clock.h"
#include "ens_server/web_assets.h"

namespace ens_server {
namespace {

// The page runs only its own script and style and talks only to its own
// server: no inline script, nothing from elsewhere, no framing.
constexpr char kPageHeaders[] =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-cache\r\n";

// Builds one flat JSON object by appending. Names and texts go in unescaped, so only fixed strings
// belong here. Integers of other types would be ambiguous between the overloads, hence the casts
// at the calls.
class JsonObject {
 public:
  void Field(const char* name, std::uint64_t value) { Key(name) += std::to_string(value); }
  void Field(const char* name, std::int64_t value) { Key(name) += std::to_string(value); }
  void Field(const char* name, const char* text) {  // our own texts: nothing to escape
    Key(name) += '"';
    m_text += text;
    m_text += '"';
  }
  // Needs at least one Field() before it, since the first key writes the opening brace, and ends
  // the object's use: the text is moved out.
  std::string Take() { return std::move(m_text) + "}"; }

 private:
  std::string& Key(const char* name) {
    m_text += m_text.empty() ? "{\"" : ",\"";
    m_text += name;
    m_text += "\":";
    return m_text;
  }
  std::string m_text;
};

}  // namespace

LiveView::LiveView(std::size_t threads, std::size_t watcherLimit)
    : m_names(kLiveViewNameLimit), m_state(kLiveViewNameLimit), m_streams(m_state, watcherLimit), m_timer([this] { OnTick(); }) {
  // All feeds share m_names, so the name limit holds across the threads together, not for each
  // one.
  for (std::size_t i = 0; i < threads; ++i) m_feeds.push_back(std::make_unique<LiveViewFeed>(m_names));
}

LiveView::~LiveView() = default;

void LiveView::Serve(HttpEndpoint& endpoint) {
  for (const WebAsset& file : WebAssets()) {
    // The handler keeps this pointer and copies the bytes per request, so the asset table must
    // outlive the routes.
    const WebAsset* asset = &file;
    endpoint.Route(std::string(asset->path), [asset](const HttpRequest& /*request*/, const HttpAnswer& answer) {
      HttpResponse response;
      response.contentType = asset->contentType;
      response.body = asset->bytes;
      response.extraHeaders = kPageHeaders;
      answer.Send(response);
    });
  }
  endpoint.RouteStream("/events", [this](const HttpRequest& request, UniqueFd fd, const sockaddr_in& peer) {
    m_streams.Adopt(std::move(fd), peer, request.method != "HEAD");
  });
}

void LiveView::SetSources(EnsState* ens, const Federation* federation, const MqttBridge* mqtt) {
  m_ens = ens;
  m_federation = federation;
  m_mqtt = mqtt;
}

int LiveView::Open(EventLoop& loop) {
  m_streams.Open(loop);
  if (const int error = m_timer.Open(loop, kLiveViewTick)) return error;
  // Gives the streams a server state before the first tick and sets the baseline for the rates.
  EverySecond(static_cast<std::int64_t>(WallClockMs()));
  return 0;
}

void LiveView::OnTick() {
  const auto nowMs = static_cast<std::int64_t>(WallClockMs());
  for (auto& feed : m_feeds) {
    if (auto publishes = feed->Take()) m_state.Merge(*publishes, nowMs);
  }
  // 1 s / 100 ms = 10, so this runs on ticks 10, 20, 30. The division is whole: a 300 ms tick
  // would give 3, a beat of 900 ms.
  if (++m_ticks % (std::chrono::seconds(1) / kLiveViewTick) == 0) EverySecond(nowMs);
  m_streams.Push();
}

void LiveView::EverySecond(std::int64_t nowMs) {
  m_state.Second();
  m_streams.Tick();
  m_streams.SetServerState(ServerState(nowMs));
}

std::string LiveView::ServerState(std::int64_t nowMs) {
  JsonObject out;
  out.Field("time", nowMs);
  if (m_ens != nullptr) {
    const EnsSnapshot ens = m_ens->TakeSnapshot();
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t inPerSecond = 0, outPerSecond = 0;
    if (m_lastSecond) {
      // Divides by the time really elapsed, as ticks can come late: 150 records in 1.2 s give 125.
      // Adding 0.5 rounds to nearest. The first call has no earlier totals and reports 0.
      const double seconds = std::chrono::duration<double>(now - *m_lastSecond).count();
      if (seconds > 0) {
        inPerSecond = static_cast<std::uint64_t>(static_cast<double>(ens.stats.recordsIn - m_recordsIn) / seconds + 0.5);
        outPerSecond =
            static_cast<std::uint64_t>(static_cast<double>(ens.stats.recordsSent - m_recordsOut) / seconds + 0.5);
      }
    }
    m_lastSecond = now;
    m_recordsIn = ens.stats.recordsIn;
    m_recordsOut = ens.stats.recordsSent;
    out.Field("connections", static_cast<std::uint64_t>(ens.connections));
    out.Field("subscriptions", static_cast<std::uint64_t>(ens.subscriptions));
    out.Field("subscribedNames", static_cast<std::uint64_t>(ens.names));
    out.Field("recordsInPerSecond", inPerSecond);
    out.Field("recordsOutPerSecond", outPerSecond);
    out.Field("conflatedSubscribers", ens.stats.conflating.get());
    out.Field("threads", static_cast<std::uint64_t>(ens.threads));
  }
  out.Field("federation", m_federation == nullptr ? "off" : m_federation->linkUp() ? "up" : "down");
  out.Field("mqtt", m_mqtt == nullptr ? "off" : m_mqtt->linkUp() ? "up" : "down");
  // Adds what the state refused to what the feeds never noted.
  std::uint64_t notShown = m_state.refused();
  for (const auto& feed : m_feeds) notShown += feed->overflowed();
  out.Field("names", static_cast<std::uint64_t>(m_state.names()));
  out.Field("nameLimit", static_cast<std::uint64_t>(m_state.nameLimit()));
  out.Field("publishesNotShown", notShown);
  out.Field("watchers", static_cast<std::uint64_t>(m_streams.watchers()));
  out.Field("watcherLimit", static_cast<std::uint64_t>(m_streams.limit()));
  out.Field("watchersRefused", m_streams.refused());
  out.Field("watchersDropped", m_streams.dropped());
  return out.Take();
}

}  // namespace ens_server
