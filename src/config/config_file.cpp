#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config_file.hpp"
#include "core/text_rules.hpp"

namespace corvid {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether a line that is not UTF-8 is meant to set the access password: its key, read byte by
// byte, is ACCESS_PASSWORD. A comment never is.
bool sets_access_password(std::string_view line) {
  const auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!line.empty() && is_blank(line.front()))
    line.remove_prefix(1);
  std::string_view key = line.substr(0, line.find('='));
  if (key.size() == line.size())
    return false;
  while (!key.empty() && is_blank(key.back()))
    key.remove_suffix(1);
  return key == "ACCESS_PASSWORD";
}

void apply_line(std::string_view line, PartialConfig& values) {
  if (!is_valid_utf8(line)) {
    // One line an editor saved in another encoding (a GBK comment) costs that line alone; a
    // password that cannot be read must stop the start rather than leave the server open.
    if (sets_access_password(line))
      values.access_password_unreadable = true;
    return;
  }
  line = trim_white_space(line);
  if (line.empty() || line.starts_with('#'))
    return;
  const auto equals = line.find('=');
  if (equals == std::string_view::npos)
    return;
  const std::string_view key = trim_white_space(line.substr(0, equals));
  const std::string_view value = trim_white_space(line.substr(equals + 1));
  if (value.empty())
    return;  // an earlier value for the key stays in force
  if (key == "API_KEY") {
    values.api_key = std::string(value);
  } else if (key == "API_URL") {
    values.api_url = std::string(value);
  } else if (key == "PORT") {
    values.port = parse_port(value);  // a bad number clears an earlier port
  } else if (key == "MAX_CONCURRENT") {
    values.max_concurrent = parse_limit(value);
  } else if (key == "ACCESS_PASSWORD") {
    values.access_password = std::string(value);
  }
}

}  // namespace

PartialConfig parse_config_text(std::string_view text) {
  PartialConfig values;
  // An editor's "UTF-8 with BOM" must not hide the first line's key.
  if (text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    apply_line(line, values);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return values;
}

PartialConfig read_config_file(const std::filesystem::path& file) {
  // Plain POSIX calls: a directory, a FIFO or a read error in place of the file must give
  // no values, never an exception or a start-up that hangs on a pipe.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return {};
  std::string text;
  struct stat info {};
  bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[16384];
  while (readable) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0)
      break;
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      readable = false;
    else
      text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!readable)
    return {};
  return parse_config_text(text);
}

}  // namespace corvid
