#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/config_file.hpp"
#include "config/config_writer.hpp"
#include "config/runtime_config.hpp"
#include "support/temp_dir.hpp"

namespace corvid {
namespace {

namespace fs = std::filesystem;

class WriteConfigFile : public testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "配置.env";

  static RuntimeConfig config(std::uint16_t port, std::uint64_t limit) {
    return {.api_key = "sk-123",
            .api_url = normalize_api_url("http://h:1"),
            .port = port,
            .max_concurrent = limit};
  }

  // Names in the directory besides the configuration file itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path() != file)
        names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(WriteConfigFile, WritesKeyAndUrlAndOnlyNonDefaultNumbers) {
  struct Case {
    std::uint16_t port;
    std::uint64_t limit;
    std::string extra_lines;
  };
  const Case cases[] = {
      {3004, 3, ""},
      {0, 3, "PORT=0\n"},
      {8080, 3, "PORT=8080\n"},
      {3004, 20, "MAX_CONCURRENT=20\n"},
      {65535, 1, "PORT=65535\nMAX_CONCURRENT=1\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_config_file(config(c.port, c.limit), file));
    EXPECT_EQ(test::read_file(file),
              "API_KEY=sk-123\nAPI_URL=http://h:1/v1beta/models/"
              "gemini-3-pro-image-preview:generateContent\n" +
                  c.extra_lines);
    // Reading it back gives the values that were written.
    const auto back = resolve_config({}, read_config_file(file));
    EXPECT_EQ(back, config(c.port, c.limit));
  }
}

TEST_F(WriteConfigFile, WritesValuesAsTheyAre) {
  RuntimeConfig odd{.api_key = "a=b \"c\"", .api_url = "x", .port = 3004, .max_concurrent = 3};
  ASSERT_TRUE(write_config_file(odd, file));
  EXPECT_EQ(test::read_file(file), "API_KEY=a=b \"c\"\nAPI_URL=x\n");
  ASSERT_TRUE(
      write_config_file({.api_key = "", .api_url = "", .port = 3004, .max_concurrent = 3}, file));
  EXPECT_EQ(test::read_file(file), "API_KEY=\nAPI_URL=\n");
}

// A line feed ends a setting, so a value is written up to its first one and can never add a
// setting; a carriage return inside a value does not end a line when read and is kept, so
// such a value reads back whole.
TEST_F(WriteConfigFile, ValuesStopAtTheirFirstLineFeedAndReadBackAsWritten) {
  const struct {
    std::string key, file_line, read_back;
  } cases[] = {
      {"sk-x\nPORT=1", "API_KEY=sk-x\n", "sk-x"},
      {"sk-x\n", "API_KEY=sk-x\n", "sk-x"},
      {"sk-x\r\nMORE", "API_KEY=sk-x\r\n", "sk-x"},
      {"a\rb", "API_KEY=a\rb\n", "a\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_line);
    ASSERT_TRUE(write_config_file(
        {.api_key = c.key, .api_url = "x", .port = 3004, .max_concurrent = 3}, file));
    EXPECT_EQ(test::read_file(file), c.file_line + "API_URL=x\n");
    EXPECT_EQ(read_config_file(file).api_key, c.read_back);
  }
}

TEST_F(WriteConfigFile, KeepsTheAccessPasswordAsTheLastLine) {
  const std::string head =
      "API_KEY=sk-123\nAPI_URL=http://h:1/v1beta/models/"
      "gemini-3-pro-image-preview:generateContent\n";
  const struct {
    std::string password;
    std::string tail;
  } cases[] = {
      {"", ""},
      {"open sesame", "ACCESS_PASSWORD=open sesame\n"},
      {"p\nPORT=1", "ACCESS_PASSWORD=p\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    RuntimeConfig written = config(8080, 20);
    written.access_password = c.password;
    ASSERT_TRUE(write_config_file(written, file));
    EXPECT_EQ(test::read_file(file), head + "PORT=8080\nMAX_CONCURRENT=20\n" + c.tail);
    EXPECT_EQ(resolve_config({}, read_config_file(file)).access_password,
              c.password.substr(0, c.password.find('\n')));
  }
}

TEST_F(WriteConfigFile, ReplacesAnExistingFileWithAPrivateOneAndLeavesNoTemporaryFile) {
  test::write_file(file, "# my settings\nAPI_KEY=old\nHOST=x\n");
  fs::permissions(file, fs::perms(0644));

  ASSERT_TRUE(write_config_file(config(3004, 3), file));

  EXPECT_EQ(test::read_file(file)->find("old"), std::string::npos);
  EXPECT_EQ(test::read_file(file)->find("HOST"), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteConfigFile, CreatesAMissingFileWithMode0600EvenWithAPermissiveUmask) {
  const mode_t previous = ::umask(0);
  ASSERT_TRUE(write_config_file(config(3004, 3), file));
  ::umask(previous);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteConfigFile, ReplacesRatherThanRewritesInPlace) {
  // A reader that opened the old file keeps seeing the old content: the new content is a
  // new file renamed over the name, never a truncation of the old one.
  test::write_file(file, "API_KEY=old\n");
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(write_config_file(config(3004, 3), file));
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "API_KEY=old\n");
  EXPECT_NE(test::read_file(file), "API_KEY=old\n");
}

TEST_F(WriteConfigFile, AFailureIsDescribedAndLeavesEverythingAsItWas) {
  // A directory where the file should be: the rename fails (root cannot replace a
  // directory by a file either); no temporary file stays behind.
  fs::create_directory(file);
  const auto over_directory = write_config_file(config(3004, 3), file);
  ASSERT_FALSE(over_directory);
  EXPECT_EQ(over_directory.error(), std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(leftovers().empty());

  // A folder that does not exist: the temporary file cannot even be created.
  const auto nowhere = write_config_file(config(3004, 3), dir / "missing" / "配置.env");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LeftoverConfigTemporaries, OnlyThisWritersPlainFilesGo) {
  test::TempDir dir;
  const fs::path file = dir / "配置.env";
  test::write_file(file, "API_KEY=kept\n");
  const std::vector<std::string> leftovers = {".配置.env.Ab3dE9", ".配置.env.000000",
                                              ".配置.env.zzzzzz"};
  const std::vector<std::string> others = {
      ".配置.env.Ab3dE",    // five characters
      ".配置.env.Ab3dE9x",  // seven
      ".配置.env.Ab3-E9",   // not a letter or digit
      "配置.env.Ab3dE9",    // no leading dot
      ".config.env.Ab3dE9", ".配置.env", "notes.txt",
  };
  for (const auto& name : leftovers)
    test::write_file(dir / name, "API_KEY=secret\n");
  for (const auto& name : others)
    test::write_file(dir / name, "other\n");
  fs::create_directory(dir / ".配置.env.Dir123");
  test::write_file(dir / ".配置.env.Dir123" / "inside", "x");
  fs::create_symlink(dir / "notes.txt", dir / ".配置.env.Link12");

  EXPECT_EQ(remove_leftover_config_temporaries(file), leftovers.size());
  for (const auto& name : leftovers)
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others)
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / ".配置.env.Dir123" / "inside"));
  EXPECT_TRUE(fs::is_symlink(dir / ".配置.env.Link12"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(file));
  // Nothing left: nothing removed, and a missing directory is no error.
  EXPECT_EQ(remove_leftover_config_temporaries(file), 0u);
  EXPECT_EQ(remove_leftover_config_temporaries(dir / "missing" / "配置.env"), 0u);
}

}  // namespace
}  // namespace corvid
