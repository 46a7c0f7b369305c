// Conversion of result photographs to lossless WebP: which libwebp effort level to use, and how
// our in-process conversion compares with the command-line tools on the same files.
//
// A plain timing program rather than a Google Benchmark one: the second measurement depends on
// the level chosen by the first, and both print Markdown tables (see bench/README.md).
//
//   bench_conversion [--images DIR] [--levels FIRST-LAST] [--sweep-repeats N] [--repeats N]
//                    [--only NAME,...] [--skip-sweep]
//
// 1. Level sweep: for each photograph and each lossless preset level, the time of decoding the
//    JPEG and encoding lossless WebP in process (the fastest of --sweep-repeats runs) and the file
//    size. The rule: the fastest level (total time) whose file is at most 1% larger than the
//    smallest any level gives, for every photograph.
// 2. Comparison at `lossless_webp_level`: `convert_to_webp` (Base64 in, Base64 out) against
//    `djpeg -ppm` into a temporary file followed by `cwebp -lossless -exact -z <level>` of it, both
//    steps timed as processes; the fastest of --repeats runs, interleaved.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "image/image_conversion.hpp"
#include "image/image_decoder.hpp"
#include "image/webp_encoder.hpp"

// POSIX leaves the declaration of environ to the program. run_process passes it on, so the tools
// run with this program's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A fraction, compared with size / smallest - 1: 0.01 lets a level give 1,010,000 bytes where the
// best level gives 1,000,000.
constexpr double size_tolerance = 0.01;  // a level may give files at most 1% larger

struct Options {
  // Three parent_path() steps climb from the source file to the directory that holds the project:
  // /w/app/bench/conversion.cpp leads to /w/shared/bench-images. The path is the one the compiler
  // was given, so a build with relative paths needs a fitting working directory or --images.
  fs::path images =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "shared" / "bench-images";
  int first_level = 0;
  int last_level = 9;
  int sweep_repeats = 1;
  int repeats = 5;
  // Names without extension: load_photos adds ".jpg", and the same name labels the tables and the
  // tools' temporary files.
  std::vector<std::string> only = {"sq1k", "sq2k", "sq2k_b", "sq4k", "wide4k"};
  bool skip_sweep = false;
};

struct Photo {
  std::string name;
  fs::path path;
  Bytes jpeg;
  // Prepared once at loading, so that encoding the input is not part of any timed run.
  std::string base64;
  int width = 0;
  int height = 0;
};

// Wall time, and processor time (user + system) of this process or of the tools' processes: on a
// shared machine the processor time is the steadier figure.
struct Measurement {
  double seconds = 0;
  double cpu_seconds = 0;
  // Size of the WebP file itself, not of its Base64 text.
  std::size_t bytes = 0;
};

double process_cpu_seconds() {
  // This clock counts user and system time of all threads of this process but not of child
  // processes; those are measured through wait4 in run_process.
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// Being [[noreturn]], it lets callers use a value straight after checking it. std::exit does not
// unwind the stack, so destructors of local objects do not run.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bench_conversion: %s\n", message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps empty parts, so the result has at least one element and front() and back() are valid. For
// "0-9" the first find gives 1 and the part "0"; the second finds nothing, min turns npos into the
// size 3, and the part is "9"; start becomes 4 and the loop ends.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Takes the next argument and moves the loop's own i past it, so that the value is not read as
    // an option in turn. Call it just once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fail("missing value for " + argument);
      }
      return argv[++i];
    };
    if (argument == "--images") {
      options.images = value();
    } else if (argument == "--levels") {
      // A single number works too: "7" splits into one part, which is both front and back, and so
      // means level 7 alone.
      const auto range = split(value(), '-');
      options.first_level = std::stoi(range.front());
      options.last_level = std::stoi(range.back());
    } else if (argument == "--sweep-repeats") {
      options.sweep_repeats = std::max(1, std::stoi(value()));
    } else if (argument == "--repeats") {
      // At least one run is needed, because fastest() takes the minimum of a list that must not be
      // empty.
      options.repeats = std::max(1, std::stoi(value()));
    } else if (argument == "--only") {
      options.only = split(value(), ',');
    } else if (argument == "--skip-sweep") {
      options.skip_sweep = true;
    } else {
      fail("unknown argument " + argument);
    }
  }
  return options;
}

