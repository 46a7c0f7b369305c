/*
 * Makes a uniquely named directory for a test and removes it again, and writes and reads whole
 * files as plain bytes. Failures to create or write throw, while cleanup ignores errors and
 * reading reports them as nullopt.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace corvid::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvid-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory from " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overloads that take an error code do not report file system errors by throwing, which a
  // destructor must not do.
  std::error_code ignored;
  // Tests may have made parts read-only; give write permission back so removal works.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check flushes the buffer, so an error that shows only then, such as a full
  // disk, is caught too.
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + file.string());
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code error;
  // A missing file and a directory both end here.
  if (!std::filesystem::is_regular_file(file, error))
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::nullopt;
  return content;
}

}  // namespace corvid::test
