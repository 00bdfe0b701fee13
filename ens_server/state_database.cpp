/*
 * Keeps retained updates and the origins' sequence numbers in one SQLite file, so that they
 * outlast the process. Open checks the directory and any file already there, moves an unusable
 * file out of the way, makes the tables in an empty one and prepares the statements that Write
 * reuses. LoadRetained and LoadOrigins read the rows back and leave out what does not pass their
 * checks. Write puts a batch of both kinds into one transaction, and m_storedNames follows only
 * what was committed.
 */
#include "ens_server/state_database.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ens_server/log.h"

namespace ens_server {

// sqlite3_close refuses, and leaves the connection open, while a statement made on it is not
// finalized: a Statement has to go before its Database.
void CloseDatabase::operator()(sqlite3* db) const { sqlite3_close(db); }
void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

namespace {

// "ENSS": what tells this server's store from any other SQLite file.
constexpr std::int32_t kApplicationId = 0x454E5353;
// 2: the origins' numbers per stream (a name's updates, requests, answers).
constexpr std::int32_t kFormatVersion = 2;
// The journal is cut back to this after each checkpoint, so a flood of
// big batches leaves no big file behind.
constexpr char kSetUp[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA journal_size_limit=4194304;";
// The schema, as SQLite keeps it: a store with anything else in it (another
// column, a trigger, a view) is not this server's.
constexpr char kOriginsTable[] =
    "CREATE TABLE origins (origin BLOB NOT NULL, stream TEXT NOT NULL, sequence INTEGER NOT NULL,"
    " heard_at_ms INTEGER NOT NULL, PRIMARY KEY (origin, stream)) WITHOUT ROWID";
constexpr char kRetainedTable[] =
    "CREATE TABLE retained (name TEXT PRIMARY KEY, value TEXT NOT NULL, sender BLOB NOT NULL,"
    " kept_at_ms INTEGER NOT NULL) WITHOUT ROWID";

// One limit for both sides: LoadOrigins passes over the rows that Write's next clean-up would
// delete. Unsigned, to be compared with nowMs without a cast.
constexpr auto kOriginMemoryMs = static_cast<std::uint64_t>(kStreamMemory.count());

// The companions SQLite keeps beside the file: they go where it goes.
constexpr const char* kCompanions[] = {"", "-wal", "-shm"};

std::string NowStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// A statement for one use; `status`: SQLite's result of compiling it.
Statement Compile(sqlite3* db, const char* sql, int* status) {
  sqlite3_stmt* statement = nullptr;
  *status = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  return Statement(statement);
}

// The opened file, owned whether or not it opened (SQLite gives a handle
// to close either way); `status`: SQLite's result.
Database OpenFile(const std::string& path, int flags, int* status) {
  sqlite3* db = nullptr;
  *status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  return Database(db);
}

// One integer a statement answers, or 0.
std::int64_t AskInteger(sqlite3* db, const char* sql, int* status) {
  const Statement statement = Compile(db, sql, status);
  std::int64_t value = 0;
  // A statement that yields no row leaves SQLITE_DONE in *status, which callers comparing with
  // SQLITE_OK take for a failure; so a 0 with SQLITE_OK is a real answer.
  if (*status == SQLITE_OK) {
    *status = sqlite3_step(statement.get());
    if (*status == SQLITE_ROW) {
      value = sqlite3_column_int64(statement.get(), 0);
      *status = SQLITE_OK;
    }
  }
  return value;
}

// Every table, index, trigger and view, by name.
std::string SchemaOf(sqlite3* db) {
  int status = SQLITE_OK;
  const Statement rows = Compile(db, "SELECT sql FROM sqlite_schema ORDER BY name", &status);
  std::string schema;
  while (status == SQLITE_OK && sqlite3_step(rows.get()) == SQLITE_ROW) {
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
    if (!schema.empty()) schema += ';';
    schema += sql != nullptr ? sql : "";
  }
  return schema;
}

// Why the file at path is no store of ours, or "" when it is one (or none
// is there yet).
std::string Judge(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  // Made and never written. A store of ours that was written has its
  // tables: the first write makes them all at once.
  if (status.st_size == 0) return "";
  int rc = SQLITE_OK;
  // Without SQLITE_OPEN_CREATE, so judging never makes a file. The handle closes on return, before
  // Open renames or reopens anything.
  const Database owned = OpenFile(path, SQLITE_OPEN_READWRITE, &rc);
  sqlite3* const db = owned.get();
  std::string why;
  if (rc == SQLITE_OK) {
    // A bad file is left as it was found: no journal played into it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const std::int64_t application = AskInteger(db, "PRAGMA application_id", &rc);
    // Asked only when the first question succeeded, so that rc and SQLite's message still belong
    // to the one that failed.
    const std::int64_t version = rc == SQLITE_OK ? AskInteger(db, "PRAGMA user_version", &rc) : 0;
    if (rc != SQLITE_OK) {
      why = sqlite3_errmsg(db);
    } else if (application != kApplicationId) {
      why = "not an ens-server store";
    } else if (version != kFormatVersion) {
      char text[80];
      std::snprintf(text, sizeof text, "format version %lld, this server reads %d", static_cast<long long>(version),
                    kFormatVersion);
      why = text;
    } else if (SchemaOf(db) != std::string(kOriginsTable) + ";" + kRetainedTable) {
      // SchemaOf sorts by name, so origins comes before retained, in the order the two texts are
      // joined above. The comparison is exact: even a changed space in either constant makes
      // existing stores fail here, and they are then set aside.
      why = "not this server's tables";
    } else {
      // Last, as it reads through the whole file. A sound database answers with the single row
      // "ok"; otherwise each row describes a problem, and the first one becomes the reason.
      const Statement check = Compile(db, "PRAGMA quick_check", &rc);
      if (rc == SQLITE_OK) rc = sqlite3_step(check.get());
      if (rc == SQLITE_ROW) {
        const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        if (first == nullptr || std::strcmp(first, "ok") != 0) why = first != nullptr ? first : "damaged";
      } else {
        why = sqlite3_errmsg(db);
      }
    }
  } else {
    // SQLite gives no handle at all only when it has no memory for one; the message then comes
    // from the result code.
    why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
  return why;
}

// Renames the file and its companions to path.bad-TIME; "" or the error.
std::string SetAside(const std::string& path, std::string* aside) {
  *aside = path + ".bad-" + NowStamp();
  // The first suffix is empty, so the file itself moves first. Most stores closed in good order
  // have no companions, hence ENOENT is no error. A -wal left behind would be found by the new
  // store made at the same path, though it belongs to the old one.
  for (const char* companion : kCompanions) {
    const std::string from = path + companion;
    if (::rename(from.c_str(), (*aside + companion).c_str()) != 0 && errno != ENOENT) {
      return "cannot set " + from + " aside: " + std::strerror(errno);
    }
  }
  return "";
}

// "" or why the directory cannot hold the store: made if missing, and
// proven writable by making a file in it.
std::string PrepareDirectory(const std::string& directory) {
  // Makes one level only: a missing parent is an error. EEXIST also comes when the path is a plain
  // file; mkstemp then fails below and reports it.
  if (::mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
    return "cannot make the state directory " + directory + ": " + std::strerror(errno);
  }
  // mkstemp writes the name it chose over the X's, so the string must be writable, and unlink then
  // removes that very file. The directory matters as much as the store file, since SQLite makes
  // its companions there.
  std::string probe = directory + "/.probe-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return "cannot write the state directory " + directory + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

std::string Blob(sqlite3_stmt* statement, int column) {
  // Serves text columns too: the bytes come with their length, so a NUL inside is kept for
  // FitsField to find. SQLite gives a null pointer for NULL and for an empty blob, and both become
  // an empty string.
  const void* bytes = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), length);
}

// A text field's bytes: at most one short of the field, no NUL in them.
bool FitsField(const std::string& text, bool mayBeEmpty) {
  // Strictly less than the field size leaves room for the terminator. A NUL has to be refused
  // because LoadRetained passes c_str() on, which would end the text there and make the update's
  // name differ from the row's.
  return (mayBeEmpty || !text.empty()) && text.size() < ens::kTextFieldSize && text.find('\0') == std::string::npos;
}

}  // namespace

// On failure error is set and database is not. A filled setAside is no failure by itself: the
// server then goes on with an empty store.
StateDatabase::Opened StateDatabase::Open(const std::string& directory) {
  Opened opened;
  if (std::string error = PrepareDirectory(directory); !error.empty()) {
    opened.error = std::move(error);
    return opened;
  }
  const std::string path = directory + "/" + kStateFileName;
  if (const std::string why = Judge(path); !why.empty()) {
    if (std::string error = SetAside(path, &opened.setAside); !error.empty()) {
      opened.error = std::move(error);
      return opened;
    }
    Log(Priority::Warning, "%s is no usable store (%s): set aside as %s; starting with an empty store", path.c_str(),
        why.c_str(), opened.setAside.c_str());
  }
  int rc = SQLITE_OK;
  std::unique_ptr<StateDatabase> database(
      new StateDatabase(path, OpenFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &rc)));
  int asked = SQLITE_OK;
  const bool fresh =
      rc == SQLITE_OK && AskInteger(database->m_db.get(), "SELECT count(*) FROM sqlite_schema", &asked) == 0;
  // All in one transaction, the two header numbers included, so a crash leaves either none of it
  // or a file that Judge accepts. The tables come from the same constants Judge compares with.
  const std::string schema = std::string("BEGIN;") + kOriginsTable + ";" + kRetainedTable +
                             ";PRAGMA application_id=" + std::to_string(kApplicationId) +
                             ";PRAGMA user_version=" + std::to_string(kFormatVersion) + ";COMMIT;";
  if (rc != SQLITE_OK || asked != SQLITE_OK || !database->Exec(kSetUp) ||
      (fresh && !database->Exec(schema.c_str()))) {
    opened.error = "cannot write the store " + path + ": " + database->Error();
    return opened;
  }
  // A name's row is replaced whatever its time, so of two updates for one name in a batch the
  // later in the vector stays.
  database->m_putUpdate = database->Prepare(
      "INSERT INTO retained (name, value, sender, kept_at_ms) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT (name) DO UPDATE SET value = ?2, sender = ?3, kept_at_ms = ?4");
  // The numbers never go back: with 9 stored, writing 7 leaves 9, and the same holds for the time.
  // Note the order of the parameters: the stream is ?4.
  database->m_putOrigin = database->Prepare(
      "INSERT INTO origins (origin, stream, sequence, heard_at_ms) VALUES (?1, ?4, ?2, ?3)"
      " ON CONFLICT (origin, stream) DO UPDATE SET sequence = max(sequence, ?2), heard_at_ms = max(heard_at_ms, ?3)");
  database->m_forgetOrigins = database->Prepare("DELETE FROM origins WHERE heard_at_ms < ?1");
  database->m_countNames = database->Prepare("SELECT count(*) FROM retained");
  if (!database->m_putUpdate || !database->m_putOrigin || !database->m_forgetOrigins || !database->m_countNames) {
    opened.error = "cannot use the store " + path + ": " + database->Error();
    return opened;
  }
  opened.database = std::move(database);
  return opened;
}

StateDatabase::StateDatabase(std::string path, Database db) : m_path(std::move(path)), m_db(std::move(db)) {}

std::string StateDatabase::Error() const { return m_db != nullptr ? sqlite3_errmsg(m_db.get()) : "out of memory"; }

bool StateDatabase::Exec(const char* sql) {
  return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement StateDatabase::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;  // left null by a failure
  sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  return Statement(statement);
}

// Reads newest first, so the limit cuts off the oldest. With maxNames 2 and rows kept at 30, 20
// and 10, the last is dropped and deleted, but not counted in *skipped, which is for rows that are
// no valid update.
std::vector<StoredUpdate> StateDatabase::LoadRetained(std::size_t maxNames, std::size_t* skipped) {
  std::vector<StoredUpdate> loaded;
  std::vector<std::string> dropped;
  *skipped = 0;
  const Statement rows = Prepare("SELECT name, value, sender, kept_at_ms FROM retained ORDER BY kept_at_ms DESC");
  while (rows != nullptr && sqlite3_step(rows.get()) == SQLITE_ROW) {
    std::string name = Blob(rows.get(), 0);
    const std::string value = Blob(rows.get(), 1);
    const std::string sender = Blob(rows.get(), 2);
    const std::int64_t keptAtMs = sqlite3_column_int64(rows.get(), 3);
    const bool whole =
        FitsField(name, false) && FitsField(value, true) && sender.size() == ens::kSocketAddressSize && keptAtMs >= 0;
    if (!whole) ++*skipped;
    if (!whole || loaded.size() >= maxNames) {
      // Only gathered here and deleted after the loop, so that the table does not change under the
      // running SELECT.
      dropped.push_back(std::move(name));
      continue;
    }
    std::uint8_t address[ens::kSocketAddressSize];
    std::memcpy(address, sender.data(), sizeof address);
    loaded.push_back({name, ens::MakeUpdate(name.c_str(), value.c_str(), address), static_cast<std::uint64_t>(keptAtMs)});
  }
  // What is not served (past --max-retained, or no update) is not kept.
  if (!dropped.empty() && Exec("BEGIN")) {
    const Statement drop = Prepare("DELETE FROM retained WHERE name = ?1");
    for (const std::string& name : dropped) {
      sqlite3_bind_text(drop.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_step(drop.get());
      sqlite3_reset(drop.get());
    }
    // Deleting is best effort: a row that stays behind is judged again at the next load.
    if (!Exec("COMMIT")) Exec("ROLLBACK");
  }
  // The number served; Write replaces it with a real count of the table once it commits updates.
  m_storedNames = loaded.size();
  return loaded;
}

std::vector<OriginSequence> StateDatabase::LoadOrigins(std::uint64_t nowMs) {
  std::vector<OriginSequence> loaded;
  const Statement rows = Prepare("SELECT origin, sequence, heard_at_ms, stream FROM origins");
  while (rows != nullptr && sqlite3_step(rows.get()) == SQLITE_ROW) {
    const std::string origin = Blob(rows.get(), 0);
    const std::int64_t sequence = sqlite3_column_int64(rows.get(), 1);
    const std::int64_t heardAtMs = sqlite3_column_int64(rows.get(), 2);
    // Adding to the stored time, rather than subtracting from nowMs, cannot wrap when nowMs is
    // small. Were the memory 100 ms and nowMs 1000, a row heard at 899 would be passed over and
    // one at 900 kept. The size check is what lets the memcpy below fill the whole id.
    if (origin.size() != sizeof(ServerId) || sequence <= 0 || heardAtMs < 0 ||
        static_cast<std::uint64_t>(heardAtMs) + kOriginMemoryMs < nowMs) {
      continue;
    }
    const unsigned char* stream = sqlite3_column_text(rows.get(), 3);
    OriginSequence stored{{}, stream ? reinterpret_cast<const char*>(stream) : "",
                          static_cast<std::uint64_t>(sequence), static_cast<std::uint64_t>(heardAtMs)};
    std::memcpy(stored.origin.data(), origin.data(), stored.origin.size());
    loaded.push_back(stored);
  }
  return loaded;
}

// All or nothing: returns "" once everything is committed, or SQLite's message with the store as
// it was before. Updates and origins share the transaction, so a crash cannot keep one part of a
// batch without the other.
std::string StateDatabase::Write(const std::vector<StoredUpdate>& updates, const std::vector<OriginSequence>& origins,
                                 std::uint64_t nowMs) {
  if (!Exec("BEGIN")) return Error();
  bool good = true;
  for (const StoredUpdate& stored : updates) {
    const std::string value = ens::ReadText(stored.update.eventValue);
    // Text, so that the sqlite3 shell shows it; the bytes are kept as they came.
    sqlite3_bind_text(m_putUpdate.get(), 1, stored.name.data(), static_cast<int>(stored.name.size()), SQLITE_STATIC);
    // Copied by SQLite, since value ends with this round of the loop while the binding stays. The
    // name and address are bound without a copy because they live in updates, which outlasts the
    // step.
    sqlite3_bind_text(m_putUpdate.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(m_putUpdate.get(), 3, stored.update.senderAddress, sizeof stored.update.senderAddress, SQLITE_STATIC);
    sqlite3_bind_int64(m_putUpdate.get(), 4, static_cast<sqlite3_int64>(stored.keptAtMs));
    good = sqlite3_step(m_putUpdate.get()) == SQLITE_DONE;
    // Needed after success and failure alike: a statement that was stepped takes no new bindings
    // until it is reset.
    sqlite3_reset(m_putUpdate.get());
    if (!good) break;
  }
  for (std::size_t i = 0; good && i < origins.size(); ++i) {
    const OriginSequence& stored = origins[i];
    sqlite3_bind_blob(m_putOrigin.get(), 1, stored.origin.data(), static_cast<int>(stored.origin.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_putOrigin.get(), 2, static_cast<sqlite3_int64>(stored.sequence));
    sqlite3_bind_int64(m_putOrigin.get(), 3, static_cast<sqlite3_int64>(stored.heardAtMs));
    sqlite3_bind_text(m_putOrigin.get(), 4, stored.stream.data(), static_cast<int>(stored.stream.size()), SQLITE_STATIC);
    good = sqlite3_step(m_putOrigin.get()) == SQLITE_DONE;
    sqlite3_reset(m_putOrigin.get());
  }
  if (good && !origins.empty()) {
    // Unsigned, so a nowMs below the memory would wrap to a huge bound and forget every origin; 0
    // forgets none, as no row has a time below it.
    sqlite3_bind_int64(m_forgetOrigins.get(), 1, static_cast<sqlite3_int64>(nowMs > kOriginMemoryMs ? nowMs - kOriginMemoryMs : 0));
    good = sqlite3_step(m_forgetOrigins.get()) == SQLITE_DONE;
    sqlite3_reset(m_forgetOrigins.get());
  }
  std::uint64_t names = m_storedNames;
  // Counted inside the transaction, so this batch's new names are included, but given to
  // m_storedNames only after COMMIT. A batch of origins alone cannot change the number and skips
  // the count.
  if (good && !updates.empty()) {
    good = sqlite3_step(m_countNames.get()) == SQLITE_ROW;
    if (good) names = static_cast<std::uint64_t>(sqlite3_column_int64(m_countNames.get(), 0));
    sqlite3_reset(m_countNames.get());
  }
  if (good && Exec("COMMIT")) {
    m_storedNames = names;
    return "";
  }
  // Taken before ROLLBACK, which would replace the message with its own result. After a failure no
  // further statement of the batch runs, for the same reason.
  std::string error = Error();
  Exec("ROLLBACK");
  return error;
}

}  // namespace ens_server