std::vector<Photo> load_photos(const Options& options) {
  std::vector<Photo> photos;
  for (const std::string& name : options.only) {
    Photo photo;
    photo.name = name;
    photo.path = options.images / (name + ".jpg");
    photo.jpeg = read_file(photo.path);
    photo.base64 = corvid::base64_encode(photo.jpeg);
    // Decoding here gives the dimensions for the comparison table and stops the program on an
    // unusable photograph before any time is spent on measuring.
    const auto image = corvid::decode_image(photo.jpeg);
    if (!image) {
      fail(name + ": " + image.error());
    }
    photo.width = image->width();
    photo.height = image->height();
    photos.push_back(std::move(photo));
  }
  return photos;
}

// What the conversion does apart from the Base64 steps, at any level.
Measurement decode_and_encode(const Photo& photo, int level) {
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  auto image = corvid::decode_image(photo.jpeg);
  if (!image) {
    fail(photo.name + ": " + image.error());
  }
  // The decoded image is moved into the encoder, as nothing here needs the pixels afterwards.
  const auto webp = corvid::encode_lossless_webp(std::move(*image), level);
  if (!webp) {
    fail(photo.name + ": " + webp.error());
  }
  // A braced list is evaluated left to right, so both clocks are read before the size is asked
  // for.
  return {seconds_since(start), process_cpu_seconds() - cpu_start, webp->bytes().size()};
}

// Leaves the resulting file in `webp`, for the byte comparison with the file the tools make.
Measurement our_conversion(const Photo& photo, Bytes& webp) {
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  const auto converted = corvid::convert_to_webp(photo.base64);
  // Both clocks are read before the error check and before the Base64 result is turned back into
  // bytes, so that this extra work is not charged to the conversion.
  const double cpu_seconds = process_cpu_seconds() - cpu_start;
  const double seconds = seconds_since(start);
  if (!converted) {
    fail(photo.name + ": " + converted.error());
  }
  webp = *corvid::base64_decode(*converted);
  return {seconds, cpu_seconds, webp.size()};
}

// Runs the program to its end; returns its processor time.
double run_process(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // The pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn. The cast is there because posix_spawnp takes pointers to non-const char.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  // The argument array has to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH and reports failure through its return value, not errno. With no
  // file actions or attributes given, the child inherits this program's standard streams.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    fail("cannot start " + arguments.front());
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps exactly this child and fills in its resource usage alone, so earlier runs do not
  // add up. A tool ended by a signal counts as failed, just like one with a nonzero exit status.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(arguments.front() + " failed");
  }
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// Times the two tools one after the other, including starting each process and passing the image
// through a file. `work` must exist already; the file is left in `webp`.
Measurement command_line_conversion(const Photo& photo, int level, const fs::path& work,
                                    Bytes& webp) {
  const fs::path ppm = work / (photo.name + ".ppm");
  const fs::path output = work / (photo.name + ".webp");
  const auto start = Clock::now();
  // djpeg reads the photograph from disk, whereas our_conversion starts from the Base64 text in
  // memory.
  double cpu_seconds =
      run_process({"djpeg", "-ppm", "-outfile", ppm.string(), photo.path.string()});
  cpu_seconds += run_process({"cwebp", "-quiet", "-lossless", "-exact", "-z", std::to_string(level),
                              ppm.string(), "-o", output.string()});
  // Taken before the output is read back and the files are removed, which are steps of the
  // benchmark and not of the conversion.
  const double seconds = seconds_since(start);
  webp = read_file(output);
  fs::remove(ppm);
  fs::remove(output);
  return {seconds, cpu_seconds, webp.size()};
}

// Other work on the machine only ever adds time, so the fastest run is the best estimate.
double fastest(const std::vector<double>& values) {
  // The list must not be empty: std::ranges::min has no result for an empty range.
  return std::ranges::min(values);
}

// Starts a Markdown table with one column per photograph between `first` and `last`; the caller
// prints the rows with the same number of cells.
void print_header(const std::vector<Photo>& photos, const char* first, const char* last) {
  std::printf("| %s |", first);
  for (const Photo& photo : photos) {
    std::printf(" %s |", photo.name.c_str());
  }
  std::printf(" %s |\n|---|", last);
  // The first column's "|---|" is already printed. Counting up to and including photos.size()
  // covers the photographs and the last column: five photographs give six right-aligned columns.
  for (std::size_t i = 0; i <= photos.size(); ++i) {
    std::printf("---:|");
  }
  std::printf("\n");
}

