#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace corvid {

// One prepared statement, finalised when the value goes away. Text is bound without a
// copy (images are megabytes), so every bound text must outlive the statement's steps;
// statements live only for the call that prepares them.
class Statement {
 public:
  // Error: SQLite's description of why the text could not be prepared.
  static std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1; a failed bind shows up as the error of the next step.
  void bind_text(int index, std::string_view text);
  void bind_optional_text(int index, const std::optional<std::string>& text);
  void bind_optional_text(int index, const std::string* text);  // nullptr binds NULL
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);

  // true: a row is ready; false: the statement has run to its end.
  std::expected<bool, std::string> step();
  // Steps to the end, for statements that return no rows.
  std::expected<void, std::string> run();

  // Column reads of the current row, numbered from 0. The type is the stored type
  // (SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...); text stays valid until the next step.
  int column_type(int column) const;
  std::string_view column_text(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  std::string bind_error_or_errmsg() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  int bind_error_ = 0;  // the first failing bind's result code, 0 when all succeeded
};

// Prepares `sql` on `db` and returns what `use` makes of the statement, a
// std::expected<T, std::string>; a text that cannot be prepared gives SQLite's description of
// why instead, and `use` is not called.
template <class Use>
auto with_statement(sqlite3* db, std::string_view sql, Use&& use)
    -> std::invoke_result_t<Use, Statement&> {
  auto statement = Statement::prepare(db, sql);
  if (!statement)
    return std::unexpected(std::move(statement.error()));
  return std::forward<Use>(use)(*statement);
}

// Prepares `sql`, binds `key` as its one parameter and steps once, for a look-up of one row:
// `read` makes the result of the row found, and `missing` is the result when there is none.
// The error is the first of preparing, binding, stepping and `read`.
template <class Missing, class Read>
auto with_row_of(sqlite3* db, std::string_view sql, std::string_view key, Missing missing,
                 Read&& read) -> std::invoke_result_t<Read, Statement&> {
  using Result = std::invoke_result_t<Read, Statement&>;
  return with_statement(db, sql, [&](Statement& statement) -> Result {
    statement.bind_text(1, key);
    auto row = statement.step();
    if (!row)
      return std::unexpected(std::move(row.error()));
    if (!*row)
      return Result(std::move(missing));
    return std::forward<Read>(read)(statement);
  });
}

// Prepares `sql`, lets `bind` set its parameters and steps it to its end: for statements that
// return no rows. The error is the first of preparing, binding and stepping.
template <class Bind>
std::expected<void, std::string> run_statement(sqlite3* db, std::string_view sql, Bind&& bind) {
  return with_statement(db, sql, [&](Statement& statement) {
    std::forward<Bind>(bind)(statement);
    return statement.run();
  });
}

// Runs a statement that takes no parameters and returns no rows.
inline std::expected<void, std::string> execute(sqlite3* db, std::string_view sql) {
  return run_statement(db, sql, [](Statement&) {});
}

}  // namespace corvid
