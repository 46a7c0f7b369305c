#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/statement.hpp"

namespace corvid {

// Reads the columns of one result row by their stored types and keeps the first column that
// has the wrong one: after a failure every further read gives an empty value and leaves the
// error as it is, so a caller reads all its columns and looks at error() once at the end.
// The error names the table, the row's id (once known) and the column:
// "tasks row ID: column NAME is not WANTED".
class RowReader {
 public:
  RowReader(const Statement& row, std::string_view table) : row_(row), table_(table) {}

  // The row's id for later errors; "?" stands for it until then.
  void name_row(std::string_view id) { row_id_ = std::string(id); }

  [[nodiscard]] std::string text(int column, std::string_view name);
  [[nodiscard]] std::optional<std::string> optional_text(int column, std::string_view name);
  // The text without a copy (reference lists are megabytes); valid until the next step.
  [[nodiscard]] std::optional<std::string_view> optional_text_view(int column,
                                                                   std::string_view name);
  // A typeof() column: true for "text", false for "null".
  [[nodiscard]] bool text_present(int column, std::string_view name);
  [[nodiscard]] std::int32_t int32(int column, std::string_view name);

  // The first wrong column; nullopt when every read so far was of the right type.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void fail(std::string_view name, std::string_view wanted);

  const Statement& row_;
  std::string_view table_;
  std::optional<std::string> row_id_;
  std::optional<std::string> error_;
};

}  // namespace corvid
