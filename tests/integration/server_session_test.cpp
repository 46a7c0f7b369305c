// WebSocket sessions of the real executable: greeting, every message kind and handler, the
// broadcast to all pages, paging, prompts, statistics and settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "integration/server_probe.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;

// Throws when the key is missing or its value is not a string, so a malformed message fails the
// test without a separate check.
std::string str(const json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

// A complete, valid message for a task without reference images; tests that need other fields
// change or extend the object.
json::object add_task_message(std::string prompt) {
  return {{"type", "add_task"},
          {"mode", "txt2img"},
          {"prompt", std::move(prompt)},
          {"resolution", "2k"},
          {"aspect_ratio", "16:9"}};
}

// After `page` has sent something that must get no answer, a get_prompts makes sure: its
// prompt_list is the next message.
void expect_no_answer_before_marker(WsClient& sender, WsClient& page) {
  // The prompt_list goes to all pages, and messages keep their order, so an unwanted answer would
  // arrive ahead of it. This proves silence without waiting for a timeout. When the two pages
  // differ, the sender's own copy stays unread, and later reads there have to skip it.
  sender.send_json({{"type", "get_prompts"}});
  auto next = page.read_json();
  EXPECT_EQ(str(next, "type"), "prompt_list") << json::serialize(next).substr(0, 200);
}

// 26 characters of 5 bits hold 130 bits but a ULID has 128, so the first character cannot exceed
// 7. The alphabet leaves out I, L, O and U.
bool is_crockford_ulid(std::string_view id) {
  return id.size() == 26 && id[0] <= '7' &&
         id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string_view::npos;
}

using SessionTest = ServerTest;

// Compares the serialized text, so the order of the keys and the absence of further ones are
// checked too; with a key given at the start, the config must not contain key_missing.
TEST_F(SessionTest, GreetingOfAnEmptyServer) {
  start({"-c", "0", "-key", "secret-key-123456", "-url", "http://127.0.0.1:9"});
  auto page = WsClient::connect(port_);
  auto greeting = page.read_greeting();
  EXPECT_EQ(json::serialize(greeting.task_list),
            R"({"type":"task_list","tasks":[],"total":0,"page":1})");
  // The key is shown by its last four characters only, and the bare host given with -url has been
  // completed to the full endpoint path.
  EXPECT_EQ(
      json::serialize(greeting.config),
      R"({"type":"config","api_key":"****3456","api_url":"http://127.0.0.1:9/v1beta/models/gemini-3-pro-image-preview:generateContent","max_concurrent":0})");
  EXPECT_EQ(json::serialize(greeting.stats),
            R"({"type":"stats","total_completed":0,"today_completed":0,"week_completed":0})");
  // Silence for 200 ms shows that nothing comes after the greeting, and the check that follows
  // tells this apart from a closed connection.
  EXPECT_FALSE(page.read(std::chrono::milliseconds(200)).has_value());
  EXPECT_FALSE(page.closed());
}

// Follows one task from its creation to its deletion. Each change is made by one page and must
// reach all of them, and after each one the database is compared with what was announced.
TEST_F(SessionTest, AddCancelDeleteReachEveryPage) {
  start();
  auto first = WsClient::connect(port_);
  auto second = WsClient::connect(port_);
  first.read_greeting();
  second.read_greeting();

  // Quotes, a line break and non-ASCII text have to survive the JSON parser, the database and the
  // serializer unchanged.
  auto message = add_task_message("引号\"与换行\n和中文");
  message["type"] = "add_task";
  first.send_json(message);
  // Takes one message from each page; initializers in braces are evaluated in order, so added[0]
  // belongs to `first`.
  json::object added[] = {first.read_json(), second.read_json()};
  for (const auto& m : added) {
    EXPECT_EQ(str(m, "type"), "task_added");
    const auto& task = m.at("task").as_object();
    EXPECT_TRUE(is_crockford_ulid(task.at("id").as_string())) << task.at("id");
    EXPECT_EQ(str(task, "prompt"), "引号\"与换行\n和中文");
    EXPECT_EQ(str(task, "status"), "queued");
    EXPECT_EQ(task.at("progress").as_int64(), 0);
    // The page relies on the difference between null and absent: error and ref_images are present
    // as null, while the image and text fields are left out until there is a result.
    EXPECT_TRUE(task.at("error").is_null());
    EXPECT_TRUE(task.at("ref_images").is_null());
    EXPECT_FALSE(task.contains("image") || task.contains("has_image") ||
                 task.contains("response_text"));
  }
  EXPECT_EQ(added[0], added[1]);
  const std::string id = str(added[0].at("task").as_object(), "id");
  // In SQL, joining with || gives NULL if any part is NULL, so this one comparison also proves
  // that the aspect ratio was stored.
  EXPECT_EQ(query_column(db(), "SELECT status || '|' || prompt || '|' || aspect_ratio FROM tasks"),
            std::vector<std::string>{"queued|引号\"与换行\n和中文|16:9"});

  // A page that connects now sees the task in its greeting.
  auto third = WsClient::connect(port_);
  auto greeting = third.read_greeting();
  EXPECT_EQ(greeting.task_list.at("total").as_int64(), 1);
  EXPECT_EQ(str(greeting.task_list.at("tasks").as_array()[0].as_object(), "id"), id);

  // Cancelled by a page that did not create the task, since tasks belong to no page in particular.
  second.send_json({{"type", "cancel_task"}, {"task_id", id}});
  for (WsClient* page : {&first, &second, &third}) {
    auto updated = page->read_json();
    EXPECT_EQ(str(updated, "type"), "task_updated");
    EXPECT_EQ(str(updated.at("task").as_object(), "status"), "cancelled");
  }
  EXPECT_EQ(query_column(db(), "SELECT status FROM tasks"), std::vector<std::string>{"cancelled"});

  // Cancelling a finished task, or an unknown one, and deleting an unknown one: no answer.
  second.send_json({{"type", "cancel_task"}, {"task_id", id}});
  second.send_json({{"type", "cancel_task"}, {"task_id", "nope"}});
  second.send_json({{"type", "delete_task"}, {"task_id", "nope"}});
  expect_no_answer_before_marker(second, first);

  first.send_json({{"type", "delete_task"}, {"task_id", id}});
  for (WsClient* page : {&first, &second, &third}) {
    // Skips the prompt_list that the marker above left unread on the second and third page; a
    // plain read would return that first.
    auto deleted = page->read_until("task_deleted");
    EXPECT_EQ(json::serialize(deleted), R"({"type":"task_deleted","task_id":")" + id + R"("})");
  }
  EXPECT_TRUE(query_column(db(), "SELECT id FROM tasks").empty());
  auto fourth = WsClient::connect(port_);
  EXPECT_EQ(fourth.read_greeting().task_list.at("total").as_int64(), 0);
}

// The references are stored as the JSON text that was sent, but pages are given a path per
// reference, numbered from 0, so that large images do not travel in every message.
TEST_F(SessionTest, ReferenceImagesAreStoredAndAnnouncedAsSent) {
  start();
  auto page = WsClient::connect(port_);
  page.read_greeting();
  // "second" is not a data URL and is accepted all the same: the strings are stored unexamined,
  // and it matters only when the path is requested, which then gives 404.
  json::object message{{"type", "add_task"},
                       {"mode", "img2img"},
                       {"prompt", "edit"},
                       {"resolution", "4k"},
                       {"aspect_ratio", nullptr},
                       {"ref_images", json::array{"data:image/png;base64,AAAA", "second"}}};
  page.send_json(message);
  auto added = page.read_json();
  const auto& task = added.at("task").as_object();
  const std::string id = str(task, "id");
  // Pages get the references' paths; the bytes stay in the store.
  const std::string paths = "[\"/api/task_ref/" + id + "/0\",\"/api/task_ref/" + id + "/1\"]";
  EXPECT_EQ(json::serialize(task.at("ref_images")), paths);
  EXPECT_TRUE(task.at("aspect_ratio").is_null());
  EXPECT_EQ(str(task, "mode"), "img2img");
  // The column holds the array exactly as sent, without spaces, and not the paths that were
  // announced.
  EXPECT_EQ(query_column(db(), "SELECT ref_image FROM tasks"),
            std::vector<std::string>{R"(["data:image/png;base64,AAAA","second"])"});
  // Cancelled, the task keeps its references in later task lists (read from the store).
  page.send_json({{"type", "cancel_task"}, {"task_id", task.at("id")}});
  page.read_until("task_updated");
  page.send_json({{"type", "get_task_list"}});
  auto list = page.read_until("task_list");
  // The paths are built again from the stored row and must equal those of the first announcement,
  // where the task had just been created.
  EXPECT_EQ(json::serialize(list.at("tasks").as_array()[0].at("ref_images")), paths);
  const auto first = http_exchange(port_, simple_request("GET", "/api/task_ref/" + id + "/0"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // Four Base64 characters carry 24 bits, so the answer is three bytes, here all zero.
  EXPECT_EQ(first->body, std::string(3, '\0'));
  const auto second = http_exchange(port_, simple_request("GET", "/api/task_ref/" + id + "/1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);  // "second" is no data URL
}

// A page holds 60 tasks, newest first, so 130 tasks make pages of 60, 60 and 10. Page 2 runs from
// seed 69 down to 10, and page 3 from 9 down to 0.
TEST_F(SessionTest, PagesOfOneHundredThirtyTasks) {
  std::vector<SeedTask> tasks;
  for (int i = 0; i < 130; ++i) {
    // Both the id and the creation time grow with i, so newest first means the highest seed number
    // first. Statuses alternate to show that the list does not filter by them.
    tasks.push_back({.id = seed_id(i),
                     .status = i % 2 ? "completed" : "failed",
                     .prompt = "p" + std::to_string(i),
                     .created_at = 1'000'000 + i});
  }
  seed_tasks(dir_.path(), tasks);
  start();
  auto asking = WsClient::connect(port_);
  auto other = WsClient::connect(port_);
  auto greeting = asking.read_greeting();
  other.read_greeting();
  const auto& first_page = greeting.task_list.at("tasks").as_array();
  ASSERT_EQ(first_page.size(), 60u);
  EXPECT_EQ(str(first_page[0].as_object(), "id"), seed_id(129));
  EXPECT_EQ(str(first_page[59].as_object(), "id"), seed_id(70));
  EXPECT_EQ(greeting.task_list.at("total").as_int64(), 130);

  struct Case {
    json::object request;
    std::int64_t page;
    std::vector<int> first_and_last;  // seed numbers; empty: no tasks
  };
  // Page 0, null and a missing page all mean page 1. A page past the end is answered with an empty
  // list and its own number, up to 4294967295, the largest 32-bit value; one more makes the
  // message invalid.
  const std::vector<Case> cases = {
      {{{"type", "get_task_list"}, {"page", 2}}, 2, {69, 10}},
      {{{"type", "get_task_list"}, {"page", 3}}, 3, {9, 0}},
      {{{"type", "get_task_list"}, {"page", 4}}, 4, {}},
      {{{"type", "get_task_list"}, {"page", 4294967295}}, 4294967295, {}},
      {{{"type", "get_task_list"}, {"page", 0}}, 1, {129, 70}},
      {{{"type", "get_task_list"}, {"page", nullptr}}, 1, {129, 70}},
      {{{"type", "get_task_list"}}, 1, {129, 70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.request));
    asking.send_json(c.request);
    for (WsClient* page : {&asking, &other}) {  // both pages get the asking page's answer
      auto list = page->read_json();
      EXPECT_EQ(str(list, "type"), "task_list");
      EXPECT_EQ(list.at("page").as_int64(), c.page);
      EXPECT_EQ(list.at("total").as_int64(), 130);
      const auto& found = list.at("tasks").as_array();
      if (c.first_and_last.empty()) {
        EXPECT_TRUE(found.empty());
      } else {
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(str(found.front().as_object(), "id"), seed_id(c.first_and_last[0]));
        EXPECT_EQ(str(found.back().as_object(), "id"), seed_id(c.first_and_last[1]));
        // Seeds are consecutive, so the count follows from the ends: 69 - 10 + 1 = 60 on page 2,
        // and 9 - 0 + 1 = 10 on page 3.
        EXPECT_EQ(found.size(),
                  static_cast<std::size_t>(c.first_and_last[0] - c.first_and_last[1] + 1));
      }
    }
  }
}

// A list tells a page that an image exists but leaves out its bytes, which are fetched over HTTP.
// The three rows are an image, a text-only result and a failure.
TEST_F(SessionTest, TaskListsCarryNoImageButHasImage) {
  seed_tasks(
      dir_.path(),
      {{.id = seed_id(1),
        .status = "completed",
        .image = "data:image/webp;base64,AAAA",
        .ref_image = R"(["data:image/jpeg;base64,BBBB"])",
        .created_at = 10},
       {.id = seed_id(2), .status = "completed", .response_text = "只有文字", .created_at = 11},
       {.id = seed_id(3), .status = "failed", .created_at = 12}});
  start();
  auto page = WsClient::connect(port_);
  // Copies the array, because the greeting is a temporary that is gone at the end of this
  // statement; a reference into it would dangle.
  const auto tasks = page.read_greeting().task_list.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 3u);
  // Newest first, so the order is the reverse of the seeding: seed 3, then 2, then 1.
  const auto& failed = tasks[0].as_object();
  const auto& text_only = tasks[1].as_object();
  const auto& with_image = tasks[2].as_object();
  EXPECT_EQ(str(failed, "error"), "失败");
  EXPECT_FALSE(failed.contains("image") || failed.contains("has_image"));
  EXPECT_EQ(str(text_only, "response_text"), "只有文字");
  // The flag is left out when there is no image rather than sent as false, even for a completed
  // task.
  EXPECT_FALSE(text_only.contains("has_image"));
  EXPECT_FALSE(with_image.contains("image"));
  EXPECT_EQ(with_image.at("has_image"), json::value(true));
  EXPECT_EQ(json::serialize(with_image.at("ref_images")),
            "[\"/api/task_ref/" + seed_id(1) + "/0\"]");
}

// Prompt messages are sent by one page and checked on the other, so each step also proves the
// broadcast.
TEST_F(SessionTest, SavedPrompts) {
  start();
  auto first = WsClient::connect(port_);
  auto second = WsClient::connect(port_);
  first.read_greeting();
  second.read_greeting();

  first.send_json({{"type", "get_prompts"}});
  EXPECT_EQ(json::serialize(second.read_json()), R"({"type":"prompt_list","prompts":[]})");
  // Takes the first page's own copy as well, which keeps both pages at the same point in the
  // stream.
  first.read_json();

  std::vector<std::string> ids;
  // The empty text is a valid prompt and gets an entry like the others; quotes and a line break
  // test the escaping.
  for (std::string_view text : {"一句", "另一句", "", "带\"引号\"\n换行"}) {
    first.send_json({{"type", "save_prompt"}, {"prompt", text}});
    auto saved = second.read_json();
    first.read_json();
    ASSERT_EQ(str(saved, "type"), "prompt_saved");
    const auto& prompt = saved.at("prompt").as_object();
    EXPECT_EQ(str(prompt, "prompt"), text);
    EXPECT_TRUE(is_crockford_ulid(prompt.at("id").as_string()));
    EXPECT_NEAR(static_cast<double>(prompt.at("created_at").as_int64()),
                static_cast<double>(std::time(nullptr)), 5.0);
    ids.push_back(str(prompt, "id"));
  }
  // A set drops duplicates, so four entries mean four different ids even though the prompts were
  // saved in quick succession.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);

  first.send_json({{"type", "delete_prompt"}, {"prompt_id", ids[0]}});
  // Deleting an unknown prompt is announced like a real deletion, unlike delete_task, which stays
  // silent for an unknown id.
  first.send_json({{"type", "delete_prompt"}, {"prompt_id", "never-saved"}});
  for (const std::string& id : {ids[0], std::string("never-saved")}) {
    auto deleted = second.read_json();
    EXPECT_EQ(json::serialize(deleted), R"({"type":"prompt_deleted","prompt_id":")" + id + R"("})");
  }
  first.send_json({{"type", "get_prompts"}});
  // Skips whatever precedes the list on this page, so the check depends only on the list's
  // content.
  auto list = second.read_until("prompt_list");
  std::set<std::string> listed;
  for (const auto& p : list.at("prompts").as_array())
    listed.insert(str(p.as_object(), "id"));
  EXPECT_EQ(listed, (std::set<std::string>{ids[1], ids[2], ids[3]}));
  EXPECT_EQ(query_column(db(), "SELECT COUNT(*) FROM saved_prompts"),
            std::vector<std::string>{"3"});
}

// Only completed tasks count, by their creation time: seeds 1, 2 and 3 for the total, and seeds 1
// and 2 for the week. The failed and cancelled rows are recent, so a count that ignored the status
// would show at once.
TEST_F(SessionTest, StatisticsInTheGreetingOnly) {
  const std::int64_t now = std::time(nullptr);
  // Unix time has no leap seconds, so the remainder by 86400 is the time since midnight UTC. With
  // now = 200000 the remainder is 27200 and the day began at 172800.
  const std::int64_t start_of_day = now - now % 86400;
  seed_tasks(
      dir_.path(),
      {
          {.id = seed_id(1), .status = "completed", .created_at = now - 10},
          {.id = seed_id(2), .status = "completed", .created_at = start_of_day - 1},  // yesterday
          {.id = seed_id(3), .status = "completed", .created_at = now - 8 * 86400},
          {.id = seed_id(4), .status = "failed", .created_at = now - 10},
          {.id = seed_id(5), .status = "cancelled", .created_at = now - 10},
      });
  start();
  auto watcher = WsClient::connect(port_);
  watcher.read_greeting();
  auto page = WsClient::connect(port_);
  auto stats = page.read_greeting().stats;
  EXPECT_EQ(stats.at("total_completed").as_int64(), 3);
  // A task created just before midnight UTC counts for the week but not for today (unless
  // the test runs in the first second of a day, when both are "yesterday").
  EXPECT_EQ(stats.at("today_completed").as_int64(), now - 10 >= start_of_day ? 1 : 0);
  // Seed 2 is at most a day and a second old and falls within the week, while seed 3, at eight
  // days, lies outside it.
  EXPECT_EQ(stats.at("week_completed").as_int64(), 2);
  // The other page was not sent anything when this one connected.
  expect_no_answer_before_marker(page, watcher);
}

// Every accepted update is announced to all pages with the key masked, and the settings file is
// rewritten with the key in full.
TEST_F(SessionTest, UpdateConfigMasksTheKeyAndRewritesTheFile) {
  start({"-c", "0", "-key", "initial-key-abcd"});
  auto first = WsClient::connect(port_);
  auto second = WsClient::connect(port_);
  first.read_greeting();
  second.read_greeting();
  const auto file = dir_ / "配置.env";
  const std::string endpoint_suffix = "/v1beta/models/gemini-3-pro-image-preview:generateContent";

  struct Case {
    json::object request;
    std::string key_shown, url_shown;
    std::uint64_t limit;
    std::string file_content;
  };
  const std::string port_line = "PORT=0\n";  // started with -port 0
  // The rows build on each other, each starting from the settings the one before left. The limit
  // is held between 1 and 20, so 0 becomes 1 and 50 becomes 20. Slashes at the end of a URL are
  // dropped before the path is added. An empty key or URL means no change. With a limit of 3 the
  // file has no MAX_CONCURRENT line. A key as short as "short" is masked completely, since four of
  // its five characters would give it away.
  const std::vector<Case> cases = {
      {{{"type", "update_config"}, {"max_concurrent", 0}},
       "****abcd",
       "",
       1,
       "API_KEY=initial-key-abcd\nAPI_URL=" + std::string() + "\n" + port_line +
           "MAX_CONCURRENT=1\n"},
      {{{"type", "update_config"},
        {"api_key", "new-secret-key-9876"},
        {"max_concurrent", 50},
        {"api_url", "http://127.0.0.1:9///"}},
       "****9876",
       "http://127.0.0.1:9" + endpoint_suffix,
       20,
       "API_KEY=new-secret-key-9876\nAPI_URL=http://127.0.0.1:9" + endpoint_suffix + "\n" +
           port_line + "MAX_CONCURRENT=20\n"},
      {{{"type", "update_config"},
        {"api_key", ""},
        {"api_url", ""},
        {"max_concurrent", 3},
        {"unknown", true}},
       "****9876",
       "http://127.0.0.1:9" + endpoint_suffix,
       3,
       "API_KEY=new-secret-key-9876\nAPI_URL=http://127.0.0.1:9" + endpoint_suffix + "\n" +
           port_line},
      {{{"type", "update_config"}, {"api_key", "short"}},
       "****",
       "http://127.0.0.1:9" + endpoint_suffix,
       3,
       "API_KEY=short\nAPI_URL=http://127.0.0.1:9" + endpoint_suffix + "\n" + port_line},
      {{{"type", "update_config"}},
       "****",
       "http://127.0.0.1:9" + endpoint_suffix,
       3,
       "API_KEY=short\nAPI_URL=http://127.0.0.1:9" + endpoint_suffix + "\n" + port_line},
  };
  // The first row has no URL of its own, so the one the server announces is remembered and put
  // into the expected file text; the test fixes only its ending.
  std::string default_url;
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.request));
    first.send_json(c.request);
    auto config = second.read_until("config");
    // Both pages receive each config, and reading it here too keeps an old one from being taken
    // for the next row's answer.
    first.read_until("config");
    EXPECT_EQ(str(config, "api_key"), c.key_shown);
    if (c.url_shown.empty()) {
      default_url = str(config, "api_url");
      EXPECT_TRUE(default_url.ends_with(endpoint_suffix)) << default_url;
    } else {
      EXPECT_EQ(str(config, "api_url"), c.url_shown);
    }
    EXPECT_EQ(config.at("max_concurrent").to_number<std::uint64_t>(), c.limit);
    std::string expected = c.file_content;
    // Inserts the announced URL right behind "API_URL=", which is 8 characters long; the length 0
    // means that nothing is replaced.
    if (c.url_shown.empty())
      expected.replace(expected.find("API_URL=") + 8, 0, default_url);
    // The file is read as soon as the config has arrived, so the server must have finished writing
    // it before it tells the pages.
    EXPECT_EQ(read_file(file).value_or("<missing>"), expected);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask removes the file type and leaves the permission bits. The file holds the key in
    // plain text, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  // A message with a wrong type in one field is ignored as a whole.
  first.send_json(
      {{"type", "update_config"}, {"api_key", "ignored-key-0000"}, {"max_concurrent", 2.5}});
  expect_no_answer_before_marker(first, second);
  auto fresh = WsClient::connect(port_);
  // Still the mask of "short"; had the key been applied despite the bad limit, this would read
  // "****0000".
  EXPECT_EQ(str(fresh.read_greeting().config, "api_key"), "****");
}

// While the key is the built-in placeholder every config says so; a key set from a page ends it
// for every page, and a server started with its own key never says it.
TEST_F(SessionTest, KeyMissingWhileTheKeyIsThePlaceholder) {
  // Started without -key, so the placeholder is in use.
  start();
  auto first = WsClient::connect(port_);
  auto second = WsClient::connect(port_);
  EXPECT_EQ(first.read_greeting().config.at("key_missing"), true);
  second.read_greeting();

  // A change to another setting must not end the notice, although it rewrites the whole
  // configuration.
  first.send_json({{"type", "update_config"}, {"max_concurrent", 2}});
  EXPECT_EQ(second.read_until("config").at("key_missing"), true);
  first.read_until("config");

  first.send_json({{"type", "update_config"}, {"api_key", "a-real-key-5678"}});
  // The member has to disappear and not turn false, hence the count of 0.
  EXPECT_EQ(second.read_until("config").count("key_missing"), 0u);
  EXPECT_EQ(first.read_until("config").count("key_missing"), 0u);
  auto fresh = WsClient::connect(port_);
  EXPECT_EQ(fresh.read_greeting().config.count("key_missing"), 0u);
}

// Messages that are not valid are ignored without an answer; the connection stays usable.
TEST_F(SessionTest, InvalidMessagesAreIgnored) {
  start();
  auto page = WsClient::connect(port_);
  page.read_greeting();
  // The rows cover broken JSON, a top level that is no object, names in the wrong case, repeated
  // keys, missing fields, wrong types and numbers out of range. The page 4294967296 is one more
  // than the largest that is accepted, so it fails on its range and not on its form.
  const std::vector<std::string> texts = {
      "",
      "not json",
      "[\"get_prompts\"]",
      R"({"type":"get_prompts"} trailing)",
      R"({"type":"Get_Prompts"})",
      R"({"type":"teleport"})",
      R"({"kind":"get_prompts"})",
      R"({"type":"get_prompts","type":"get_prompts"})",
      R"({"type":"add_task","mode":"TXT2IMG","prompt":"x","resolution":"2k"})",
      R"({"type":"add_task","mode":"txt2img","prompt":7,"resolution":"2k"})",
      R"({"type":"add_task","mode":"txt2img","prompt":"x"})",
      R"({"type":"add_task","mode":"txt2img","prompt":"x","resolution":"2k","ref_images":[1]})",
      R"({"type":"cancel_task","task_id":"a","task_id":"b"})",
      R"({"type":"get_task_list","page":-1})",
      R"({"type":"get_task_list","page":2.5})",
      R"({"type":"get_task_list","page":4294967296})",
      R"({"type":"update_config","max_concurrent":-1})",
      R"({"type":"save_prompt"})",
      R"({"type":"delete_prompt","prompt_id":null})",
  };
  for (const auto& text : texts)
    page.send_text(text);
  // The content would be valid as text; the frame is ignored because it is binary, and the empty
  // saved_prompts table below confirms it.
  page.send_binary(R"({"type":"save_prompt","prompt":"as binary"})");
  // One marker serves all the messages above, because they are handled in the order in which they
  // were sent.
  expect_no_answer_before_marker(page, page);
  EXPECT_TRUE(query_column(db(), "SELECT id FROM tasks").empty());
  EXPECT_TRUE(query_column(db(), "SELECT id FROM saved_prompts").empty());
  // A valid message with "type" last still works.
  page.send_text(R"({"prompt":"late type","type":"save_prompt"})");
  // The kind of a message must be found wherever it stands in the object, and this also shows that
  // the connection outlived all the ignored messages.
  EXPECT_EQ(str(page.read_json().at("prompt").as_object(), "prompt"), "late type");
}

// Builds a WebSocket frame header by hand, so that tests can send frames a proper client would
// not. `length` is what the header claims and need not match the payload that follows.
std::string frame_header(std::uint8_t opcode, std::size_t length, bool masked) {
  std::string header;
  // The top bit marks the final fragment, so each frame is a whole message: text with opcode 1
  // starts with 0x81.
  header.push_back(static_cast<char>(0x80 | opcode));
  const char mask_bit = masked ? '\x80' : 0;
  // Lengths below 126 fit in the second byte, next to the mask bit: 2 with a mask gives 0x82. The
  // values 126 and 127 announce a length of 16 or 64 bits instead.
  if (length < 126) {
    header.push_back(static_cast<char>(mask_bit | length));
  } else if (length < 65536) {
    header.push_back(static_cast<char>(mask_bit | 126));
    // High byte first: a length of 300, which is 0x012C, is sent as 01 2C.
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length));
  } else {
    header.push_back(static_cast<char>(mask_bit | 127));
    // Eight bytes, highest first: 64 MiB + 1 is 0x04000001 and is sent as 00 00 00 00 04 00 00 01.
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>(length >> shift));
  }
  if (masked)
    header.append(4, '\0');  // a zero mask leaves the payload as it is
  return header;
}

