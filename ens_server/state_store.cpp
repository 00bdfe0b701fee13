/*
 * Keeps the retained updates and the federation sequence numbers on disk by way of one background
 * thread. Open reads the database and restores both before that thread starts, so loading takes no
 * locks here. From then on Remember collects origins in a map under a mutex, and each turn of Work
 * calls WriteChanges, which gathers them with the retained store's changes and writes both
 * together. What a failed write leaves waits in the pending maps, which only the writer touches.
 * The RetainedStore is used through a bare pointer until the destructor has joined the thread, so
 * it must outlive this object.
 */
#include "ens_server/state_store.h"

#include <algorithm>

#include "ens_server/retained_store.h"
#include "ens_server/wall_clock.h"

namespace ens_server {
namespace {

// Keeps the higher of each field, so numbers merged out of order never move an origin back: 7
// heard at 1000 merged with 5 heard at 2000 gives 7 heard at 2000.
void Merge(std::map<std::pair<ServerId, std::string>, OriginSequence>& into, const OriginSequence& taken) {
  auto [found, added] = into.emplace(std::make_pair(taken.origin, taken.stream), taken);
  if (added) return;
  found->second.sequence = std::max(found->second.sequence, taken.sequence);
  found->second.heardAtMs = std::max(found->second.heardAtMs, taken.heardAtMs);
}

}  // namespace

StateStore::Opened StateStore::Open(const std::string& directory, RetainedStore* retained) {
  StateDatabase::Opened database = StateDatabase::Open(directory);
  Opened opened;
  opened.error = std::move(database.error);
  opened.setAside = std::move(database.setAside);
  if (!database.database) return opened;
  opened.store.reset(new StateStore(std::move(database.database), retained));
  return opened;
}

StateStore::StateStore(std::unique_ptr<StateDatabase> database, RetainedStore* retained)
    : m_database(std::move(database)), m_retained(retained) {
  const std::uint64_t now = WallClockMs();
  m_recalled = m_database->LoadOrigins(now);
  std::size_t restored = 0, skipped = 0;
  if (m_retained != nullptr) {
    for (const StoredUpdate& stored : m_database->LoadRetained(m_retained->maxNames(), &skipped)) {
      restored += m_retained->Restore(stored.name, stored.update, stored.keptAtMs) ? 1 : 0;
    }
    // Turned on after the restores, since what was just read from the database has no need to be
    // written back.
    m_retained->TrackChanges();
  }
  m_storedNames = m_database->storedNames();
  Log(Priority::Notice, "state from %s: %zu retained names, %zu federation origins", m_database->path().c_str(),
      restored, m_recalled.size());
  if (skipped > 0) {
    Log(Priority::Warning, "%s: %zu retained rows were no update and are gone", m_database->path().c_str(), skipped);
  }
  m_writer = std::thread([this] { Work(); });
}

StateStore::~StateStore() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_one();
  m_writer.join();
}

std::vector<OriginSequence> StateStore::Recall() { return std::move(m_recalled); }

void StateStore::Remember(const OriginSequence& taken) {
  std::lock_guard lock(m_originsMutex);
  Merge(m_origins, taken);
}

void StateStore::Work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    // The flag is tested before sleeping too, so a stop set during a write leads straight to the
    // last turn.
    m_changed.wait_for(lock, kWriteInterval, [this] { return m_stopping; });
    const bool last = m_stopping;
    // Released for the write, so that the destructor can set the flag without waiting for the
    // disk.
    lock.unlock();
    WriteChanges(last);
    if (last) return;
    lock.lock();
  }
}

void StateStore::WriteChanges(bool last) {
  std::vector<StoredUpdate> batch;
  if (m_retained != nullptr) batch = m_retained->TakeChanged();
  {
    std::lock_guard lock(m_originsMutex);
    for (const auto& [origin, taken] : m_origins) Merge(m_pendingOrigins, taken);
    m_origins.clear();
  }
  const auto now = std::chrono::steady_clock::now();
  const bool waiting = !last && now < m_retryAt;
  if (!m_pendingUpdates.empty() || waiting) {
    // Behind after a failed write: newer updates over those still to write.
    for (StoredUpdate& update : batch) {
      std::string name = update.name;
      m_pendingUpdates[std::move(name)] = std::move(update);
    }
    if (waiting) return;
    batch.clear();
    batch.reserve(m_pendingUpdates.size());
    for (auto& [name, update] : m_pendingUpdates) batch.push_back(std::move(update));
    m_pendingUpdates.clear();
  }
  if (batch.empty() && m_pendingOrigins.empty()) return;

  std::vector<OriginSequence> origins;
  // Copied, not moved: if the write fails, m_pendingOrigins must still hold them for the next try.
  for (const auto& [origin, taken] : m_pendingOrigins) origins.push_back(taken);
  const std::string error = m_database->Write(batch, origins, WallClockMs());
  if (error.empty()) {
    m_pendingOrigins.clear();
    m_storedNames = m_database->storedNames();
    m_lastWriteMs = WallClockMs();
    if (m_failing) Log(Priority::Notice, "%s written again: the store has caught up", m_database->path().c_str());
    m_failing = false;
    return;
  }
  // The batch stays for the next try, newer updates merged into it.
  for (StoredUpdate& update : batch) {
    std::string name = update.name;
    m_pendingUpdates.emplace(std::move(name), std::move(update));
  }
  ++m_writeErrors;
  m_failing = true;
  m_retryAt = now + kRetryInterval;
  Log(m_failureLog, Priority::Warning, "cannot write %s: %s; serving from memory, retrying each second",
      m_database->path().c_str(), error.c_str());
}

}  // namespace ens_server
