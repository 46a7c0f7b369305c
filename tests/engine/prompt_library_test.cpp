// The saved prompts on a real store file: a text saved again replaces its entry, and writes
// refused by a trigger announce what the library then holds.
#include "engine/prompt_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_recorder.hpp"
#include "store/store_fixture.hpp"

namespace corvid::test {
namespace {

class PromptLibraryTest : public StoreTest {
 protected:
  void SetUp() override { broadcaster_.subscribe(page_); }

  // The messages since the last call, as "type id-or-prompt".
  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    const auto records = page_->snapshot();
    for (std::size_t i = seen_; i < records.size(); ++i) {
      const auto& message = records[i].message;
      const std::string type(message.at("type").as_string());
      if (type == "prompt_saved")
        lines.push_back(type + " " + std::string(message.at("prompt").at("id").as_string()));
      else if (type == "prompt_deleted")
        lines.push_back(type + " " + std::string(message.at("prompt_id").as_string()));
      else
        lines.push_back(type + " " + std::to_string(message.at("prompts").as_array().size()));
    }
    seen_ = records.size();
    return lines;
  }
  std::string id_of_last_saved() {
    const auto records = page_->snapshot();
    return std::string(records.back().message.at("prompt").at("id").as_string());
  }

  Guarded<TaskStore> store_{open_store()};
  Broadcaster broadcaster_;
  PromptLibrary library_{store_, broadcaster_};
  std::shared_ptr<MessageRecorder> page_ = std::make_shared<MessageRecorder>();
  std::size_t seen_ = 0;
};

TEST_F(PromptLibraryTest, ATextSavedAgainReplacesItsEntry) {
  library_.save("一只狐狸");
  const std::string first = id_of_last_saved();
  library_.save("another");
  const std::string other = id_of_last_saved();
  EXPECT_EQ(sent(), (std::vector<std::string>{"prompt_saved " + first, "prompt_saved " + other}));

  library_.save("一只狐狸");
  const std::string second = id_of_last_saved();
  EXPECT_NE(second, first);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"prompt_deleted " + first, "prompt_saved " + second}));
  library_.publish_list();
  EXPECT_EQ(sent(), std::vector<std::string>{"prompt_list 2"});
}

TEST_F(PromptLibraryTest, RefusedWritesAnnounceOnlyWhatTheLibraryHolds) {
  library_.save("kept");
  const std::string kept = id_of_last_saved();
  (void)sent();
  ASSERT_EQ(raw().exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON saved_prompts "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                       "CREATE TRIGGER refuse_delete BEFORE DELETE ON saved_prompts "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  library_.save("lost");
  EXPECT_EQ(sent(), std::vector<std::string>{});  // no prompt_saved for a row not kept
  // A refused delete is announced all the same; the row stays, and the list shows it.
  library_.remove(kept);
  EXPECT_EQ(sent(), std::vector<std::string>{"prompt_deleted " + kept});
  library_.publish_list();
  EXPECT_EQ(sent(), std::vector<std::string>{"prompt_list 1"});
}

}  // namespace
}  // namespace corvid::test
