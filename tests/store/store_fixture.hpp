#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/task_store.hpp"
#include "support/temp_dir.hpp"

namespace corvid::test {

// A second connection on the same file, for arranging rows the store itself would never
// write and for looking at what it wrote.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  sqlite3* get() const { return db_.get(); }

  // Runs statements that return no rows; the error text, or "" on success.
  std::string exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    std::string error = rc == SQLITE_OK ? "" : (message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return error;
  }

  // The first column of the first row as text ("<null>" for NULL, "<none>" without rows).
  std::string text(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return "<error: " + std::string(sqlite3_errmsg(db_.get())) + ">";
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW)
      return "<none>";
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL)
      return "<null>";
    return reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// A store on corvid.db in a fresh directory.
class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_file() const { return dir_.path() / "corvid.db"; }

  TaskStore open_store() {
    auto store = TaskStore::open(db_file());
    if (!store)
      throw std::runtime_error("open failed: " + store.error());
    return std::move(*store);
  }

  RawDb raw() const { return RawDb(db_file()); }

  static Task queued_task(std::string id) {
    Task task;
    task.id = std::move(id);
    task.prompt = "一只乌鸦在画画";
    task.resolution = "2k";
    task.aspect_ratio = "16:9";
    return task;
  }

  TempDir dir_;
};

}  // namespace corvid::test
