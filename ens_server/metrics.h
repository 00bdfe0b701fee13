// ens-server's counters and gauges in the Prometheus text format, served
// to "GET /metrics" over a minimal HTTP/1.0 exchange in the server's own
// event loop (--metrics ADDR:PORT, off by default). A scrape reads the
// counts the services keep anyway (ServerStats and the tables' sizes), so
// the delivery path does nothing for it; with several threads it sums each
// thread's (see Counter).
//
// Every exchange is bounded: the request head to kMetricsRequestLimit
// bytes, the whole exchange to kMetricsExchangeTime, and the number at once
// to kMetricsExchangeLimit (more are accepted and closed at once).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ens_server/event_loop.h"

namespace ens_server {

class DirectoryService;
class EnsService;

inline constexpr std::size_t kMetricsRequestLimit = 4096;  // bytes of request line and headers
inline constexpr std::chrono::seconds kMetricsExchangeTime{5};
inline constexpr std::size_t kMetricsExchangeLimit = 16;

// What a scrape reads; a service not run (--no-ens, --no-directory) is null.
// The endpoint runs on the loop of both.
struct MetricsSources {
  EnsService* ens = nullptr;
  const DirectoryService* directory = nullptr;
};

// The exposition text: a HELP and a TYPE line, then the samples, for each
// family.
std::string RenderMetrics(const MetricsSources& sources);

// The HTTP answer to one request head (request line and headers, without
// the blank line that ends them): 200 with the metrics for GET or HEAD of
// /metrics, else 400, 404 or 405.
std::string MetricsResponse(const std::string& head, const MetricsSources& sources);

class MetricsEndpoint : public EventHandler {
 public:
  MetricsEndpoint(const sockaddr_in& address, const MetricsSources& sources);
  ~MetricsEndpoint() override;
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens and joins the loop. Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);
  std::uint16_t port() const { return m_port; }

  // Accepts exchanges.
  void OnEvents(std::uint32_t events) override;
  // Frees the exchanges that ended during the batch.
  void AfterBatch();
  // Ends exchanges past their time and resumes accepting after a shortage
  // of descriptors; once a second.
  void Tick();

 private:
  class Exchange;
  void Accept();

  sockaddr_in m_address;
  MetricsSources m_sources;
  EventLoop* m_loop = nullptr;
  UniqueFd m_listener;
  std::uint16_t m_port = 0;
  bool m_paused = false;  // out of descriptors: listening resumes on the next tick
  std::vector<std::unique_ptr<Exchange>> m_exchanges;
};

}  // namespace ens_server
