/*
 * Wraps one SQLite prepared statement: prepare, bind, step, then read the columns of the current
 * row. Binds return nothing; the first failing code stays in bind_error_, and step reports it
 * without running the SQL. The object owns the statement handle, while the connection is only
 * borrowed and must still be open when an error message is read from it.
 */
#include "store/statement.hpp"

#include <sqlite3.h>

#include <utility>

namespace corvid {

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return Statement(db, statement);
}

// The source keeps a null handle, which finalises as a no-op, so the statement is released once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old handle is released before it is overwritten; on self-assignment that would destroy
    // the statement being kept, hence the check.
    sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

void Statement::bind_text(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc =
      sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0)
    bind_error_ = rc;
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  bind_optional_text(index, text ? &*text : nullptr);
}

void Statement::bind_optional_text(int index, const std::string* text) {
  if (text != nullptr) {
    bind_text(index, *text);
  } else {
    bind_null(index);
  }
}

void Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0)
    bind_error_ = rc;
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK && bind_error_ == 0)
    bind_error_ = rc;
}

std::string Statement::bind_error_or_errmsg() const {
  // The connection's message may describe a later call, so a failed bind is described from its
  // saved code.
  if (bind_error_ != 0)
    return sqlite3_errstr(bind_error_);
  return sqlite3_errmsg(db_);
}

std::expected<bool, std::string> Statement::step() {
  // Running anyway would leave the failed parameter NULL, and an UPDATE could store that.
  if (bind_error_ != 0)
    return std::unexpected(bind_error_or_errmsg());
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return std::unexpected(bind_error_or_errmsg());
}

std::expected<void, std::string> Statement::run() {
  while (true) {
    auto row = step();
    if (!row)
      return std::unexpected(std::move(row.error()));
    if (!*row)
      return {};
  }
}

// Ask for the type before reading the value: after a converting read, SQLite leaves it undefined.
int Statement::column_type(int column) const {
  return sqlite3_column_type(statement_, column);
}

std::string_view Statement::column_text(int column) const {
  // Text first, then its size: the order SQLite asks for, so that no conversion intervenes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  // NULL gives an empty view, just as an empty text does; only column_type tells them apart.
  return text != nullptr ? std::string_view(text, size) : std::string_view();
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(statement_, column);
}

}  // namespace corvid
