// A small HTTP/1.0 server in the first event loop, for what an operator
// reads from a running ens-server: one request per connection, GET or HEAD,
// routed by path to a handler. A handler answers at once or later, from any
// thread (HttpAnswer), so the page it serves is built off the loop. A
// stream handler takes the connection over instead, once its request has
// been read within the limits below (the live view's event stream, which
// answers for as long as its client reads).
//
// Nobody can take the endpoint from the others:
// - at most kHttpExchangeLimit exchanges at once, kHttpPerAddressLimit of
//   them from one address; a newcomer over the address's share is refused;
// - a request head ends within kHttpHeadTime of its first byte, and the
//   whole exchange within kHttpExchangeTime of its accept;
// - when every slot is taken, the oldest exchange still reading its head,
//   of the address that holds the most, makes room for the newcomer; only
//   if no exchange is still reading, is the newcomer refused.
// Each refusal and drop is counted (HttpStats) and logged, rate-limited.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/log.h"

namespace ens_server {

inline constexpr std::size_t kHttpHeadLimit = 4096;  // bytes of request line and headers
inline constexpr std::chrono::seconds kHttpHeadTime{2};
inline constexpr std::chrono::seconds kHttpExchangeTime{5};
inline constexpr std::size_t kHttpExchangeLimit = 16;
inline constexpr std::size_t kHttpPerAddressLimit = 4;

struct HttpRequest {
  std::string method;  // GET or HEAD
  std::string path;    // the target without its query
};

struct HttpResponse {
  std::string status = "200 OK";
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string extraHeaders;  // whole lines, each ending in "\r\n"
};

// What the endpoint itself answers with: the status line's text as the body.
HttpResponse PlainResponse(const char* status, std::string extraHeaders = "");
// The bytes on the wire, with or without the body (HEAD).
std::string SerializeResponse(const HttpResponse& response, bool withBody);

// The end of a request head ("\r\n\r\n", or "\n\n" from a lax client) in
// what has come so far, or npos.
std::size_t RequestHeadEnd(std::string_view bytes);
// A request head (request line and headers, without the blank line that
// ends them): the request, or the answer it gets instead (400 or 405).
std::variant<HttpRequest, HttpResponse> ParseRequestHead(std::string_view head);

// Why a connection was closed at once, unserved.
enum class HttpRefusal { PerAddressLimit, ExchangeLimit, OutOfDescriptors, kCount };
// Why an exchange was ended before its answer was sent.
enum class HttpDrop { Displaced, HeadTimeout, ExchangeTimeout, kCount };

struct HttpStats {
  std::array<std::uint64_t, static_cast<std::size_t>(HttpRefusal::kCount)> refused{};
  std::array<std::uint64_t, static_cast<std::size_t>(HttpDrop::kCount)> dropped{};
};

// Where a handler's answer goes. Copies share the exchange; sending from
// any thread, any time, is safe, and one for an exchange that has ended
// (or a second one) is dropped.
class HttpAnswer {
 public:
  void Send(const HttpResponse& response) const;

 private:
  friend class HttpEndpoint;
  class Mailbox;
  HttpAnswer(std::shared_ptr<Mailbox> mailbox, std::uint64_t exchange, bool withBody)
      : m_mailbox(std::move(mailbox)), m_exchange(exchange), m_withBody(withBody) {}

  std::shared_ptr<Mailbox> m_mailbox;
  std::uint64_t m_exchange;
  bool m_withBody;
};

// Runs on the loop once a request for its path has come.
using HttpHandler = std::function<void(const HttpRequest& request, const HttpAnswer& answer)>;
// The same, given the connection itself: the endpoint has done with it.
using HttpStreamHandler = std::function<void(const HttpRequest& request, UniqueFd fd, const sockaddr_in& peer)>;

class HttpEndpoint : public EventHandler {
 public:
  explicit HttpEndpoint(const sockaddr_in& address);
  ~HttpEndpoint() override;
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Before Open(). Other paths get 404.
  void Route(std::string path, HttpHandler handler);
  void RouteStream(std::string path, HttpStreamHandler handler);

  // Listens and joins the loop. Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);
  std::uint16_t port() const { return m_port; }
  // On the loop.
  const HttpStats& stats() const { return m_stats; }

  // Accepts exchanges.
  void OnEvents(std::uint32_t events) override;
  // Frees the exchanges that ended during the batch.
  void AfterBatch();
  // Ends exchanges past their time and resumes accepting after a shortage
  // of descriptors; once a second.
  void Tick();

 private:
  class Exchange;
  class AnswerWatcher;

  void Accept();
  void Admit(UniqueFd fd, const sockaddr_in& peer);
  bool MakeRoom();
  Exchange* OldestUnfinished() const;
  void Refuse(HttpRefusal reason, const sockaddr_in& peer);
  void Drop(Exchange& exchange, HttpDrop reason);
  void Dispatch(Exchange& exchange, const HttpRequest& request);
  void TakeAnswers();

  sockaddr_in m_address;
  std::map<std::string, HttpHandler, std::less<>> m_routes;
  std::map<std::string, HttpStreamHandler, std::less<>> m_streamRoutes;
  EventLoop* m_loop = nullptr;
  UniqueFd m_listener;
  std::uint16_t m_port = 0;
  bool m_paused = false;  // out of descriptors: listening resumes on the next tick
  std::shared_ptr<HttpAnswer::Mailbox> m_mailbox;
  std::unique_ptr<AnswerWatcher> m_answerWatcher;
  std::uint64_t m_nextExchange = 1;
  std::vector<std::unique_ptr<Exchange>> m_exchanges;  // in the order they came
  HttpStats m_stats;
  RateLimit m_refusedLog{"http endpoint refused a connection"};
  RateLimit m_droppedLog{"http endpoint dropped an exchange"};
};

}  // namespace ens_server
