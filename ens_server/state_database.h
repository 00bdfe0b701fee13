// The file under --state-dir: one SQLite database, DIR/state.sqlite, with
// each retained name's newest update (its value, original sender and time)
// and each federation origin's highest sequence number.
//
// SQLite rather than LMDB: a truncated or foreign file fails its own checks
// (quick_check) where LMDB would fault on a mapped page past the end, and
// `sqlite3 FILE ".backup COPY"` copies it safely while the server writes.
//
// A file that is not a store of this server's format (garbage, truncated,
// another format version, not a regular file) is never deleted: it is
// renamed beside the store with the time it was set aside, with its
// journal, and a new store starts empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ens_server/replay_guard.h"
#include "ens_server/retained_store.h"
#include "notification_core/wire_records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ens_server {

// Sole owners of SQLite's handles: a connection closed, a statement
// finalized, once, when its owner goes.
struct CloseDatabase {
  void operator()(sqlite3* db) const;
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const;
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

inline constexpr char kStateFileName[] = "state.sqlite";

// A name's newest update and when it was kept, as the retained store
// hands it over.
using StoredUpdate = RetainedStore::Changed;

class StateDatabase {
 public:
  struct Opened {
    std::unique_ptr<StateDatabase> database;  // null: the directory cannot be written
    std::string error;                        // why not, naming the directory
    std::string setAside;                     // where a bad store went, if one did
  };
  // Makes DIR if it is missing. Logs a warning for a store set aside.
  static Opened Open(const std::string& directory);
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  const std::string& path() const { return m_path; }

  // At start: the newest maxNames updates (the others are deleted), newest
  // first; rows that do not make an update are skipped and counted.
  std::vector<StoredUpdate> LoadRetained(std::size_t maxNames, std::size_t* skipped);
  // The origins heard within the guard's memory of nowMs.
  std::vector<OriginSequence> LoadOrigins(std::uint64_t nowMs);

  // One transaction: all of it is written or none. Returns "" or the error.
  std::string Write(const std::vector<StoredUpdate>& updates, const std::vector<OriginSequence>& origins,
                    std::uint64_t nowMs);
  std::uint64_t storedNames() const { return m_storedNames; }

 private:
  StateDatabase(std::string path, Database db);
  std::string Error() const;
  bool Exec(const char* sql);
  // Null when it does not compile.
  Statement Prepare(const char* sql);

  const std::string m_path;
  const Database m_db;  // first, so it is closed after its statements are finalized
  Statement m_putUpdate;
  Statement m_putOrigin;
  Statement m_forgetOrigins;
  Statement m_countNames;
  std::uint64_t m_storedNames = 0;
};

}  // namespace ens_server