// Protocol violations end that connection (and only that one).
TEST_F(SessionTest, ProtocolViolationsCloseOnlyThatConnection) {
  start();
  // Stays connected through all the violations; its state is checked at the end.
  auto bystander = WsClient::connect(port_);
  bystander.read_greeting();
  struct Case {
    std::string name, raw;
  };
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it.
  const std::string invalid_utf8 = "\xC3\x28 broken";
  // Frames from a client must be masked, and opcode 3 is reserved. The last row announces one byte
  // more than 64 MiB but sends only a few, so the server has to act on the announced length
  // without waiting for the data.
  const std::vector<Case> cases = {
      {"unmasked frame", frame_header(0x1, 2, false) + "{}"},
      {"invalid UTF-8 in a text frame",
       frame_header(0x1, invalid_utf8.size(), true) + invalid_utf8},
      {"reserved opcode", frame_header(0x3, 0, true)},
      {"message over 64 MiB", frame_header(0x1, 64 * 1024 * 1024 + 1, true) + "{\"type\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page per row, since each violation uses up its connection; reading the greeting first
    // makes sure that the session is running when the bad frame arrives.
    auto page = WsClient::connect(port_);
    page.read_greeting();
    page.send_raw(c.raw);
    EXPECT_TRUE(page.wait_closed(std::chrono::seconds(10)));
    expect_fresh_greeting();
  }
  // Ping frames are answered by the WebSocket layer and are not messages.
  auto page = WsClient::connect(port_);
  page.read_greeting();
  page.send_raw(frame_header(0x9, 4, true) + "ping");
  // Were the ping treated as a message and answered, or the connection dropped, the marker's
  // prompt_list would not be the next thing read.
  expect_no_answer_before_marker(page, page);
  EXPECT_FALSE(bystander.closed());
}

// Large messages: one frame of 20 MiB is accepted (a browser sends an add_task with reference
// images as one frame); a result-sized broadcast reaches every page whole.
TEST_F(SessionTest, LargeSingleFrameMessagesAreAccepted) {
  start();
  auto sender = WsClient::connect(port_);
  auto other = WsClient::connect(port_);
  sender.read_greeting();
  other.read_greeting();
  // The 20 MiB of 'A' are a whole number of Base64 groups of four, so the text is valid without
  // padding.
  const std::string big_image = "data:image/png;base64," + std::string(20 * 1024 * 1024, 'A');
  json::object message{{"type", "add_task"},
                       {"mode", "img2img"},
                       {"prompt", "big"},
                       {"resolution", "4k"},
                       {"ref_images", json::array{big_image.c_str()}}};
  sender.send_json(message);
  std::string id;
  for (WsClient* page : {&sender, &other}) {
    // Allows 30 seconds, because the server first has to receive, parse and store the whole image.
    auto added = page->read_json(std::chrono::seconds(30));
    EXPECT_EQ(added.at("task").at("ref_images").as_array().size(), 1u);
    id = str(added.at("task").as_object(), "id");
  }
  const auto stored = http_exchange(port_, simple_request("GET", "/api/task_ref/" + id + "/0"));
  ASSERT_TRUE(stored);
  // The prefix "data:image/png;base64," has 22 characters, and each four after it give three
  // bytes: 20971520 / 4 * 3 = 15728640.
  EXPECT_EQ(stored->body.size(), (big_image.size() - 22) / 4 * 3);
}

// A page that stops reading is disconnected once it is more than 128 messages behind, while
// the others keep receiving everything; it can reconnect and is greeted afresh.
TEST_F(SessionTest, APageThatFallsBehindIsClosed) {
  // Messages big enough that the kernel's socket buffers cannot hide the backlog: task lists
  // that carry this answer text.
  const std::string text(96 * 1024, 't');
  seed_tasks(dir_.path(),
             {{.id = seed_id(1), .status = "completed", .response_text = text, .created_at = 10}});
  start();
  auto stalled = WsClient::connect(port_);
  auto reader = WsClient::connect(port_);
  stalled.read_greeting();
  reader.read_greeting();
  // 400 lists of at least 96 KiB make over 37 MiB, about three times what 128 waiting messages
  // hold, so the limit is passed even after the socket buffers have taken their share.
  constexpr int kMessages = 400;
  // The reader takes each answer before it asks again, so it does not fall behind itself. Each
  // list goes to the stalled page as well, which reads nothing during the loop.
  for (int i = 0; i < kMessages; ++i) {
    reader.send_json({{"type", "get_task_list"}});
    auto list = reader.read_json();
    ASSERT_EQ(str(list.at("tasks").at(0).as_object(), "response_text"), text);
  }
  int received = 0;
  // Takes what was delivered before the cut. The loop also ends when nothing comes for five
  // seconds, so closed() is checked afterwards to tell the two apart.
  while (stalled.read(std::chrono::seconds(5)))
    ++received;
  EXPECT_TRUE(stalled.closed());
  // Fewer than were sent: the rest was dropped with the connection instead of being kept for a
  // page that does not read.
  EXPECT_LT(received, kMessages);
  EXPECT_FALSE(reader.closed());
  auto again = WsClient::connect(port_);
  again.read_greeting();
}

}  // namespace
}  // namespace corvid::test

namespace corvid::test {
namespace {

// An image that was served (and so is held in memory) is gone once its task is deleted.
TEST_F(SessionTest, DeletedTasksLoseTheirServedImage) {
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "completed",
                            .image = "data:image/webp;base64,UklGRg==",
                            .created_at = 10}});
  start();
  const std::string get = simple_request("GET", "/api/task_image/" + seed_id(1));
  // Requested twice, so that the second answer can come from memory; both must be the same, and by
  // then the image is certainly held.
  for (int i = 0; i < 2; ++i) {
    auto served = http_exchange(port_, get);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "RIFF");
  }
  auto page = WsClient::connect(port_);
  page.read_greeting();
  page.send_json({{"type", "delete_task"}, {"task_id", seed_id(1)}});
  // The announcement comes after the deletion, so waiting for it rules out that the next request
  // overtakes the delete.
  page.read_until("task_deleted");
  auto after = http_exchange(port_, get);
  ASSERT_TRUE(after.has_value());
  // A copy left in memory would still give 200 here, although the row is gone from the database.
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(after->body, "not found");
}

}  // namespace
}  // namespace corvid::test
