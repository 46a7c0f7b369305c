// The live settings: the config message as every page sees it, from the greeting and from a
// change, and a change whose file cannot be written.
#include "engine/live_config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "config/config_file.hpp"
#include "message_recorder.hpp"
#include "support/temp_dir.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;

class LiveConfigTest : public ::testing::Test {
 protected:
  RuntimeConfig initial(std::string key) const {
    return RuntimeConfig{.api_key = std::move(key),
                         .api_url = "http://127.0.0.1:9/v1beta/models/m:generateContent",
                         .port = 3004,
                         .max_concurrent = 3};
  }
  // The config messages every page received so far.
  std::vector<json::object> configs_of(MessageRecorder& recorder) {
    std::vector<json::object> configs;
    for (auto& record : recorder.snapshot()) {
      if (record.message.at("type") == "config")
        configs.push_back(record.message);
    }
    return configs;
  }

  TempDir dir_;
  boost::asio::io_context io_;
  WakeSignal wakeup_{io_.get_executor()};
  Broadcaster broadcaster_;
  std::shared_ptr<MessageRecorder> page_ = std::make_shared<MessageRecorder>();
};

// The greeting's message and the one published after a change show the key the same way.
TEST_F(LiveConfigTest, EveryConfigMessageMasksTheKey) {
  struct Case {
    std::string key;
    std::string shown;
    bool missing;
  };
  const Case cases[] = {
      {"", "", false},
      {"kelp", "****", true},
      {"12345678", "****", false},
      {"sk-abcdefgh-9876", "****9876", false},
      {"密钥密钥密钥密钥甲乙", "****密钥甲乙", false},  // characters, not bytes
  };
  broadcaster_.subscribe(page_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    LiveConfig greeted(initial(c.key), broadcaster_, wakeup_, dir_ / "配置.env");
    const ConfigMessage greeting = greeted.message();
    EXPECT_EQ(greeting.api_key, c.shown);
    EXPECT_EQ(greeting.key_missing, c.missing);

    LiveConfig changed(initial("sk-before-0000"), broadcaster_, wakeup_, dir_ / "配置.env");
    UpdateConfig change;
    change.api_key = c.key;  // an empty key changes nothing
    changed.update(change);
    const json::object published = configs_of(*page_).back();
    EXPECT_EQ(published.at("api_key").as_string(), c.key.empty() ? "****0000" : c.shown);
    EXPECT_EQ(published.contains("key_missing"), c.missing);
  }
}

TEST_F(LiveConfigTest, AChangeIsWrittenToTheFileWithTheLimitClamped) {
  LiveConfig config(initial("sk-first-1111"), broadcaster_, wakeup_, dir_ / "配置.env");
  UpdateConfig change;
  change.api_key = "sk-second-2222";
  change.max_concurrent = 50;
  config.update(change);
  EXPECT_EQ(config.limit(), LiveConfig::kMaxConcurrent);
  const PartialConfig written = read_config_file(dir_ / "配置.env");
  EXPECT_EQ(written.api_key, "sk-second-2222");
  EXPECT_EQ(written.max_concurrent, LiveConfig::kMaxConcurrent);
  EXPECT_EQ(config.service().api_key, "sk-second-2222");
}

// A file that cannot be written (here its path is a directory): the change holds, every page
// is shown it, and only the page that asked hears that it was not saved, right after.
TEST_F(LiveConfigTest, AnUnwritableFileKeepsTheChangeAndTellsTheSenderAlone) {
  auto other = std::make_shared<MessageRecorder>();
  broadcaster_.subscribe(page_);
  broadcaster_.subscribe(other);
  LiveConfig config(initial("sk-first-1111"), broadcaster_, wakeup_, dir_.path());
  UpdateConfig change;
  change.api_key = "sk-unsaved-3333";
  change.max_concurrent = 0;
  config.update(change, page_.get());

  EXPECT_EQ(config.service().api_key, "sk-unsaved-3333");
  EXPECT_EQ(config.limit(), LiveConfig::kMinConcurrent);
  const auto sent = page_->snapshot();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message.at("type"), "config");
  EXPECT_EQ(sent[0].message.at("api_key"), "****3333");
  EXPECT_EQ(sent[0].message.at("max_concurrent"), 1);
  EXPECT_EQ(sent[1].message.at("type"), "config_not_saved");
  EXPECT_FALSE(sent[1].message.at("error").as_string().empty());
  const auto seen = other->snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, sent[0].message);
}

}  // namespace
}  // namespace corvid::test
