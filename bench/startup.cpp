// Start-up with a large store: 2,000 completed tasks with a 3 MB result image each, 200 of
// them edit tasks with two 1 MB reference images. Measures, in the same run and with a warm
// page cache, the time from starting corvidpaint to its access line against the time the
// sqlite3 shell needs to read the small columns of every row, and corvidpaint's resident
// memory once it serves. Not a test: run by hand (bench/README.md).
//
//   bench_startup [--tasks N] [--edit-tasks N] [--repeats N] [--keep DIR] [--corvidpaint EXE]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvid::test::ChildProcess;
using corvid::test::Stream;

// Sorting the load by creation time reads each row's last overflow page, a cost accepted for
// the order it gives (bench/README.md has the figures).
constexpr double kRatioTarget = 3.4;
constexpr std::size_t kImageBytes = 3 * 1024 * 1024;
constexpr std::size_t kReferenceBytes = 1024 * 1024;
constexpr const char* kReferenceQuery =
    "SELECT id, mode, prompt, resolution, aspect_ratio, status, progress, error, response_text "
    "FROM tasks";

struct Options {
  int tasks = 2000;
  int edit_tasks = 200;
  int repeats = 5;
  std::optional<fs::path> keep;       // build the store here (and leave it) instead of a temp dir
  fs::path corvidpaint = CORVID_EXE;  // another build, to compare two versions on one store
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--tasks")
      options.tasks = std::atoi(argv[i + 1]);
    else if (name == "--edit-tasks")
      options.edit_tasks = std::atoi(argv[i + 1]);
    else if (name == "--repeats")
      options.repeats = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--keep")
      options.keep = argv[i + 1];
    else if (name == "--corvidpaint")
      options.corvidpaint = argv[i + 1];
    else
      throw std::runtime_error("unknown option " + name);
  }
  return options;
}

// Base64-alphabet text of exactly `size` bytes behind a data URL prefix.
std::string data_url(std::string_view media_type, std::size_t size, std::mt19937_64& random) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "data:" + std::string(media_type) + ";base64,";
  text.reserve(text.size() + size);
  while (text.size() < size) {
    std::uint64_t bits = random();
    for (int k = 0; k < 10 && text.size() < size; ++k, bits >>= 6)
      text += kAlphabet[bits & 63];
  }
  return text;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Fills the store that a first start of corvidpaint created.
void fill_store(const fs::path& file, const Options& options) {
  sqlite3* raw = nullptr;
  check(sqlite3_open(file.c_str(), &raw), raw, "open");
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  check(sqlite3_exec(raw, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr), raw,
        "begin");
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(raw,
                           "INSERT INTO tasks (id, mode, prompt, resolution, aspect_ratio, "
                           "ref_image, status, progress, image) VALUES (?1, ?2, ?3, '2k', "
                           "'16:9', ?4, 'completed', 100, ?5)",
                           -1, &statement, nullptr),
        raw, "prepare");
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(statement, sqlite3_finalize);
  std::mt19937_64 random(42);
  const std::string image = data_url("image/webp", kImageBytes, random);
  const std::string references = "[\"" + data_url("image/png", kReferenceBytes, random) + "\",\"" +
                                 data_url("image/jpeg", kReferenceBytes, random) + "\"]";
  // Edit tasks are spread evenly over the history.
  const int stride = std::max(1, options.tasks / std::max(1, options.edit_tasks));
  for (int i = 0; i < options.tasks; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "01BENCHTASK%015d", i);
    const bool edit = options.edit_tasks > 0 && i % stride == 0 && i / stride < options.edit_tasks;
    const std::string prompt = "a lighthouse at dusk, watercolour, variation " + std::to_string(i);
    sqlite3_bind_text(statement, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, edit ? "img2img" : "txt2img", -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, prompt.c_str(), -1, SQLITE_TRANSIENT);
    if (edit) {
      sqlite3_bind_text(statement, 4, references.data(), static_cast<int>(references.size()),
                        SQLITE_STATIC);
    } else {
      sqlite3_bind_null(statement, 4);
    }
    sqlite3_bind_text(statement, 5, image.data(), static_cast<int>(image.size()), SQLITE_STATIC);
    check(sqlite3_step(statement), raw, "insert");
    sqlite3_reset(statement);
  }
  check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct StartupSample {
  double milliseconds;
  double resident_mb;
};

