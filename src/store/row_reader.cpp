/*
 * Checks the type of each column before handing out its value, and turns the first mismatch into
 * one message. The readers share error_: once it is set they return an empty value before touching
 * the row, so a failure survives whatever is read after it. The message is built when the mismatch
 * is found, so a row named later still appears in it as "?".
 */
#include "store/row_reader.hpp"

#include <sqlite3.h>

#include <limits>

namespace corvid {

void RowReader::fail(std::string_view name, std::string_view wanted) {
  if (error_)
    return;
  std::string text(table_);
  text += " row ";
  text += row_id_ ? *row_id_ : "?";
  text += ": column ";
  text += name;
  text += " is not ";
  text += wanted;
  error_ = std::move(text);
}

std::string RowReader::text(int column, std::string_view name) {
  if (error_)
    return {};
  // Nothing is converted: a stored integer 5 is an error here, not "5".
  if (row_.column_type(column) != SQLITE_TEXT) {
    fail(name, "text");
    return {};
  }
  return std::string(row_.column_text(column));
}

std::optional<std::string> RowReader::optional_text(int column, std::string_view name) {
  const auto text = optional_text_view(column, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string_view> RowReader::optional_text_view(int column, std::string_view name) {
  if (error_)
    return std::nullopt;
  switch (row_.column_type(column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_TEXT:
      return row_.column_text(column);
    default:
      fail(name, "text or NULL");
      return std::nullopt;
  }
}

bool RowReader::text_present(int column, std::string_view name) {
  if (error_)
    return false;
  const std::string_view type = row_.column_text(column);
  if (type == "text")
    return true;
  // The value is a type name, so "blob" or "integer" ends up here.
  if (type != "null")
    fail(name, "text or NULL");
  return false;
}

std::int32_t RowReader::int32(int column, std::string_view name) {
  if (error_)
    return 0;
  // The type is checked first: reading a value as an integer converts it in place.
  if (row_.column_type(column) != SQLITE_INTEGER) {
    fail(name, "an integer in the 32-bit range");
    return 0;
  }
  const std::int64_t value = row_.column_int64(column);
  // 2147483648 passes the type check but would not survive the cast below.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    fail(name, "an integer in the 32-bit range");
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace corvid
