#include "core/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvid {
namespace {

// Points the process's standard error at a file for the lifetime of the value.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    std::FILE* file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

TEST(Console, ErrorLinesOfConcurrentThreadsStayWhole) {
  test::TempDir dir;
  const std::string path = (dir.path() / "stderr.txt").string();
  constexpr int kThreads = 6;
  constexpr int kLines = 100;
  {
    StderrToFile redirect(path);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long parts, so that a line written part by part would be cut by other threads.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          console::print_error_line("线程 ", std::to_string(t), ": ", body);
      });
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GT(line.size(), 3000u);
    const char letter = line.back();
    const std::string expected =
        "线程 " + std::to_string(letter - 'a') + ": " + std::string(3000, letter);
    ASSERT_EQ(line, expected);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace corvid