// Returns the level the rule picks.
int level_sweep(const std::vector<Photo>& photos, const Options& options) {
  // The range includes both ends: 0 to 9 is ten levels. From here on `l` is an index from 0, and
  // the level itself is first_level + l.
  const int levels = options.last_level - options.first_level + 1;
  // results[level][photo]
  std::vector<std::vector<Measurement>> results(levels, std::vector<Measurement>(photos.size()));
  for (int l = 0; l < levels; ++l) {
    for (std::size_t p = 0; p < photos.size(); ++p) {
      Measurement best;
      for (int r = 0; r < options.sweep_repeats; ++r) {
        const Measurement m = decode_and_encode(photos[p], options.first_level + l);
        // The whole measurement of the run with the least processor time is kept, so its wall time
        // comes from that same run. The test for r == 0 is needed because `best` starts at zero
        // seconds, which no run could beat.
        if (r == 0 || m.cpu_seconds < best.cpu_seconds) {
          best = m;
        }
      }
      results[l][p] = best;
      // Progress goes to stderr, so that stdout holds just the Markdown report and can be
      // redirected to a file.
      std::fprintf(stderr, "level %d %s: %.3f s (wall %.3f s), %zu bytes\n",
                   options.first_level + l, photos[p].name.c_str(), best.cpu_seconds, best.seconds,
                   best.bytes);
    }
  }
  // SIZE_MAX makes the first level's size replace the starting value. The minimum is per
  // photograph, so different levels may supply it for different photographs.
  std::vector<std::size_t> smallest(photos.size(), SIZE_MAX);
  for (const auto& row : results) {
    for (std::size_t p = 0; p < photos.size(); ++p) {
      smallest[p] = std::min(smallest[p], row[p].bytes);
    }
  }

  std::printf("### Decode + lossless encode, processor seconds (fastest of %d)\n\n",
              options.sweep_repeats);
  print_header(photos, "level", "total");
  // Summed while the time table is printed, and used again below to choose among the levels that
  // pass the size rule.
  std::vector<double> totals(levels);
  for (int l = 0; l < levels; ++l) {
    std::printf("| %d |", options.first_level + l);
    for (const Measurement& m : results[l]) {
      std::printf(" %.3f |", m.cpu_seconds);
      totals[l] += m.cpu_seconds;
    }
    std::printf(" %.3f |\n", totals[l]);
  }

  std::printf("\n### Output size, bytes (and excess over the smallest of any level)\n\n");
  print_header(photos, "level", "largest excess");
  // Holds an index into `totals`, not a level number.
  std::optional<int> chosen;
  for (int l = 0; l < levels; ++l) {
    std::printf("| %d |", options.first_level + l);
    double worst = 0;
    for (std::size_t p = 0; p < photos.size(); ++p) {
      // For 1,005,000 bytes against a smallest file of 1,000,000 this is 0.005, printed as +0.50%.
      // The level that gave the smallest file has 0.
      const double excess = static_cast<double>(results[l][p].bytes) / smallest[p] - 1;
      worst = std::max(worst, excess);
      std::printf(" %zu (+%.2f%%) |", results[l][p].bytes, excess * 100);
    }
    std::printf(" +%.2f%% |\n", worst * 100);
    // One photograph over the tolerance rules the level out, however small its other files are.
    // The strict comparison keeps the lower level when two totals are equal.
    if (worst <= size_tolerance && (!chosen || totals[l] < totals[*chosen])) {
      chosen = l;
    }
  }
  const int level = options.first_level + *chosen;  // the level with the smallest files qualifies
  // totals.back() belongs to the last level swept, so the printed time factor depends on --levels.
  std::printf(
      "\nFastest level within %.0f%% of the smallest file on every photograph: **%d** "
      "(%.3f s in total, %.2fx the time of level %d).\n\n",
      size_tolerance * 100, level, totals[*chosen], totals[*chosen] / totals.back(),
      options.last_level);
  return level;
}

