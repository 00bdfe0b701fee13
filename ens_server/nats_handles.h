// Owners of the NATS client library's handles: each is destroyed in one
// place, whatever path leaves the scope. For the federation's own files
// only: the rest of the server never sees the library's header.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace ens_server {

template <typename Handle, void (*Destroy)(Handle*)>
struct NatsDestroy {
  void operator()(Handle* handle) const { Destroy(handle); }
};

using NatsOptions = std::unique_ptr<natsOptions, NatsDestroy<natsOptions, natsOptions_Destroy>>;
using NatsConnection = std::unique_ptr<natsConnection, NatsDestroy<natsConnection, natsConnection_Destroy>>;
using NatsSubscription = std::unique_ptr<natsSubscription, NatsDestroy<natsSubscription, natsSubscription_Destroy>>;
using NatsMsg = std::unique_ptr<natsMsg, NatsDestroy<natsMsg, natsMsg_Destroy>>;

// The library is opened once per process however many links there are, and
// closed, waiting for its threads, with the last one.
class NatsLibrary {
 public:
  NatsLibrary();  // check ok()
  ~NatsLibrary();
  NatsLibrary(const NatsLibrary&) = delete;
  NatsLibrary& operator=(const NatsLibrary&) = delete;
  bool ok() const { return m_ok; }

 private:
  bool m_ok = false;
};

}  // namespace ens_server
