// Any 配置.env content: reading never fails, yields only UTF-8 values (a line that is not UTF-8
// is passed over alone), and the settings it yields survive a rewrite of the file (the page's
// settings change) and a second start, but for white space at the ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.hpp"
#include "config/config_writer.hpp"
#include "config/runtime_config.hpp"
#include "core/text_rules.hpp"

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "config_file fuzz: %s\n", why);
  std::abort();
}

// One scratch directory per process for the file being read and rewritten.
class ScratchFile {
 public:
  ScratchFile()
      : directory_(scratch_root() / ("corvid-fuzz-config-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(directory_);
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::filesystem::path path() const { return directory_ / "配置.env"; }

 private:
  // The writer syncs the file; on a memory file system that costs nothing.
  static std::filesystem::path scratch_root() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec))
      return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path directory_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFile scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(scratch.path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const corvid::PartialConfig file = corvid::read_config_file(scratch.path());
  if (file != corvid::parse_config_text(text))
    fail("reading the file differs from parsing its text");
  // A line that is not UTF-8 is passed over alone, so whatever is read is UTF-8.
  for (const auto& value : {file.api_key, file.api_url, file.access_password})
    if (value && !corvid::is_valid_utf8(*value))
      fail("a value read is not UTF-8");

  const corvid::RuntimeConfig config = corvid::resolve_config({}, file);
  if (corvid::normalize_api_url(config.api_url) != config.api_url)
    fail("normalising an endpoint again changed it");
  if (!corvid::write_config_file(config, scratch.path()))
    fail("the settings could not be written to a scratch file");
  // Reading trims values, so white space at either end of the key or the endpoint is lost (the
  // endpoint ends in white space when the file's address had it before trailing "/"
  // characters); everything else reads back as written.
  const auto trimmed = [](std::string_view value) -> std::optional<std::string> {
    const std::string_view kept = corvid::trim_white_space(value);
    if (kept.empty())
      return std::nullopt;
    return std::string(kept);
  };
  const corvid::RuntimeConfig expected =
      corvid::resolve_config({}, {trimmed(config.api_key), trimmed(config.api_url), config.port,
                                  config.max_concurrent, trimmed(config.access_password)});
  const corvid::RuntimeConfig again =
      corvid::resolve_config({}, corvid::read_config_file(scratch.path()));
  if (again != expected)
    fail("the rewritten file reads back other settings");
  return 0;
}
