// The ENS server: forwards each Publish as an Update to every connection
// subscribed to its event, in publish order.
//
// Rules, the same for every client:
// - routing and logs use the connection's own peer address; the
//   senderAddress a client writes into its records is never read;
// - a malformed record (unknown type, an Update from a client, a name or a
//   value without its NUL, an empty name) is logged and closes its
//   connection; the records before it on that connection stand;
// - a connection with more than the queue limit of records waiting to be
//   sent is disconnected and logged; nobody else loses a record;
// - with a federation, each Publish also goes to the other servers, whose
//   updates reach this server's subscribers through DeliverRemote().
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ens_server/event_loop.h"
#include "ens_server/unique_fd.h"
#include "notification_core/wire_records.h"

namespace ens_server {

class Federation;

struct NotificationConfig {
  in_addr bindAddress{INADDR_ANY};
  std::uint16_t port = 0;  // 0: any free port
  std::size_t queueLimit = 1;  // records
  bool verbose = false;
};

class NotificationServer : public EventHandler {
 public:
  explicit NotificationServer(const NotificationConfig& config);
  ~NotificationServer() override;
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Listens and joins the loop. Returns 0 or the errno of the failure.
  int Open(EventLoop& loop);
  std::uint16_t port() const { return m_port; }

  // Set before Open(); the federation is told which names have subscribers
  // here and gets every Publish after local delivery.
  void SetFederation(Federation* federation) { m_federation = federation; }
  // An update another server's publisher sent: to this server's
  // subscribers of its name, never further.
  void DeliverRemote(const ens::EnsMessage& update);

  // Accepts connections.
  void OnEvents(std::uint32_t events) override;

  // Sends what the batch queued and closes the connections it condemned.
  void AfterBatch();

 private:
  class Connection;
  using SharedRecord = std::shared_ptr<const ens::EnsMessage>;
  struct Topic {
    std::string name;
    std::vector<Connection*> subscribers;
  };

  void Accept();
  void OnRecord(Connection& connection, const ens::EnsMessage& record);
  void Subscribe(Connection& connection, const std::string& name);
  void Unsubscribe(Connection& connection, const std::string& name);
  void Publish(Connection& publisher, const ens::EnsMessage& record);
  void Deliver(const std::string& name, const SharedRecord& update);
  void Enqueue(Connection& subscriber, const SharedRecord& update);
  void Flush(Connection& connection);
  // Marks a connection for closing once no loop over subscribers runs.
  void Condemn(Connection& connection, std::string reason);
  void Close(Connection& connection);

  NotificationConfig m_config;
  EventLoop* m_loop = nullptr;
  Federation* m_federation = nullptr;
  UniqueFd m_listener;
  UniqueFd m_spareFd;  // given up to accept-and-close when out of descriptors
  std::uint16_t m_port = 0;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> m_connections;
  std::unordered_map<std::string, std::unique_ptr<Topic>> m_topics;
  std::vector<Connection*> m_dirty;
  std::vector<Connection*> m_condemned;
  std::vector<char> m_readBuffer;
};

}  // namespace ens_server
