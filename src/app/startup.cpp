#include "app/startup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/banner.hpp"
#include "app/descriptor_limit.hpp"
#include "app/store_lock.hpp"
#include "config/command_line.hpp"
#include "config/config_file.hpp"
#include "config/config_writer.hpp"
#include "core/console.hpp"
#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "engine/scheduler.hpp"
#include "store/task_store.hpp"
#include "web/http_server.hpp"

namespace corvid {

namespace {

constexpr const char* kDatabaseFile = "corvid.db";
constexpr const char* kDatabaseLockFile = "corvid.db.lock";
constexpr const char* kThumbnailFile = "corvid-thumbs.db";

// Runs the io_context on this thread until the process ends. An exception escaping a
// handler ends serving for the whole process, with a failing status so that a supervisor
// sees it.
void serve(boost::asio::io_context& io) {
  try {
    io.run();
  } catch (const std::exception& error) {
    console::print_error_line("服务异常退出: ", error.what());
    std::_Exit(kServingFailedStatus);
  }
}

// Characters of a UTF-8 text (it is valid: the file reader passes over anything else).
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void serve_forever(boost::asio::io_context& io) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> workers;
  try {
    for (unsigned i = 1; i < threads; ++i)
      workers.emplace_back([&io] { serve(io); });
  } catch (const std::system_error&) {
    // Fewer threads than cores still serve; nothing is lost but parallelism.
  }
  serve(io);
  // io.run() only returns once nothing is left to do, which the caller's work guard prevents.
  console::print_error_line("服务异常退出: 事件循环意外结束");
  std::_Exit(kServingFailedStatus);
}

namespace {

int start(std::span<const std::string> arguments, std::string_view page) {
  const PartialConfig file = read_config_file();
  auto outcome = parse_command_line(arguments, file);
  if (const auto* help = std::get_if<HelpOutcome>(&outcome)) {
    console::print(help->usage + "\n");
    return 0;
  }
  if (const auto* error = std::get_if<ErrorOutcome>(&outcome)) {
    console::print_error_line(error->message);
    return 1;
  }
  // Starting without the password the owner set would open the server to everyone.
  if (file.access_password_unreadable) {
    console::print_error_line("配置.env 中的 ACCESS_PASSWORD 无法读取");
    return 1;
  }
  const RuntimeConfig config = std::get<RunOutcome>(outcome).config;
  if (!config.access_password.empty() && character_count(config.access_password) < 12)
    console::print_error_line("访问密码过短：请使用至少 12 个字符");
  raise_descriptor_limit();

  std::optional<boost::asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& error) {
    console::print_error_line("Failed building the Runtime: ", error.what());
    return 1;
  }

  // Held until the process exits: start() never returns once serving.
  auto store_lock = StoreLock::acquire(kDatabaseLockFile);
  if (!store_lock) {
    if (store_lock.error().held_elsewhere) {
      std::error_code ignored;
      const auto path = std::filesystem::absolute(kDatabaseFile, ignored);
      console::print_error_line("数据库正被另一个 Corvidpaintdesk 使用: ", path.string());
    } else {
      console::print_error_line("数据库初始化失败: ", store_lock.error().description);
    }
    return 1;
  }
  auto store = TaskStore::open(kDatabaseFile);
  if (!store) {
    console::print_error_line("数据库初始化失败: ", store.error());
    return 1;
  }
  // SQLite quietly opens a file it cannot write (a read-only mount, a read-only file) for
  // reading only; every later change would then be lost without a word.
  if (sqlite3_db_readonly(store->handle(), "main") == 1) {
    console::print_error_line("数据库初始化失败: ", sqlite3_errstr(SQLITE_READONLY));
    return 1;
  }
  auto tasks = store->load_all_tasks();
  if (!tasks) {
    console::print_error_line("加载任务失败: ", tasks.error());
    return 1;
  }
  console::print(banner_text(tasks->size()));

  auto state =
      std::make_shared<AppState>(io->get_executor(), std::move(*store), std::move(*tasks), config);
  // Interrupted runs of an earlier process are failed, queued tasks go back to the queue.
  state->resume_leftover_tasks();
  // Thumbnails of tasks deleted while the file was away (or by another program) are dropped.
  state->thumbnail_file = std::make_shared<ThumbnailFile>(kThumbnailFile);
  {
    const std::vector<std::string> order = state->registry.creation_order();
    state->thumbnail_file->keep_only(std::unordered_set<std::string>(order.begin(), order.end()));
  }
  // One pool for the CPU-heavy image work: converting results and making thumbnails.
  auto conversions = std::make_shared<ConversionPool>();
  start_scheduler(*io, state, conversions);

  auto server = HttpServer::bind(*io, config.port, state, page, conversions);
  if (!server) {
    console::print_error_line("端口 ", std::to_string(config.port), " 绑定失败: ", server.error());
    return 1;
  }
  // Only once the port is ours: a second start in the same directory, refused its port (the
  // usual case), then never removes the temporary file of a running instance's rewrite.
  static_cast<void>(remove_leftover_config_temporaries());
  console::print(access_line((*server)->local_port(), !config.access_password.empty()));
  (*server)->run();
  // Reference lists of the tasks loaded above are counted once, newest first, while the
  // server already serves; a list a page needs sooner is counted by that list. The thread
  // ends when every list is counted; the process never returns from serving.
  std::jthread count_references([state] { state->registry.count_all_references(); });

  auto keep_running = boost::asio::make_work_guard(*io);
  serve_forever(*io);
}

}  // namespace

int run_program(int argc, char** argv, std::string_view page) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return start(arguments, page);
}

}  // namespace corvid
