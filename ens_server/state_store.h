// --state-dir: the server's durable state, so that a restart or a crash
// does not empty it. At start the store (StateDatabase) is read before the
// ENS port takes anyone: each retained name's update goes back into the
// RetainedStore with its sender and time, and each federation origin's
// highest sequence number to the replay guard (Recall).
//
// While the server runs, a writer thread of its own writes what changed,
// never an event-loop thread: every kWriteInterval it takes the names kept
// since its last turn, each with its newest update however often it
// changed, and the origins' numbers, and writes them in one transaction.
// A crash loses at most the last interval and a write's time. A failed
// write (a full disk) keeps the batch, newer values merged into it, and is
// retried each second with a warning at a bounded rate; serving goes on
// from memory meanwhile, and the store catches up once a write succeeds.
// At destruction the writer writes what is left: a clean stop loses nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ens_server/log.h"
#include "ens_server/replay_guard.h"
#include "ens_server/state_database.h"

namespace ens_server {

class RetainedStore;

class StateStore final : public ReplayMemory {
 public:
  static constexpr std::chrono::milliseconds kWriteInterval{250};
  static constexpr std::chrono::milliseconds kRetryInterval{1000};

  struct Opened {
    std::unique_ptr<StateStore> store;  // null: the directory cannot be written
    std::string error;                  // why not, naming it
    std::string setAside;               // where a bad store went, if one did
  };
  // Opens DIR's store, loads it (the retained updates into `retained`, if
  // given: --retain) and starts the writer.
  static Opened Open(const std::string& directory, RetainedStore* retained);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The replay guard's memory.
  std::vector<OriginSequence> Recall() override;
  void Remember(const OriginSequence& taken) override;

  // Any thread.
  const std::string& path() const { return m_database->path(); }
  std::uint64_t storedNames() const { return m_storedNames.load(std::memory_order_relaxed); }
  std::uint64_t lastWriteMs() const { return m_lastWriteMs.load(std::memory_order_relaxed); }  // 0: none yet
  std::uint64_t writeErrors() const { return m_writeErrors.load(std::memory_order_relaxed); }

 private:
  StateStore(std::unique_ptr<StateDatabase> database, RetainedStore* retained);
  void Work();
  // One turn of the writer; `last`: at stop, tried even while retries wait.
  void WriteChanges(bool last);

  const std::unique_ptr<StateDatabase> m_database;
  RetainedStore* const m_retained;
  std::vector<OriginSequence> m_recalled;  // until Recall()

  std::mutex m_originsMutex;  // the guard's thread -> the writer
  std::map<std::pair<ServerId, std::string>, OriginSequence> m_origins;

  // The writer's own: after a failed write, what waits to be written,
  // newest of each.
  std::unordered_map<std::string, StoredUpdate> m_pendingUpdates;
  std::map<std::pair<ServerId, std::string>, OriginSequence> m_pendingOrigins;
  std::chrono::steady_clock::time_point m_retryAt{};
  bool m_failing = false;
  RateLimit m_failureLog{"store write failures", 1, std::chrono::seconds(60)};

  std::atomic<std::uint64_t> m_storedNames{0};
  std::atomic<std::uint64_t> m_lastWriteMs{0};
  std::atomic<std::uint64_t> m_writeErrors{0};

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::thread m_writer;  // last: it starts once the rest is there
};

}  // namespace ens_server