void comparison(const std::vector<Photo>& photos, const Options& options) {
  // The process id keeps two benchmarks running at the same time from overwriting each other's
  // files.
  const fs::path work =
      fs::temp_directory_path() / ("bench_conversion_" + std::to_string(getpid()));
  fs::create_directories(work);
  // convert_to_webp is called without a level, so the tools are given this constant to match it,
  // whatever the sweep chose.
  const int level = corvid::lossless_webp_level;
  std::printf(
      "### `convert_to_webp` (level %d) against `djpeg -ppm` + `cwebp -lossless -exact -z %d`, "
      "fastest of %d\n\n",
      level, level, options.repeats);
  std::printf(
      "| photo | pixels | ours CPU s | tools CPU s | CPU ratio | ours wall s | tools wall s | "
      "wall ratio | ours bytes | cwebp bytes | size ratio | same file |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  // Sums of each photograph's fastest times. Their ratio is therefore governed by the photographs
  // that take longest, which is why the worst single ratio is tracked as well.
  Measurement ours_total;
  Measurement theirs_total;
  double worst_cpu_ratio = 0;
  double worst_wall_ratio = 0;
  for (const Photo& photo : photos) {
    std::vector<Measurement> ours_runs;
    std::vector<Measurement> theirs_runs;
    Bytes ours_file;
    Bytes theirs_file;
    // Alternating which goes first, so that neither gains from the other's warm-up.
    for (int r = 0; r < options.repeats; ++r) {
      // Round 0 runs ours and then the tools, round 1 the tools and then ours. An odd number of
      // repeats gives our conversion one more first turn.
      if (r % 2 == 1) {
        theirs_runs.push_back(command_line_conversion(photo, level, work, theirs_file));
      }
      ours_runs.push_back(our_conversion(photo, ours_file));
      if (r % 2 == 0) {
        theirs_runs.push_back(command_line_conversion(photo, level, work, theirs_file));
      }
    }
    // Takes the minimum of one field over all runs. Wall and processor time are minimised
    // separately, so the two may come from different runs, unlike in level_sweep.
    auto fastest_of = [](const std::vector<Measurement>& runs, double Measurement::*field) {
      std::vector<double> values;
      for (const Measurement& run : runs) {
        values.push_back(run.*field);
      }
      return fastest(values);
    };
    const Measurement ours{fastest_of(ours_runs, &Measurement::seconds),
                           fastest_of(ours_runs, &Measurement::cpu_seconds), ours_file.size()};
    const Measurement theirs{fastest_of(theirs_runs, &Measurement::seconds),
                             fastest_of(theirs_runs, &Measurement::cpu_seconds),
                             theirs_file.size()};
    ours_total.seconds += ours.seconds;
    ours_total.cpu_seconds += ours.cpu_seconds;
    theirs_total.seconds += theirs.seconds;
    theirs_total.cpu_seconds += theirs.cpu_seconds;
    // Above 1 means that our conversion is slower: 1.05 s against 1.00 s gives 1.05.
    worst_cpu_ratio = std::max(worst_cpu_ratio, ours.cpu_seconds / theirs.cpu_seconds);
    worst_wall_ratio = std::max(worst_wall_ratio, ours.seconds / theirs.seconds);
    // The last column compares the two files byte for byte, as left by the last run of each side.
    std::printf(
        "| %s | %d×%d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %zu | %zu | %.4f | %s |\n",
        photo.name.c_str(), photo.width, photo.height, ours.cpu_seconds, theirs.cpu_seconds,
        ours.cpu_seconds / theirs.cpu_seconds, ours.seconds, theirs.seconds,
        ours.seconds / theirs.seconds, ours.bytes, theirs.bytes,
        static_cast<double>(ours.bytes) / theirs.bytes, ours_file == theirs_file ? "yes" : "no");
    std::fprintf(stderr, "compared %s\n", photo.name.c_str());
  }
  std::printf("| total | | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | | | | |\n\n",
              ours_total.cpu_seconds, theirs_total.cpu_seconds,
              ours_total.cpu_seconds / theirs_total.cpu_seconds, ours_total.seconds,
              theirs_total.seconds, ours_total.seconds / theirs_total.seconds);
  std::printf(
      "Largest time ratio per photograph: %.3f processor, %.3f wall (target at most 1.1).\n",
      worst_cpu_ratio, worst_wall_ratio);
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::vector<Photo> photos = load_photos(options);
  // The version is packed as major, minor and revision, the lower two in 8 bits each: 0x010302
  // reads as 1.3.2.
  const int version = WebPGetEncoderVersion();
  std::printf("libwebp %d.%d.%d, one thread, photographs from %s\n\n", version >> 16,
              (version >> 8) & 0xFF, version & 0xFF, options.images.string().c_str());
  if (!options.skip_sweep) {
    const int chosen = level_sweep(photos, options);
    // The sweep's choice leads to nothing more than this note; comparison() reads the constant
    // itself.
    if (chosen != corvid::lossless_webp_level) {
      std::printf("Note: the code uses level %d, not the level chosen here.\n\n",
                  corvid::lossless_webp_level);
    }
  }
  comparison(photos, options);
}
