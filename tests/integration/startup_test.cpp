// Start-up of the real executable in a fresh working directory: banner, access line, the
// messages and exit statuses of every way a start can fail, and that a failed start leaves
// corvid.db and 配置.env exactly as they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/banner.hpp"
#include "config/command_line.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::Stream;

// A direct SQLite connection to a test's corvid.db.
class Database {
 public:
  explicit Database(const fs::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
    sqlite3_busy_timeout(raw, 5000);
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_.get()));
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    std::vector<std::string> values;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(raw, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    return values;
  }

  // Inserts `count` tasks in one transaction (12345 rows take a few milliseconds).
  void insert_tasks(int count, const std::string& status = "completed", int progress = 100) {
    exec("BEGIN");
    const int first_id = std::stoi(column("SELECT count(*) FROM tasks").at(0));
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(),
                       "INSERT INTO tasks (id, mode, prompt, resolution, status, progress) "
                       "VALUES (?1, 'txt2img', 'a heron', '1k', ?2, ?3)",
                       -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    for (int i = 0; i < count; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "01TESTTASK%016d", first_id + i);
      sqlite3_bind_text(raw, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(raw, 2, status.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(raw, 3, progress);
      if (sqlite3_step(raw) != SQLITE_DONE)
        throw std::runtime_error("insert failed");
      sqlite3_reset(raw);
    }
    exec("COMMIT");
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// A listening socket on 0.0.0.0 with a port the system picked, as another program would hold.
class PortHolder {
 public:
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Whether the kernel lists a listening IPv4 socket on the wildcard address with this port.
bool listens_on_all_interfaces(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A")
      return true;
  }
  return false;
}

struct Ended {
  int status = -1;
  std::string out;
  std::string err;
};

class Startup : public testing::Test {
 protected:
  test::TempDir dir;

  fs::path db_file() const { return dir / "corvid.db"; }

  ChildProcess start(std::vector<std::string> args, fs::path working_dir = {}) {
    return ChildProcess::start(
        {.working_dir = working_dir.empty() ? dir.path() : working_dir, .args = std::move(args)});
  }

  // Runs a start that is expected to end by itself.
  Ended run_to_end(std::vector<std::string> args, fs::path working_dir = {}) {
    auto process = start(std::move(args), std::move(working_dir));
    const auto status = process.wait_exit(60s);
    if (!status) {
      ADD_FAILURE() << "still running; stdout: " << process.output(Stream::out);
      return {};
    }
    return {*status, process.output(Stream::out), process.output(Stream::err)};
  }

  // A first start creates the store; killed once it serves.
  void create_store() {
    auto server = test::start_server(dir.path());
    server.process.kill();
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(Startup, EmptyDirectoryCreatesTheStoreAndPrintsBannerAndAccessLine) {
  auto process = start({"-port", "0"});
  const auto port = process.wait_for_port();
  ASSERT_TRUE(port) << process.output(Stream::err);
  EXPECT_EQ(process.next_line(Stream::out), "");  // the access line ends with an empty line
  EXPECT_NE(*port, 0);

  EXPECT_EQ(process.output(Stream::out),
            "┌─────────────────────────────────────┐\n"
            "│       Corvidpaintdesk  v0.1.0       │\n"
            "├─────────────────────────────────────┤\n"
            "│  历史任务:    0 条                  │\n"
            "└─────────────────────────────────────┘\n"
            "\n"
            "  访问地址: http://localhost:" +
                std::to_string(*port) + "\n\n");
  EXPECT_EQ(process.output(Stream::err), "");
  EXPECT_TRUE(accepts_connections(*port));
  EXPECT_TRUE(listens_on_all_interfaces(*port));

  Database db(db_file());
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"saved_prompts", "tasks"}));
  EXPECT_TRUE(process.running());
}

TEST_F(Startup, BannerCountsTheStoredTasks) {
  create_store();
  struct Case {
    int added;  // to those already stored
    const char* line;
  };
  const Case cases[] = {
      {7, "│  历史任务:    7 条                  │"},
      {12345 - 7, "│  历史任务: 12345 条                  │"},
  };
  for (const auto& c : cases) {
    Database(db_file()).insert_tasks(c.added);
    auto server = test::start_server(dir.path());
    const std::string out = server.process.output(Stream::out);
    EXPECT_NE(out.find(std::string("\n") + c.line + "\n"), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with(banner_text(0).substr(0, banner_text(0).find("│  历史"))));
  }
}

TEST_F(Startup, ThePortComesFromTheConfigurationFileUnlessTheCommandLineGivesOne) {
  // PORT=0 in the file makes the system pick a port; -port overrides the file.
  test::write_file(dir / "配置.env", "# settings\nPORT=0\nAPI_KEY=k\n");
  auto from_file = start({});
  ASSERT_TRUE(from_file.wait_for_port()) << from_file.output(Stream::err);
  from_file.kill();  // the store is one server's at a time

  PortHolder taken;
  test::write_file(dir / "配置.env", "PORT=" + std::to_string(taken.port()) + "\n");
  auto from_command_line = start({"-port", "0"});
  EXPECT_TRUE(from_command_line.wait_for_port()) << from_command_line.output(Stream::err);
}

TEST_F(Startup, GarbageConfigurationFileIsPassedOverAndLeftAlone) {
  const std::string contents[] = {
      std::string("\x00\xFF\xFE garbage \x01\n=\n==\nPORT=\xC0\n", 24),  // not UTF-8 at all
      "PORT=abc\nMAX_CONCURRENT=-5\n   # c\nexport API_KEY=x\n\xEF\xBB\xBFPORT=1\n=\n",
  };
  for (const auto& content : contents) {
    test::write_file(dir / "配置.env", content);
    auto server = test::start_server(dir.path());
    EXPECT_EQ(server.process.output(Stream::err), "");
    server.process.kill();
    EXPECT_EQ(test::read_file(dir / "配置.env"), content);
  }
}

TEST_F(Startup, HelpPrintsOnlyTheUsageText) {
  for (const auto& args : {std::vector<std::string>{"-h"}, {"-key", "k", "-h", "-port", "x"}}) {
    const Ended ended = run_to_end(args);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, usage_text(CORVID_EXE) + "\n");
    EXPECT_EQ(ended.err, "");
    EXPECT_TRUE(entries().empty()) << "no database file may be created";
  }
}

