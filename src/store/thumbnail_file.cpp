/*
 * Keeps thumbnails as blobs in a one-table SQLite file and treats that file as disposable. The
 * public calls take the mutex, then ask connection() for a handle; it checks that the open file is
 * still the one at the path, and opens or recreates it where needed. Errors from reads and
 * single-row writes go to discard_if_damaged(), which closes and deletes the file when the code
 * means damage. That can leave the caller's raw handle dangling, so callers return right after it.
 */
#include "store/thumbnail_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

namespace corvid {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS thumbnails (id TEXT PRIMARY KEY, image BLOB NOT NULL)";
constexpr std::string_view kLoad = "SELECT image FROM thumbnails WHERE id = ?1";
// Saving again under the same id replaces the row, so a task has at most one thumbnail.
constexpr std::string_view kSave = "INSERT OR REPLACE INTO thumbnails (id, image) VALUES (?1, ?2)";
constexpr std::string_view kErase = "DELETE FROM thumbnails WHERE id = ?1";
constexpr std::string_view kListIds = "SELECT id FROM thumbnails";
constexpr int kBusyTimeoutMs = 1000;

using StatementHandle = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Gives an empty handle on failure. Finalizing a null statement does nothing, so the error code
// stays on the connection for the caller to read.
StatementHandle prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    raw = nullptr;
  }
  return StatementHandle(raw, &sqlite3_finalize);
}

