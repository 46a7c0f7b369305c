// The registry's statistics against the store's counting statements, on the same rows and at
// the same moment. SQLite's 'now' comes from its file-system layer, so a layer that forwards
// everything to the default one but reports a chosen time lets both count at exactly the
// moments that matter: a midnight, the millisecond before it, a week's bound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/task_registry.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace corvid::test {
namespace {

// Milliseconds since 1970 that SQLite's 'now' reports while a FixedClockVfs is the default.
std::int64_t g_fixed_unix_ms = 0;

// SQLite's times are Julian day numbers in milliseconds.
constexpr std::int64_t kJulianUnixEpochMs = 210'866'760'000'000;

int fixed_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
  *now = kJulianUnixEpochMs + g_fixed_unix_ms;
  return SQLITE_OK;
}

int fixed_current_time(sqlite3_vfs*, double* now) {
  *now = static_cast<double>(kJulianUnixEpochMs + g_fixed_unix_ms) / 86'400'000.0;
  return SQLITE_OK;
}

// The default file-system layer with a chosen clock, made the default for its lifetime.
class FixedClockVfs {
 public:
  FixedClockVfs() : original_(sqlite3_vfs_find(nullptr)), vfs_(*original_) {
    vfs_.zName = "corvid_fixed_clock";
    vfs_.pNext = nullptr;
    vfs_.xCurrentTime = fixed_current_time;
    if (vfs_.iVersion >= 2)
      vfs_.xCurrentTimeInt64 = fixed_current_time_int64;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FixedClockVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(original_, 1);
  }
  FixedClockVfs(const FixedClockVfs&) = delete;
  FixedClockVfs& operator=(const FixedClockVfs&) = delete;

 private:
  sqlite3_vfs* original_;
  sqlite3_vfs vfs_;
};

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kWeek = 7 * kDay;
// 2026-12-21 00:00:00 UTC, a Monday.
constexpr std::int64_t kMidnight = 1'797'811'200;

std::chrono::system_clock::time_point at_unix_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

class RegistryStatsTest : public StoreTest {
 protected:
  void SetUp() override { g_fixed_unix_ms = kMidnight * 1000 + 12 * 3'600'000; }

  FixedClockVfs clock_;

  // A row as another program (or an earlier run) left it, created_at given as SQL.
  void insert_row(RawDb& db, const std::string& id, const std::string& status,
                  const std::string& created_at) {
    ASSERT_EQ(db.exec("INSERT INTO tasks (id, mode, prompt, resolution, status, created_at) "
                      "VALUES ('" +
                      id + "', 'txt2img', 'p', '1k', '" + status + "', " + created_at + ")"),
              "");
  }

  static void expect_same(const TaskStats& registry, const TaskStats& store,
                          const std::string& when) {
    EXPECT_EQ(registry.total_completed, store.total_completed) << when;
    EXPECT_EQ(registry.today_completed, store.today_completed) << when;
    EXPECT_EQ(registry.week_completed, store.week_completed) << when;
  }
};