TEST_F(Startup, CommandLineErrorsGoToStandardErrorWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = usage_text(CORVID_EXE);
  const Case cases[] = {
      {{"-port"}, "参数 -port 缺少值\n"},
      {{"-port", " "}, "参数 -port 缺少值\n"},
      {{"-port", "65536"}, "参数 -port 必须为数字\n"},
      {{"-port", "x", "-h"}, "参数 -port 必须为数字\n"},
      {{"-c", "three"}, "参数 -c 必须为数字\n"},
      {{"-key"}, "参数 -key 缺少值\n"},
      {{"-url", ""}, "参数 -url 缺少值\n"},
      {{"--help"}, "未知参数: --help\n\n" + usage + "\n"},
      {{"-key", "k", "serve"}, "未知参数: serve\n\n" + usage + "\n"},
      {{"-key", "\xFF\xFE"}, "参数 2 不是有效的 UTF-8 文本\n"},
      {{"-h", "\xED\xA0\x80"}, "参数 2 不是有效的 UTF-8 文本\n"},
  };
  for (const auto& c : cases) {
    const Ended ended = run_to_end(c.args);
    EXPECT_EQ(ended.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(ended.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(ended.out, "") << testing::PrintToString(c.args);
    EXPECT_TRUE(entries().empty()) << "no database file may be created";
  }
}

TEST_F(Startup, PortInUsePrintsTheBannerThenTheBindFailure) {
  PortHolder taken;
  const Ended ended = run_to_end({"-port", std::to_string(taken.port())});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, banner_text(0));
  EXPECT_EQ(ended.err,
            "端口 " + std::to_string(taken.port()) + " 绑定失败: Address already in use\n");
  // The store was opened and its tables created before the bind.
  Database db(db_file());
  EXPECT_EQ(db.column("SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"2"});
}

// A start that fails before the banner leaves corvid.db (when there is one) and 配置.env
// byte for byte as they were.
class FailedStart : public Startup {
 protected:
  const std::string settings = "API_KEY=keep-me\nAPI_URL=http://127.0.0.1:1\n";

  struct Files {
    std::optional<std::string> db;
    std::optional<std::string> settings;
    bool operator==(const Files&) const = default;
  };
  // Never while a test connection holds a lock on corvid.db: closing any other descriptor
  // of the file drops the process's POSIX locks on it.
  Files files() const { return {test::read_file(db_file()), test::read_file(dir / "配置.env")}; }

  static void expect_failed_before_banner(const Ended& ended, const std::string& prefix) {
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "") << "nothing, not even the banner, before the failure";
    EXPECT_TRUE(ended.err.starts_with(prefix)) << ended.err;
    EXPECT_GT(ended.err.size(), prefix.size()) << "the cause follows";
    EXPECT_TRUE(ended.err.ends_with("\n"));
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  }
};

TEST_F(FailedStart, DatabaseFileThatIsNotADatabase) {
  std::string garbage;
  for (int i = 0; i < 300; ++i)
    garbage += "this is not an SQLite database, line " + std::to_string(i) + "\n";
  test::write_file(db_file(), garbage);
  test::write_file(dir / "配置.env", settings);
  const Files before = files();
  expect_failed_before_banner(run_to_end({"-port", "0"}), "数据库初始化失败: ");
  EXPECT_EQ(files(), before);
}

TEST_F(FailedStart, DatabaseLockedByAnotherProcess) {
  create_store();
  Database(db_file()).insert_tasks(3);
  test::write_file(dir / "配置.env", settings);
  const Files before = files();
  {
    Database holder(db_file());
    holder.exec("BEGIN EXCLUSIVE");  // held for the whole start, which waits 5 s, then gives up
    expect_failed_before_banner(run_to_end({"-port", "0"}), "数据库初始化失败: ");
    holder.exec("ROLLBACK");
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(Database(db_file()).column("SELECT count(*) FROM tasks"),
            std::vector<std::string>{"3"});
}

// A second server in the same folder (another port) stops before it reads or changes the store
// the first one is using, and starts once the first has ended.
TEST_F(FailedStart, SecondStartOnAStoreInUse) {
  auto first = test::start_server(dir.path(), {"-c", "0"});
  Database(db_file()).insert_tasks(2, "queued", 0);
  test::write_file(dir / "配置.env", settings);
  const Files before = files();
  const Ended second = run_to_end({"-port", "0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "数据库正被另一个 Corvidpaintdesk 使用: " + fs::absolute(db_file()).string() + "\n");
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(first.process.running());
  EXPECT_EQ(Database(db_file()).column("SELECT DISTINCT status FROM tasks"),
            std::vector<std::string>{"queued"});

  first.process.kill();
  auto next = test::start_server(dir.path(), {"-c", "0"});
  EXPECT_NE(next.process.output(Stream::out).find("历史任务:    2 条"), std::string::npos);
}

TEST_F(FailedStart, DatabasePathIsADirectory) {
  fs::create_directory(db_file());
  test::write_file(dir / "配置.env", settings);
  expect_failed_before_banner(run_to_end({"-port", "0"}), "数据库初始化失败: ");
  EXPECT_TRUE(fs::is_directory(db_file()));
  EXPECT_EQ(test::read_file(dir / "配置.env"), settings);
}

TEST_F(FailedStart, WorkingDirectoryWhereNothingCanBeCreated) {
  // Tests run as root, which ignores permission bits; /proc refuses new files to everyone.
  test::write_file(dir / "配置.env", settings);
  expect_failed_before_banner(run_to_end({"-port", "0"}, "/proc"), "数据库初始化失败: ");
}

TEST_F(FailedStart, StoredTasksThatCannotBeLoaded) {
  // A tasks table from some other program: it has no prompt column, so loading fails.
  {
    sqlite3* raw = nullptr;
    sqlite3_open(db_file().c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE tasks (id TEXT PRIMARY KEY, mode TEXT, status TEXT);"
                 "INSERT INTO tasks VALUES ('a', 'txt2img', 'completed');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  test::write_file(dir / "配置.env", settings);
  expect_failed_before_banner(run_to_end({"-port", "0"}), "加载任务失败: ");
  EXPECT_EQ(Database(db_file()).column("SELECT id FROM tasks"), std::vector<std::string>{"a"});
  EXPECT_EQ(test::read_file(dir / "配置.env"), settings);
}

// A read-only file system is the real "directory that is not writable" for root. The mount
// is made in a private mount namespace of the child alone (unshare), so it vanishes with the
// child; where the test may not mount, it is skipped.
TEST_F(FailedStart, ReadOnlyFileSystemWithAnExistingStore) {
  create_store();
  Database(db_file()).insert_tasks(2);
  test::write_file(dir / "配置.env", settings);
  const Files before = files();
  const std::string d = dir.path().string();
  auto probe = ChildProcess::start({.working_dir = d,
                                    .args = {"--mount", "--propagation", "private", "sh", "-c",
                                             "mount --bind -o ro \"$PWD\" \"$PWD\""},
                                    .executable = "/usr/bin/unshare"});
  if (probe.wait_exit() != 0)
    GTEST_SKIP() << "cannot mount here: " << probe.output(Stream::err);

  auto process = ChildProcess::start(
      {.working_dir = d,
       .args = {"--mount", "--propagation", "private", "sh", "-c",
                "mount --bind -o ro \"$PWD\" \"$PWD\" && cd \"$PWD\" && exec \"$0\" -port 0",
                CORVID_EXE},
       .executable = "/usr/bin/unshare"});
  const auto status = process.wait_exit(60s);
  ASSERT_TRUE(status);
  expect_failed_before_banner({*status, process.output(Stream::out), process.output(Stream::err)},
                              "数据库初始化失败: ");
  EXPECT_EQ(files(), before);
}

TEST_F(Startup, InterruptedRunsOfAnEarlierProcessComeBackFailed) {
  create_store();
  {
    Database db(db_file());
    db.insert_tasks(1, "processing", 40);
    db.insert_tasks(1, "completed", 100);
  }
  auto server = test::start_server(dir.path());
  EXPECT_NE(server.process.output(Stream::out).find("历史任务:    2 条"), std::string::npos);
  Database db(db_file());
  EXPECT_EQ(db.column("SELECT status || '|' || progress || '|' || coalesce(error, 'NULL') "
                      "FROM tasks ORDER BY id"),
            (std::vector<std::string>{"failed|40|服务重启，任务已中断", "completed|100|NULL"}));
}

TEST_F(Startup, LeftoverTemporaryConfigurationFilesAreRemovedAtStart) {
  // What a kill during a rewrite leaves: a copy of the file under mkstemp's name.
  test::write_file(dir / ".配置.env.Qx7Lm2", "API_KEY=sk-leftover-secret\n");
  test::write_file(dir / ".配置.env.notmine", "kept\n");
  test::write_file(dir / "配置.env", "API_KEY=sk-live\n");
  auto server = test::start_server(dir.path());
  auto names = entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".配置.env.notmine", "corvid.db", "corvid.db.lock",
                                             "配置.env"}));
  EXPECT_EQ(test::read_file(dir / "配置.env"), "API_KEY=sk-live\n");
}

}  // namespace
}  // namespace corvid