bool is_damage(int result_code) {
  // Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779
  // & 0xFF is 11, SQLITE_CORRUPT. Other errors, such as a busy database, leave the file in place.
  const int primary = result_code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

void ThumbnailFile::Closer::operator()(sqlite3* db) const {
  // With a statement still unfinalized, this form of close only defers the real closing, which is
  // why callers reset their statement before a discard.
  sqlite3_close_v2(db);
}

ThumbnailFile::ThumbnailFile(std::filesystem::path file) : file_(std::move(file)) {}

ThumbnailFile::~ThumbnailFile() = default;

bool ThumbnailFile::open_file() {
  db_.reset();
  sqlite3* raw = nullptr;
  // SQLite's own connection mutex is left out because every path to this handle already holds
  // mutex_.
  const int rc =
      sqlite3_open_v2(file_.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must be closed too, so it
  // gets its owner before the result is checked.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK)
    return false;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // A cache needs no durability: a file damaged by a crash is dropped and made again.
  static_cast<void>(sqlite3_exec(db.get(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr));
  const std::string create(kCreateTable);
  if (sqlite3_exec(db.get(), create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return false;
  struct stat status {};
  if (::stat(file_.c_str(), &status) != 0)
    return false;
  // Device and inode identify the file behind the path; connection() compares them before each
  // reuse. The handle moves into db_ last, so a failure above leaves db_ null.
  device_ = status.st_dev;
  inode_ = status.st_ino;
  db_ = std::move(db);
  return true;
}

sqlite3* ThumbnailFile::connection(bool create) {
  if (db_) {
    struct stat status {};
    // Removed, or replaced by another file: the open connection would write where no one reads.
    if (::stat(file_.c_str(), &status) != 0 || status.st_dev != device_ ||
        status.st_ino != inode_) {
      db_.reset();
    }
  }
  if (db_)
    return db_.get();
  std::error_code unknown;
  if (!create && !std::filesystem::exists(file_, unknown))
    return nullptr;
  if (open_file())
    return db_.get();
  // What is there is not a database (or not a readable one): it is only a cache, start anew.
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  // A rollback journal left behind could be played back into the new database of the same name, so
  // it goes with the file.
  std::filesystem::remove(file_.string() + "-journal", ignored);
  return open_file() ? db_.get() : nullptr;
}

void ThumbnailFile::discard_if_damaged(int result_code) {
  if (!is_damage(result_code))
    return;
  // Closed before the removal, so that no later call goes on using the deleted file.
  db_.reset();
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  std::filesystem::remove(file_.string() + "-journal", ignored);
}

std::optional<std::vector<std::uint8_t>> ThumbnailFile::load(std::string_view id) {
  std::lock_guard lock(mutex_);
  sqlite3* db = connection(false);
  if (db == nullptr)
    return std::nullopt;
  StatementHandle statement = prepare(db, kLoad);
  if (!statement) {
    discard_if_damaged(sqlite3_extended_errcode(db));
    return std::nullopt;
  }
  sqlite3_bind_text(statement.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE just means that no row has this id; any other code is an error and may mean
    // damage.
    if (rc != SQLITE_DONE) {
      statement.reset();
      discard_if_damaged(sqlite3_extended_errcode(db));
    }
    return std::nullopt;
  }
  // SQLite does not enforce the declared column type, so the value's actual type is checked before
  // its bytes are taken.
  if (sqlite3_column_type(statement.get(), 0) != SQLITE_BLOB)
    return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement.get(), 0));
  const int size = sqlite3_column_bytes(statement.get(), 0);
  if (bytes == nullptr || size <= 0)
    return std::nullopt;
  // Copied out because SQLite's pointer is valid only until the statement is stepped, reset or
  // finalized.
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

void ThumbnailFile::run_keyed(sqlite3* db, std::string_view sql, std::string_view id,
                              std::span<const std::uint8_t> blob) {
  StatementHandle statement = prepare(db, sql);
  if (!statement) {
    discard_if_damaged(sqlite3_extended_errcode(db));
    return;
  }
  // SQLITE_STATIC makes SQLite read the caller's bytes without a copy; they must stay valid until
  // the step below is over.
  sqlite3_bind_text(statement.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (!blob.empty()) {
    sqlite3_bind_blob(statement.get(), 2, blob.data(), static_cast<int>(blob.size()),
                      SQLITE_STATIC);
  }
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    statement.reset();
    discard_if_damaged(sqlite3_extended_errcode(db));
  }
}

void ThumbnailFile::save(std::string_view id, std::span<const std::uint8_t> thumbnail,
                         const std::function<bool()>& still_wanted) {
  std::lock_guard lock(mutex_);
  // An empty thumbnail would leave ?2 unbound, thus NULL, which the table refuses. An unwanted one
  // is turned away before connection(true) could create a file for it.
  if (thumbnail.empty() || !still_wanted())
    return;
  if (sqlite3* db = connection(true))
    run_keyed(db, kSave, id, thumbnail);
}

void ThumbnailFile::erase(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (sqlite3* db = connection(false))
    run_keyed(db, kErase, id, {});
}

void ThumbnailFile::keep_only(const std::unordered_set<std::string>& ids) {
  std::lock_guard lock(mutex_);
  sqlite3* db = connection(false);
  if (db == nullptr)
    return;
  // The ids are collected first and deleted after the listing statement is finalized, so the table
  // is not changed while it is being read. With rows a, b, c and `ids` holding only b, this ends
  // as a, c; an empty `ids` selects every row.
  std::vector<std::string> gone;
  {
    StatementHandle statement = prepare(db, kListIds);
    if (!statement) {
      discard_if_damaged(sqlite3_extended_errcode(db));
      return;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement.get(), 0);
      std::string id = text ? reinterpret_cast<const char*>(text) : "";
      if (!ids.contains(id))
        gone.push_back(std::move(id));
    }
    if (rc != SQLITE_DONE) {
      statement.reset();
      discard_if_damaged(sqlite3_extended_errcode(db));
      return;
    }
  }
  if (gone.empty())
    return;
  // One transaction for all of them; a failure leaves rows that no task will ask for.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return;
  StatementHandle statement = prepare(db, kErase);
  for (const std::string& id : gone) {
    if (!statement)
      break;
    sqlite3_bind_text(statement.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    static_cast<void>(sqlite3_step(statement.get()));
    // A stepped statement must be reset before it can take the next id; binding to it while it is
    // still active is refused.
    sqlite3_reset(statement.get());
  }
  statement.reset();
  static_cast<void>(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

}  // namespace corvid
