// The saved prompts of the page's library: the `saved_prompts` table, on the same connection
// as the tasks (TaskStore), whose member functions these are.
#include <sqlite3.h>

#include <utility>

#include "store/statement.hpp"
#include "store/task_store.hpp"

namespace corvid {
namespace {

constexpr std::string_view kInsertSavedPrompt =
    "INSERT INTO saved_prompts (id, prompt) VALUES (?1, ?2)";
constexpr std::string_view kSavedPromptCreatedAt =
    "SELECT created_at FROM saved_prompts WHERE id = ?1";
constexpr std::string_view kDeleteSavedPrompt = "DELETE FROM saved_prompts WHERE id = ?1";
// Entries holding exactly these bytes (the column compares as BINARY), oldest first. Only
// the columns every file has are named: a file made without created_at still saves prompts.
constexpr std::string_view kSavedPromptsWithText =
    "SELECT id FROM saved_prompts WHERE prompt = ?1 ORDER BY rowid";
constexpr std::string_view kDeleteSavedPromptsWithText =
    "DELETE FROM saved_prompts WHERE prompt = ?1";

// A write transaction that rolls back unless committed.
class WriteTransaction {
 public:
  static StoreResult<WriteTransaction> begin(sqlite3* db) {
    auto begun = execute(db, "BEGIN IMMEDIATE");
    if (!begun)
      return std::unexpected(std::move(begun.error()));
    return WriteTransaction(db);
  }
  WriteTransaction(WriteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction() {
    if (db_ != nullptr)
      (void)execute(db_, "ROLLBACK");  // nothing more can be done about a failed rollback
  }
  StoreResult<void> commit() {
    auto committed = execute(db_, "COMMIT");
    if (committed)
      db_ = nullptr;
    return committed;
  }

 private:
  explicit WriteTransaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};
// Newest first; prompts saved within the same second keep newest first too. A prompt stored
// before prompts were bounded is read as its first kMaxPromptBytes characters at most (so
// at most four times the bound in bytes) and then cut to the bound (bounded_prompt).
constexpr std::string_view kListSavedPrompts =
    "SELECT id, substr(prompt, 1, 65536), created_at FROM saved_prompts "
    "ORDER BY created_at DESC, rowid DESC";

}  // namespace

StoreResult<void> TaskStore::insert_saved_prompt(std::string_view id, std::string_view prompt) {
  return run_statement(db_.get(), kInsertSavedPrompt, [&](Statement& statement) {
    statement.bind_text(1, id);
    statement.bind_text(2, prompt);
  });
}

StoreResult<std::vector<std::string>> TaskStore::replace_saved_prompt(std::string_view id,
                                                                      std::string_view prompt) {
  auto transaction = WriteTransaction::begin(db_.get());
  if (!transaction)
    return std::unexpected(std::move(transaction.error()));
  auto replaced =
      with_statement(db_.get(), kSavedPromptsWithText,
                     [&](Statement& statement) -> StoreResult<std::vector<std::string>> {
                       statement.bind_text(1, prompt);
                       std::vector<std::string> ids;
                       while (true) {
                         auto row = statement.step();
                         if (!row)
                           return std::unexpected(std::move(row.error()));
                         if (!*row)
                           return ids;
                         if (statement.column_type(0) == SQLITE_TEXT)
                           ids.emplace_back(statement.column_text(0));
                       }
                     });
  if (!replaced)
    return replaced;
  if (!replaced->empty()) {
    auto deleted = run_statement(db_.get(), kDeleteSavedPromptsWithText,
                                 [&](Statement& statement) { statement.bind_text(1, prompt); });
    if (!deleted)
      return std::unexpected(std::move(deleted.error()));
  }
  auto inserted = insert_saved_prompt(id, prompt);
  if (!inserted)
    return std::unexpected(std::move(inserted.error()));
  auto committed = transaction->commit();
  if (!committed)
    return std::unexpected(std::move(committed.error()));
  return replaced;
}

StoreResult<std::int64_t> TaskStore::saved_prompt_created_at(std::string_view id) {
  return with_row_of(db_.get(), kSavedPromptCreatedAt, id,
                     std::unexpected("no saved prompt " + std::string(id)),
                     [&](Statement& statement) -> StoreResult<std::int64_t> {
                       if (statement.column_type(0) != SQLITE_INTEGER) {
                         return std::unexpected("saved_prompts row " + std::string(id) +
                                                ": column created_at is not an integer");
                       }
                       return statement.column_int64(0);
                     });
}

StoreResult<void> TaskStore::delete_saved_prompt(std::string_view id) {
  return run_statement(db_.get(), kDeleteSavedPrompt,
                       [&](Statement& statement) { statement.bind_text(1, id); });
}

StoreResult<std::vector<SavedPrompt>> TaskStore::list_saved_prompts() {
  return with_statement(
      db_.get(), kListSavedPrompts,
      [](Statement& statement) -> StoreResult<std::vector<SavedPrompt>> {
        std::vector<SavedPrompt> prompts;
        // Only a statement that cannot be prepared is an error; a failure while
        // stepping ends the list, and a row of unexpected types is passed over.
        while (true) {
          auto row = statement.step();
          if (!row || !*row)
            return prompts;
          if (statement.column_type(0) != SQLITE_TEXT || statement.column_type(1) != SQLITE_TEXT ||
              statement.column_type(2) != SQLITE_INTEGER) {
            continue;
          }
          prompts.push_back(SavedPrompt{std::string(statement.column_text(0)),
                                        std::string(bounded_prompt(statement.column_text(1))),
                                        statement.column_int64(2)});
        }
      });
}

}  // namespace corvid