TEST_F(RegistryStatsTest, CountsAsTheStatementsAroundADayAndAWeekBoundary) {
  auto db = raw();
  {
    // The schema comes from the store's own open.
    auto created = open_store();
  }
  struct Row {
    const char* status;
    std::string created_at;
  };
  const std::string m = std::to_string(kMidnight);
  const std::vector<Row> rows = {
      {"completed", m},
      {"completed", m + " - 1"},
      {"completed", m + " + 1"},
      {"completed", m + " + 43199"},
      {"completed", m + " + 43200"},
      {"completed", m + " + 86400"},  // tomorrow: created in the future
      {"completed", m + " + 9000000"},
      {"completed", m + " - 604800"},
      {"completed", m + " - 604801"},
      {"completed", m + " - 604799"},
      {"completed", m + " + 43200 - 604800"},
      {"completed", m + " + 43199 - 604800"},
      {"completed", m + " - 0.5"},  // kept as a fraction by the column's affinity
      {"completed", m + " + 43200.25 - 604800"},
      {"completed", "'not a time'"},  // text sorts above every number
      {"completed", "x'00'"},
      {"completed", "0"},
      {"completed", "-1"},
      {"failed", m},
      {"cancelled", m + " + 1"},
      {"queued", m},
      {"processing", m},
      {"Completed", m},
      {"completed ", m},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    insert_row(db, "01ROW" + std::to_string(i), rows[i].status, rows[i].created_at);

  auto store = open_store();
  auto loaded = store.load_all_tasks();
  ASSERT_TRUE(loaded) << loaded.error();
  Guarded<TaskStore> guarded(std::move(store));
  Broadcaster broadcaster;
  TaskRegistry registry(guarded, broadcaster, std::move(*loaded));

  struct Moment {
    const char* name;
    std::int64_t unix_ms;
  };
  const Moment moments[] = {
      {"noon", kMidnight * 1000 + 43'200'000},
      {"the millisecond before noon", kMidnight * 1000 + 43'200'000 - 1},
      {"midnight exactly", kMidnight * 1000},
      {"the millisecond before midnight", kMidnight * 1000 - 1},
      {"one second after midnight", kMidnight * 1000 + 1000},
      {"the last millisecond of the day", (kMidnight + kDay) * 1000 - 1},
      {"a week later", (kMidnight + kWeek) * 1000 + 500},
      {"long before every row", 1000},
  };
  for (const auto& moment : moments) {
    g_fixed_unix_ms = moment.unix_ms;
    const TaskStats expected = guarded.lock()->count_completed();
    expect_same(registry.stats(at_unix_ms(moment.unix_ms)), expected, moment.name);
  }
  // The fixture's rows exercise every counter (no moment compares zeros with zeros only).
  g_fixed_unix_ms = kMidnight * 1000 + 43'200'000;
  const TaskStats noon = guarded.lock()->count_completed();
  EXPECT_EQ(noon.total_completed, 18u);
  EXPECT_GT(noon.today_completed, 0u);
  EXPECT_LT(noon.today_completed, noon.week_completed);
  EXPECT_LT(noon.week_completed, noon.total_completed);
}

TEST_F(RegistryStatsTest, AnAddedTaskCountsFromTheCreationTimeTheDatabaseGaveIt) {
  g_fixed_unix_ms = kMidnight * 1000 - 1;  // added in the last millisecond of a day
  auto opened = open_store();
  Guarded<TaskStore> guarded(std::move(opened));
  Broadcaster broadcaster;
  TaskRegistry registry(guarded, broadcaster, {});

  std::vector<std::string> added;
  for (int i = 0; i < 3; ++i) {
    Task task;
    task.prompt = "p";
    task.resolution = "1k";
    auto id = registry.add(std::move(task));
    ASSERT_TRUE(id);
    added.push_back(*id);
  }
  for (const auto& id : {added[0], added[1]}) {
    ASSERT_TRUE(registry.start(id));
    ASSERT_TRUE(registry.complete_with_text(id, "text"));
  }
  ASSERT_TRUE(registry.start(added[2]));
  ASSERT_TRUE(registry.fail(added[2], "error"));

  auto db = raw();
  EXPECT_EQ(db.text("SELECT created_at FROM tasks WHERE id = '" + added[0] + "'"),
            std::to_string(kMidnight - 1));
  for (const std::int64_t unix_ms : {kMidnight * 1000 - 1, kMidnight * 1000,
                                     (kMidnight - 1 + kWeek) * 1000, (kMidnight + kWeek) * 1000}) {
    g_fixed_unix_ms = unix_ms;
    const TaskStats expected = guarded.lock()->count_completed();
    expect_same(registry.stats(at_unix_ms(unix_ms)), expected, std::to_string(unix_ms));
  }
  const TaskStats before_midnight = registry.stats(at_unix_ms(kMidnight * 1000 - 1));
  EXPECT_EQ(before_midnight.today_completed, 2u);
  EXPECT_EQ(registry.stats(at_unix_ms(kMidnight * 1000)).today_completed, 0u);

  ASSERT_TRUE(registry.remove(added[0]));
  g_fixed_unix_ms = kMidnight * 1000 - 1;
  const TaskStats after_delete = guarded.lock()->count_completed();
  expect_same(registry.stats(at_unix_ms(kMidnight * 1000 - 1)), after_delete, "after a delete");
  EXPECT_EQ(after_delete.total_completed, 1u);
}

}  // namespace
}  // namespace corvid::test
