// Requests for images that do not exist, with wrk (keep-alive) at 50 and 200 connections:
// the real executable's answer to /api/task_image/{id} and /api/task_thumb/{id} for an id it
// does not hold, against its own 404 for an unknown path and against nginx's 404 for a file
// that is not there. The server holds 2,000 tasks; nginx runs as many workers as the server
// has cores; both are pinned to the same cores and wrk to others. Each measure alternates
// with the others, medians of the rounds.
//
//   build/bench/bench_missing_images [--rounds 5] [--seconds 3] [--server-cpus 0-3]
//                                    [--client-cpus 4-7] [--tasks 2000]
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "store/task_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvid::test;
using corvid::bench::median;

namespace {

using corvid::bench::free_port;
using corvid::bench::wait_listening;

// At 26 characters this is as long as the ids that main inserts, but it starts differently, so no
// seeded task can match it.
constexpr std::string_view kMissingId = "01MISSINGMISSINGMISSING000";

// How many processors a taskset list such as "0-3,8" names.
int cpu_count(const std::string& list) {
  int count = 0;
  std::size_t start = 0;
  while (start < list.size()) {
    // Without a further comma, find gives npos and the minimum turns it into the list's length.
    // The last part then runs to the end, and start moves past it, which ends the loop.
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string part = list.substr(start, end - start);
    const std::size_t dash = part.find('-');
    // std::stoi stops at the dash, so it reads the lower bound from the whole part. "0-3,8" adds 3
    // - 0 + 1 = 4, then 1 for the lone "8", giving 5.
    count += dash == std::string::npos ? 1 : std::stoi(part.substr(dash + 1)) - std::stoi(part) + 1;
    start = end + 1;
  }
  // An empty list still counts as one processor, so neither wrk's thread count nor nginx's worker
  // count becomes zero.
  return std::max(1, count);
}

// wrk's requests per second, checking that every answer was the expected 404.
double wrk_rate(const std::string& client_cpus, int connections, int seconds, std::uint16_t port,
                const std::string& path) {
  TempDir dir;
  // wrk refuses to run with fewer connections than threads, hence the minimum. With 50 connections
  // on "4-7" it gets 4 threads.
  const int threads = std::min(connections, cpu_count(client_cpus));
  // The first -c is taskset's processor list; the second, after the wrk path, is wrk's connection
  // count.
  auto wrk = ChildProcess::start(
      {.working_dir = dir.path(),
       .args = {"-c", client_cpus, "/usr/bin/wrk", "-t", std::to_string(threads), "-c",
                std::to_string(connections), "-d", std::to_string(seconds) + "s",
                "http://127.0.0.1:" + std::to_string(port) + path},
       .executable = "/usr/bin/taskset"});
  // The limit is the measuring time plus 30 seconds for wrk to start and finish.
  if (wrk.wait_exit(std::chrono::seconds(seconds + 30)) != 0)
    throw std::runtime_error("wrk failed: " + wrk.output(Stream::err));
  const std::string out = wrk.output(Stream::out);
  std::smatch rate;
  if (!std::regex_search(out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    throw std::runtime_error("no rate in wrk's output: " + out);
  // wrk counts every answer that is not 2xx or 3xx; all of them must be (404s).
  std::smatch requests, non_2xx;
  // wrk leaves out the "Non-2xx" line when there is nothing to count, so its absence is an error
  // too. Both counts are compared as text: "1200 requests in" needs "Non-2xx or 3xx responses:
  // 1200".
  if (std::regex_search(out, requests, std::regex(R"((\d+) requests in)")) &&
      (!std::regex_search(out, non_2xx, std::regex(R"(Non-2xx or 3xx responses: (\d+))")) ||
       non_2xx[1] != requests[1])) {
    throw std::runtime_error("answers other than 404 from " + path + ": " + out);
  }
  return std::stod(rate[1]);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, seconds = 3, tasks = 2000;
  std::string server_cpus = "0-3", client_cpus = "4-7";
  // Options come as name and value pairs. A last name without a value is ignored, and an unknown
  // name is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--seconds")
      seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--tasks")
      tasks = std::max(0, std::atoi(argv[i + 1]));
    else if (name == "--server-cpus")
      server_cpus = argv[i + 1];
    else if (name == "--client-cpus")
      client_cpus = argv[i + 1];
  }
  TempDir dir;
  {
    // The store lives only in this block, so it is closed before the server, started in the same
    // directory, opens corvid.db.
    auto store = corvid::TaskStore::open(dir / "corvid.db");
    if (!store)
      throw std::runtime_error(store.error());
    for (int i = 0; i < tasks; ++i) {
      corvid::Task task;
      char id[32];
      // The 9 characters of the prefix and 17 zero-padded digits make 26, which fits the buffer
      // with its terminator and keeps ids unique per i.
      std::snprintf(id, sizeof id, "01PRESENT%017d", i);
      task.id = id;
      task.prompt = "p";
      task.resolution = "1k";
      if (!store->insert_task_row(task))
        throw std::runtime_error("insert failed");
    }
  }
  const std::string prefix = dir.path().string();
  fs::create_directories(dir / "empty");
  // When started as root, nginx runs its workers as another user. They must be able to pass
  // through this directory to reach the root below it, or they would answer 403 instead of 404.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "empty",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // nginx's port has to be known before its configuration is written, whereas the server is
  // started with port 0 and reports the one it got.
  const std::uint16_t nginx_port = free_port();
  // "daemon off" keeps nginx in the process started here, so its pid is the one to signal at the
  // end. The temp paths keep its working files inside this directory, and the log settings avoid a
  // write for each 404.
  write_file(dir / "nginx.conf",
             "worker_processes " + std::to_string(cpu_count(server_cpus)) + ";\npid " + prefix +
                 "/nginx.pid;\nerror_log " + prefix +
                 "/nginx-error.log crit;\ndaemon off;\nevents { worker_connections 1024; }\n"
                 "http {\n  access_log off;\n  log_not_found off;\n  client_body_temp_path " +
                 prefix + "/t1;\n  proxy_temp_path " + prefix + "/t2;\n  fastcgi_temp_path " +
                 prefix + "/t3;\n  uwsgi_temp_path " + prefix + "/t4;\n  scgi_temp_path " + prefix +
                 "/t5;\n  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) +
                 ";\n    root " + prefix + "/empty;\n  }\n}\n");
  auto nginx = ChildProcess::start(
      {.working_dir = dir.path(),
       .args = {"-c", server_cpus, "/usr/sbin/nginx", "-p", prefix, "-c", prefix + "/nginx.conf"},
       .executable = "/usr/bin/taskset"});
  wait_listening(nginx_port);
  auto server = ChildProcess::start({.working_dir = dir.path(),
                                     .args = {"-c", server_cpus, CORVID_EXE, "-port", "0"},
                                     .executable = "/usr/bin/taskset"});
  const auto port = server.wait_for_port();
  if (!port)
    throw std::runtime_error("corvidpaint did not start: " + server.output(Stream::err));

  struct Target {
    std::string name;
    std::uint16_t port;
    std::string path;
  };
  const std::string missing(kMissingId);
  // The order matters: the first and the fourth entry are picked by index below as the divisors of
  // the two ratio columns.
  const std::vector<Target> targets = {
      {"corvidpaint unknown path", *port, "/nowhere/" + missing},
      {"corvidpaint /api/task_image/{missing}", *port, "/api/task_image/" + missing},
      {"corvidpaint /api/task_thumb/{missing}", *port, "/api/task_thumb/" + missing},
      {"nginx missing file", nginx_port, "/api/task_image/" + missing},
  };
  std::printf("# Missing images, wrk keep-alive, %ds per measure, median of %d rounds\n\n", seconds,
              rounds);
  std::printf("server and nginx on cpus %s, wrk on cpus %s, %d tasks in the store\n\n",
              server_cpus.c_str(), client_cpus.c_str(), tasks);
  std::printf("| connections | answer | requests/s | / corvidpaint unknown path | / nginx |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const int connections : {50, 200}) {
    std::map<std::string, std::vector<double>> rates;
    // The defaults take 2 connection counts x 5 rounds x 4 targets x 3 s, about 120 s of load.
    for (int round = 0; round < rounds; ++round) {
      for (const Target& target : targets) {
        rates[target.name].push_back(
            wrk_rate(client_cpus, connections, seconds, target.port, target.path));
      }
    }
    const double own = median(rates[targets[0].name]);
    const double reference = median(rates[targets[3].name]);
    for (const Target& target : targets) {
      const double rate = median(rates[target.name]);
      // The ratios are throughputs, so above 1 means faster than the reference: 50,000 against
      // 40,000 prints 1.25. Each reference shows 1.00 in its own column.
      std::printf("| %d | %s | %.0f | %.2f | %.2f |\n", connections, target.name.c_str(), rate,
                  rate / own, rate / reference);
    }
  }
  ::kill(nginx.pid(), SIGQUIT);
  (void)nginx.wait_exit(std::chrono::seconds(10));
  // The ratios are only printed and do not affect the exit code.
  return 0;
}