double resident_mb(pid_t pid) {
  const std::uint64_t bytes = corvid::test::memory_figure(pid, "VmRSS");
  return bytes == 0 ? -1 : static_cast<double>(bytes) / (1024.0 * 1024.0);
}

StartupSample measure_startup(const fs::path& dir, const fs::path& corvidpaint) {
  const auto start = Clock::now();
  auto process =
      ChildProcess::start({.working_dir = dir, .args = {"-port", "0"}, .executable = corvidpaint});
  if (!process.wait_for_port(std::chrono::minutes(10))) {
    throw std::runtime_error("corvidpaint did not start: " + process.output(Stream::err));
  }
  const double elapsed = milliseconds_since(start);
  const double memory = resident_mb(process.pid());
  process.kill();
  return {elapsed, memory};
}

// The sqlite3 shell reading the small columns; its output goes through a pipe that is read at
// once, the same way corvidpaint's output is read.
double measure_reference(const fs::path& dir) {
  const auto start = Clock::now();
  auto process = ChildProcess::start({.working_dir = dir,
                                      .args = {"corvid.db", kReferenceQuery},
                                      .executable = "/usr/bin/sqlite3"});
  const auto status = process.wait_exit(std::chrono::minutes(10));
  const double elapsed = milliseconds_since(start);
  if (status != 0)
    throw std::runtime_error("sqlite3 failed: " + process.output(Stream::err));
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    std::optional<corvid::test::TempDir> temporary;
    fs::path dir;
    if (options.keep) {
      dir = *options.keep;
      fs::create_directories(dir);
    } else {
      temporary.emplace();
      dir = temporary->path();
    }

    if (!fs::exists(dir / "corvid.db")) {
      std::printf(
          "building the store: %d tasks with a %zu MB image, %d with two %zu MB references\n",
          options.tasks, kImageBytes >> 20, options.edit_tasks, kReferenceBytes >> 20);
      std::fflush(stdout);
      const auto start = Clock::now();
      measure_startup(dir, options.corvidpaint);  // the program creates its own schema
      fill_store(dir / "corvid.db", options);
      std::printf("  built in %.1f s, %.2f GB\n", milliseconds_since(start) / 1000,
                  static_cast<double>(fs::file_size(dir / "corvid.db")) / 1e9);
    }

    // One untimed round of each brings the file into the page cache for both.
    measure_reference(dir);
    measure_startup(dir, options.corvidpaint);

    // For scale: the same start with an empty store.
    corvid::test::TempDir empty;
    measure_startup(empty.path(), options.corvidpaint);

    std::vector<double> startup_ms;
    std::vector<double> reference_ms;
    std::vector<double> empty_ms;
    std::vector<double> resident;
    for (int i = 0; i < options.repeats; ++i) {
      reference_ms.push_back(measure_reference(dir));
      const StartupSample sample = measure_startup(dir, options.corvidpaint);
      startup_ms.push_back(sample.milliseconds);
      resident.push_back(sample.resident_mb);
      empty_ms.push_back(measure_startup(empty.path(), options.corvidpaint).milliseconds);
    }
    const double startup = median(startup_ms);
    const double reference = median(reference_ms);
    const double memory = *std::max_element(resident.begin(), resident.end());
    std::printf("\n| measure (median of %d) | value |\n|---|---|\n", options.repeats);
    std::printf("| corvidpaint: start to access line | %.1f ms |\n", startup);
    std::printf("| sqlite3 shell: small columns of all rows | %.1f ms |\n", reference);
    std::printf("| ratio (target <= 3.4) | %.2f |\n", startup / reference);
    std::printf("| for scale: corvidpaint with an empty store | %.1f ms |\n", median(empty_ms));
    std::printf("| corvidpaint VmRSS after start-up, largest (target < 100 MB) | %.1f MB |\n",
                memory);
    return startup / reference <= kRatioTarget && memory < 100.0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_startup: %s\n", error.what());
    return 2;
  }
}
