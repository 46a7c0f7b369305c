#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_writer.hpp"

namespace corvid {

namespace {

// A setting is one line of the file: a value is written up to its first line feed, the only
// character that ends a line when the file is read (a carriage return inside a line stays part
// of the value, one before the line feed is dropped). A key pasted with its line end keeps
// working after a restart, and a value can never add a line that the next start would read as
// another setting ("sk-x\nPORT=1").
std::string_view one_line(std::string_view value) {
  return value.substr(0, value.find('\n'));
}

std::string config_file_content(const RuntimeConfig& config) {
  std::string content = "API_KEY=";
  content.append(one_line(config.api_key)).append("\nAPI_URL=");
  content.append(one_line(config.api_url)).append("\n");
  if (config.port != kDefaultPort)
    content += "PORT=" + std::to_string(config.port) + "\n";
  if (config.max_concurrent != kDefaultMaxConcurrent) {
    content += "MAX_CONCURRENT=" + std::to_string(config.max_concurrent) + "\n";
  }
  // Without a password the file is exactly what it was before passwords existed.
  if (!config.access_password.empty())
    content.append("ACCESS_PASSWORD=").append(one_line(config.access_password)).append("\n");
  return content;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The temporary file's name before mkstemp fills in its last six characters.
std::string temporary_name_prefix(const std::filesystem::path& file) {
  return "." + file.filename().string() + ".";
}
constexpr std::string_view kTemporarySuffix = "XXXXXX";

// What mkstemp puts in place of "XXXXXX": six letters or digits.
bool is_temporary_suffix(std::string_view text) {
  return text.size() == kTemporarySuffix.size() && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

std::expected<void, std::string> write_config_file(const RuntimeConfig& config,
                                                   const std::filesystem::path& file) {
  // The new content goes to a temporary file beside the target, which is then renamed over
  // it: a reader (or a crash) sees either the old file or the whole new one. mkstemp
  // creates the file with mode 0600, which the key needs.
  std::string temporary =
      (file.parent_path() / (temporary_name_prefix(file) + std::string(kTemporarySuffix))).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(std::string(std::strerror(errno)));
  int error = 0;
  if (!write_all(fd, config_file_content(config)) || ::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && std::rename(temporary.c_str(), file.c_str()) != 0)
    error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

std::size_t remove_leftover_config_temporaries(const std::filesystem::path& file) {
  const std::filesystem::path directory =
      file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const std::string prefix = temporary_name_prefix(file);
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entries(directory, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(prefix) ||
        !is_temporary_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    // Only a plain file of this user: never a link, a directory or someone else's file.
    struct stat info {};
    if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(entries->path().c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace corvid
