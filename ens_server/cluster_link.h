// The federation's link to the NATS cluster: the library's options, the
// connection and its subscriptions, owned here and destroyed here once.
// Joining, losing a node and coming back are the library's; this tells a
// Listener of each change. Every call but the Listener's is for one thread
// (the federation's worker); messages come on the library's delivery
// thread, one at a time for all subscriptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ens_server/log.h"
#include "ens_server/nats_handles.h"

namespace ens_server {

struct LinkSettings {
  std::vector<std::string> urls;
  std::string credentialsFile;  // empty: none
  std::string tlsCaFile;        // empty: no TLS unless a URL asks for it
  std::string name;             // as the cluster's monitoring shows the client
  int maxPendingMessages = 65536;  // per subscription, in the library
};

class ClusterLink {
 public:
  // On the library's threads (LinkUp also on the joining one).
  class Listener {
   public:
    // again: back after a loss.
    virtual void LinkUp(const std::string& url, bool again) = 0;
    virtual void LinkDown(const std::string& url) = 0;
    virtual void Noted(Priority priority, const std::string& line) = 0;

   protected:
    ~Listener() = default;
  };

  // A message as the library hands it; valid during the call.
  struct Received {
    std::string_view subject;
    const void* data;
    std::size_t length;
    const char* reply;  // nullptr: none
  };
  using Handler = std::function<void(const Received& message)>;
  using Subscription = std::uint64_t;  // 0: none

  explicit ClusterLink(Listener& listener);
  ~ClusterLink();
  ClusterLink(const ClusterLink&) = delete;
  ClusterLink& operator=(const ClusterLink&) = delete;

  // Opens the library and checks the options. Returns an empty text or
  // what is wrong with them.
  std::string Configure(const LinkSettings& settings);
  // Joins: a first attempt in the foreground says why joining fails; later
  // ones run in the library's background without end. Anything the library
  // cannot even try again is retried here, every wait, until stopped()
  // (which waits up to the time it is given) says to stop.
  void Join(const std::function<bool(std::chrono::milliseconds wait)>& stopped);
  bool joined() const { return m_connection != nullptr; }

  // Reports a failure to the Listener and returns 0. pendingBytes: what
  // the library may hold for it before it drops (0: the link's limit in
  // messages, maxPendingMessages).
  Subscription Subscribe(const std::string& subject, Handler handler, std::size_t pendingBytes = 0);
  void Unsubscribe(Subscription subscription);
  bool Publish(const std::string& subject, const void* bytes, std::size_t length, const char* reply = nullptr);
  // The messages the library dropped so far because a subscription's
  // pending queue was full (its slow-consumer drops), over every
  // subscription there has been.
  std::uint64_t Dropped() const;
  // A subject no other client answers on; "" if the library makes none.
  std::string NewInbox() const;
  // Closes the connection, waits for the library's last callbacks, and
  // destroys every subscription. Before the listener goes.
  void Close();

 private:
  struct Callbacks;
  friend struct Callbacks;
  // What a subscription's callbacks need, until the library's last one.
  struct Route {
    ClusterLink* link;
    Handler handler;
  };

  Listener& m_listener;
  std::optional<NatsLibrary> m_library;
  NatsOptions m_options;
  NatsConnection m_connection;
  std::map<Subscription, NatsSubscription> m_subscriptions;
  std::uint64_t m_droppedBefore = 0;  // by the subscriptions that are gone
  Subscription m_lastSubscription = 0;

  // Callbacks still to come before the connection may go.
  std::mutex m_lifeMutex;
  std::condition_variable m_lifeChanged;
  std::size_t m_liveRoutes = 0;
  bool m_closed = false;
  std::string m_nodeUrl;  // the node of the last link up, for the log
};

}  // namespace ens_server
