#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace corvid {

// The gallery thumbnails of results, kept in a cache file beside the store (corvid-thumbs.db,
// one table keyed by task id), so that a thumbnail is made once per result, not again after
// every restart. Nothing in it is needed: the file may be deleted or damaged at any time, and
// then it is made again, empty, when the next thumbnail is kept; every failure reads as "no
// thumbnail" and a write that fails is dropped. corvid.db is never touched.
//
// Thread-safe: one lock of its own, never held while another lock of the server is taken, but
// what `still_wanted` of save() takes.
class ThumbnailFile {
 public:
  explicit ThumbnailFile(std::filesystem::path file);
  ThumbnailFile(const ThumbnailFile&) = delete;
  ThumbnailFile& operator=(const ThumbnailFile&) = delete;
  ~ThumbnailFile();

  // The thumbnail kept for the task; nullopt when there is none or it cannot be read.
  std::optional<std::vector<std::uint8_t>> load(std::string_view id);
  // Keeps the thumbnail when `still_wanted()` (asked under the file's lock) says the task is
  // still there: a delete that ran meanwhile must not leave its thumbnail behind.
  void save(std::string_view id, std::span<const std::uint8_t> thumbnail,
            const std::function<bool()>& still_wanted);
  void erase(std::string_view id);
  // Removes the thumbnails of every task not in `ids`.
  void keep_only(const std::unordered_set<std::string>& ids);

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // The open connection, (re)opened when the file is not open yet, has been removed or
  // replaced, or cannot be read as a database; null when it cannot be made at all, or when
  // there is no file and `create` is false (nothing to read or to remove).
  sqlite3* connection(bool create);
  bool open_file();
  // Runs a statement on one row: `id` as ?1 and, when not empty, `blob` as ?2.
  void run_keyed(sqlite3* db, std::string_view sql, std::string_view id,
                 std::span<const std::uint8_t> blob);
  // Drops a damaged file so that the next use starts a new one.
  void discard_if_damaged(int result_code);

  std::mutex mutex_;
  std::filesystem::path file_;
  std::unique_ptr<sqlite3, Closer> db_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace corvid
