/*
 * Checks the store's single-row writes and its image read against a real SQLite file. Each test
 * opens the store first, which leaves a tasks table in a fresh directory, then changes rows
 * through the store or with plain SQL. Results are mostly read over a second connection, so what
 * is compared is what reached the file, not what the store remembers. The raw connection creates
 * no tables, so a test that inserts with SQL depends on the store having been opened before.
 */
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace corvid::test {
namespace {

using WriteTest = StoreTest;

TEST_F(WriteTest, InsertWritesEveryColumnAsGiven) {
  auto store = open_store();
  Task task = queued_task("01INSERT");
  task.mode = TaskMode::img2img;
  // The second element packs a quote, a backslash, a line feed, a control byte without a short
  // escape, a slash and a two-byte UTF-8 character into one string; the empty third one must
  // survive as an element too.
  task.ref_images = std::make_shared<const ImageList>(
      ImageList{"data:image/png;base64,AAAA", "q\"b\\s\n\x01/\xc3\xa9", ""});
  ASSERT_TRUE(store.insert_task_row(task));

  auto db = raw();
  EXPECT_EQ(db.text("SELECT mode || '|' || prompt || '|' || resolution || '|' || aspect_ratio || "
                    "'|' || status || '|' || progress FROM tasks"),
            "img2img|一只乌鸦在画画|2k|16:9|queued|0");
  // Compact, with the standard escapes; everything else as is.
  EXPECT_EQ(db.text("SELECT ref_image FROM tasks"),
            "[\"data:image/png;base64,AAAA\",\"q\\\"b\\\\s\\n\\u0001/\xc3\xa9\",\"\"]");
  // typeof tells SQL NULL from an empty string; three NULL columns join to nullnullnull.
  EXPECT_EQ(db.text("SELECT typeof(image) || typeof(error) || typeof(response_text) FROM tasks"),
            "nullnullnull");
  EXPECT_EQ(db.text("SELECT abs(created_at - strftime('%s', 'now')) <= 5 FROM tasks"), "1");

  auto tasks = store.load_all_tasks();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_FALSE((*tasks)[0].ref_count_known);
  auto refs = store.load_ref_images("01INSERT");
  // Two layers: the outer one says that the read succeeded, the inner one that the task has a
  // list.
  ASSERT_TRUE(refs && *refs);
  EXPECT_EQ(**refs, *task.ref_images);
  EXPECT_EQ((*tasks)[0].aspect_ratio, "16:9");
}

TEST_F(WriteTest, InsertWithoutListOrAspectRatioBindsNull) {
  auto store = open_store();
  Task task = queued_task("01BARE");
  task.aspect_ratio.reset();
  // An empty prompt is still text, unlike the absent aspect ratio and list.
  task.prompt = "";
  ASSERT_TRUE(store.insert_task_row(task));
  EXPECT_EQ(raw().text("SELECT typeof(aspect_ratio) || typeof(ref_image) || typeof(prompt) "
                       "FROM tasks"),
            "nullnulltext");
}

TEST_F(WriteTest, UpdateWritesTheChangingColumnsOnly) {
  auto store = open_store();
  Task task = queued_task("01UPDATE");
  ASSERT_TRUE(store.insert_task_row(task));

  Task changed = task;
  // Differs only to prove that an update leaves the prompt alone; the query below still finds the
  // inserted one.
  changed.prompt = "never written";
  changed.status = TaskStatus::completed;
  changed.progress = 100;
  changed.image = std::make_shared<const std::string>("data:image/webp;base64,UklG");
  changed.response_text = "附言";
  ASSERT_TRUE(store.update_task_row(changed));
  auto db = raw();
  EXPECT_EQ(db.text("SELECT status || '|' || progress || '|' || image || '|' || response_text || "
                    "'|' || typeof(error) || '|' || prompt FROM tasks"),
            "completed|100|data:image/webp;base64,UklG|附言|null|一只乌鸦在画画");

  // A task value without image bytes clears the column: the caller decides what is written.
  Task failed = changed;
  failed.status = TaskStatus::failed;
  failed.image.reset();
  failed.response_text.reset();
  failed.error = "生成失败";
  ASSERT_TRUE(store.update_task_row(failed));
  // The cleared columns go through typeof because || with a NULL operand would make the entire
  // result NULL.
  EXPECT_EQ(db.text("SELECT status || '|' || typeof(image) || '|' || error || '|' || "
                    "typeof(response_text) FROM tasks"),
            "failed|null|生成失败|null");
}

TEST_F(WriteTest, UpdateAndDeleteOfAnUnknownIdSucceedAndChangeNothing) {
  auto store = open_store();
  ASSERT_TRUE(store.insert_task_row(queued_task("01KEPT")));
  Task stranger = queued_task("01UNKNOWN");
  stranger.status = TaskStatus::cancelled;
  EXPECT_TRUE(store.update_task_row(stranger));
  EXPECT_TRUE(store.delete_task_row("01UNKNOWN"));
  // group_concat would list a stray row as well, so the single entry also shows that the update
  // did not insert.
  EXPECT_EQ(raw().text("SELECT group_concat(id || ':' || status) FROM tasks"), "01KEPT:queued");

  EXPECT_TRUE(store.delete_task_row("01KEPT"));
  EXPECT_EQ(raw().text("SELECT count(*) FROM tasks"), "0");
}

TEST_F(WriteTest, LoadTaskImage) {
  auto store = open_store();
  auto db = raw();
  // X'00' stores a blob, which column affinity does not turn into text, so the last row holds a
  // type the reader has to refuse.
  ASSERT_EQ(db.exec("INSERT INTO tasks (id, mode, prompt, resolution, status, image) VALUES "
                    "('01IMAGE', 'txt2img', 'p', '1k', 'completed', 'data:image/webp;base64,UklG'),"
                    "('01EMPTY', 'txt2img', 'p', '1k', 'completed', ''),"
                    "('01NOIMAGE', 'txt2img', 'p', '1k', 'failed', NULL),"
                    "('01BLOB', 'txt2img', 'p', '1k', 'completed', X'00')"),
            "");
  // ok is whether the read succeeds, image what it yields. NULL and an unknown id both succeed
  // without an image, while an empty string stays a present value.
  struct Case {
    const char* id;
    bool ok;
    std::optional<std::string> image;
  };
  const Case cases[] = {
      {"01IMAGE", true, "data:image/webp;base64,UklG"},
      {"01EMPTY", true, ""},
      {"01NOIMAGE", true, std::nullopt},
      {"01UNKNOWN", true, std::nullopt},
      {"01BLOB", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto image = store.load_task_image(c.id);
    ASSERT_EQ(image.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*image, c.image);
    }
  }
}

}  // namespace
}  // namespace corvid::test
