// Gallery thumbnails: 60 completed tasks whose results are lossless WebP made from the 2K
// photographs of ../shared/bench-images/ (sq2k.jpg and sq2k_b.jpg, alternating), stored the way
// results are stored. Measures, on the real corvidpaint:
//
//   1. the bytes of the 60 thumbnails (/api/task_thumb/{id}) against the 60 full images
//      (/api/task_image/{id}); goal at most 3%;
//   2. the time a freshly started server takes to answer 60 concurrent thumbnail requests (one
//      connection each, all made first) against 60 concurrent full-image requests to another
//      freshly started server: once with no thumbnail file, so that every thumbnail is made
//      (goal at most 2x), and once restarted with the thumbnail file an earlier server filled
//      (goal at most 1.5x); alternating, median of trials.
//
// With --keep DIR the store and its thumbnail file are written to DIR (and reused when they
// are there) for the browser's part of this benchmark, web/bench/first_screen.ts.
//
//   build/bench/bench_thumbnails [--trials 7] [--images ../shared/bench-images] [--keep DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "store/task_store.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using corvid::bench::median;

constexpr int kImages = 60;

std::string image_id(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "01THUMBS%018d", i);
  return text;
}

void build_store(const fs::path& dir, const fs::path& images) {
  std::vector<std::string> ids;
  for (int i = 0; i < kImages; ++i)
    ids.push_back(image_id(i));
  corvid::bench::store_completed_results(dir, images, ids, "缩略图 ");
}

// 60 connections made first, then one request on each at the same moment; returns the seconds
// until the last answer has been read whole, and the bytes of all bodies.
struct Round {
  double seconds = 0;
  std::size_t bytes = 0;
  double peak_megabytes = 0;  // the server's VmHWM once it has answered
};

Round fetch_all(std::uint16_t port, std::string_view route) {
  std::vector<std::string> targets;
  for (int i = 0; i < kImages; ++i)
    targets.push_back(std::string(route) + image_id(i));
  const corvid::bench::FetchRound fetched = corvid::bench::fetch_concurrently(port, targets);
  return Round{fetched.seconds, fetched.bytes};
}

// A server that has just started on a copy of the store, so that none of its caches hold
// anything and the operating system's page cache is as warm for both.
Round fresh_round(const fs::path& store_dir, std::string_view route, bool thumbnail_file = false) {
  corvid::test::TempDir dir;
  fs::copy_file(store_dir / "corvid.db", dir / "corvid.db");
  if (thumbnail_file)
    fs::copy_file(store_dir / "corvid-thumbs.db", dir / "corvid-thumbs.db");
  auto server = corvid::test::start_server(dir.path(), {"-c", "0"});
  Round round = fetch_all(server.port, route);
  round.peak_megabytes =
      static_cast<double>(corvid::test::memory_figure(server.process.pid(), "VmHWM")) /
      (1024.0 * 1024.0);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 7;
  fs::path images = "../shared/bench-images";
  std::optional<fs::path> keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--trials")
      trials = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--images")
      images = argv[i + 1];
    else if (name == "--keep")
      keep = argv[i + 1];
  }
  corvid::test::TempDir temp;
  const fs::path store_dir = keep.value_or(temp.path());
  fs::create_directories(store_dir);
  if (!fs::exists(store_dir / "corvid.db"))
    build_store(store_dir, images);
  if (!fs::exists(store_dir / "corvid-thumbs.db")) {
    // A server that made every thumbnail once, as a gallery's first load does.
    auto server = corvid::test::start_server(store_dir, {"-c", "0"});
    fetch_all(server.port, "/api/task_thumb/");
  }

  // 1. Bytes, and a check that every answer is there.
  const Round thumbs = fresh_round(store_dir, "/api/task_thumb/");
  const Round full = fresh_round(store_dir, "/api/task_image/");
  const double byte_ratio = double(thumbs.bytes) / double(full.bytes);

  // 2. Time of a freshly started server, alternating.
  std::vector<double> made_times, kept_times, full_times, made_ratios, kept_ratios;
  for (int t = 0; t < trials; ++t) {
    const Round made = fresh_round(store_dir, "/api/task_thumb/");
    const Round kept = fresh_round(store_dir, "/api/task_thumb/", true);
    const Round whole = fresh_round(store_dir, "/api/task_image/");
    made_times.push_back(made.seconds);
    kept_times.push_back(kept.seconds);
    full_times.push_back(whole.seconds);
    made_ratios.push_back(made.seconds / whole.seconds);
    kept_ratios.push_back(kept.seconds / whole.seconds);
  }
  std::printf("thumbnails: %d completed 2K results (lossless WebP of sq2k.jpg and sq2k_b.jpg)\n",
              kImages);
  std::printf("| | bytes of 60 | per image | server's peak memory (VmHWM) |\n|---|---|---|---|\n");
  std::printf("| /api/task_image (full) | %.1f MB | %.0f KB | %.0f MiB |\n", full.bytes / 1e6,
              full.bytes / 1e3 / kImages, full.peak_megabytes);
  std::printf("| /api/task_thumb | %.2f MB | %.0f KB | %.0f MiB |\n", thumbs.bytes / 1e6,
              thumbs.bytes / 1e3 / kImages, thumbs.peak_megabytes);
  std::printf("byte ratio thumbnails / full = %.4f (%.2f%%; goal at most 3%%)\n", byte_ratio,
              100 * byte_ratio);
  const auto low = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  const auto high = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  };
  std::printf(
      "60 concurrent requests to a freshly started server, median of %d: full images %.0f ms\n",
      trials, 1e3 * median(full_times));
  std::printf(
      "  thumbnails made (no thumbnail file) %.0f ms, ratio %.2f (range %.2f-%.2f; goal at most "
      "2)\n",
      1e3 * median(made_times), median(made_ratios), low(made_ratios), high(made_ratios));
  std::printf(
      "  thumbnails after a restart (kept in the file) %.0f ms, ratio %.2f (range %.2f-%.2f; goal "
      "at most 1.5)\n",
      1e3 * median(kept_times), median(kept_ratios), low(kept_ratios), high(kept_ratios));
  return byte_ratio <= 0.03 && median(made_ratios) <= 2.0 && median(kept_ratios) <= 1.5 ? 0 : 1;
}
