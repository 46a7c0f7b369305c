#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::test {

// A fresh, empty directory under the system's temporary folder, removed with everything in
// it when the object goes away. Use one per test as the working directory of the program.
//
//   TempDir dir;
//   write_file(dir / "配置.env", "PORT=0\n");
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when the directory cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes (creating or replacing) a file with exactly these bytes; throws on failure.
void write_file(const std::filesystem::path& file, std::string_view content);

// The whole content of a regular file, or nullopt when there is none or it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace corvid::test
