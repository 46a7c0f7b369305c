// Reference images are served by path and never travel in task messages: the reference routes
// of the real executable, and what pages and memory look like after many large edit tasks.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;

// glibc keeps freed buffers below its mmap threshold in the process, which would hide
// whether the server still holds them; with a fixed threshold large buffers go back at once.
const std::vector<std::pair<std::string, std::string>> kReturnLargeBuffers = {
    {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1048576"}};

// The memory figures below are read without the sanitizers (they keep freed memory in
// quarantine), and nothing else checked there depends on the photos' size, so a sanitizer build
// sends photos an eighth as large: moving 1.3 GB of references through a ThreadSanitizer build
// took five minutes on two cores.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kPhotoScale = 8;
#else
constexpr std::size_t kPhotoScale = 1;
#endif

std::string data_url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," +
         base64_encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string stored_list(const std::vector<std::string>& images) {
  json::array list;
  for (const auto& image : images)
    list.emplace_back(image);
  return json::serialize(list);
}

RawResponse ask(std::uint16_t port, std::string_view method, const std::string& target) {
  auto response = http_exchange(port, simple_request(method, target), method == "HEAD");
  if (!response)
    throw std::runtime_error("no answer to " + target);
  return *response;
}

using TaskReferenceTest = ServerTest;

TEST_F(TaskReferenceTest, ReferencesAreServedByPathAsImagesOnly) {
  struct Case {
    std::string stored;  // the reference as the page sent it
    int status;
    std::string type;  // the answered media type
    std::string bytes;
  };
  const std::string bytes = "\x89PNG\r\n\x1a\n<not really>";
  const std::vector<Case> cases = {
      {data_url("image/png", bytes), 200, "image/png", bytes},
      {data_url("IMAGE/JPEG", bytes), 200, "image/jpeg", bytes},
      {data_url("image/webp", bytes), 200, "image/webp", bytes},
      {data_url("image/gif", bytes), 200, "image/gif", bytes},
      {data_url("image/avif", bytes), 200, "image/avif", bytes},
      {data_url("Image/HEIC", bytes), 200, "image/heic", bytes},
      {data_url("image/heif", bytes), 200, "image/heif", bytes},
      {"data:;base64," + base64_encode(std::vector<std::uint8_t>{1, 2, 3}), 200, "image/jpeg",
       "\x01\x02\x03"},
      // Outside input is never answered as a type the browser would render on this origin.
      {data_url("text/html", "<script>alert(1)</script>"), 200, "application/octet-stream",
       "<script>alert(1)</script>"},
      {data_url("image/svg+xml", "<svg/>"), 200, "application/octet-stream", "<svg/>"},
      {data_url("image/pngx", bytes), 200, "application/octet-stream", bytes},
      {"data:image/png;base64,AAA*", 404, "", ""},  // damaged Base64
      {"no comma at all", 404, "", ""},
  };
  std::vector<std::string> stored;
  for (const auto& c : cases)
    stored.push_back(c.stored);
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "failed",
                            .mode = "img2img",
                            .ref_image = stored_list(stored),
                            .created_at = 100},
                           {.id = seed_id(2), .status = "failed", .created_at = 101}});
  start();
  const std::string base = "/api/task_ref/" + seed_id(1) + "/";
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.stored.substr(0, 30));
    const auto response = ask(port_, "GET", base + std::to_string(n));
    EXPECT_EQ(response.status, c.status);
    expect_cors(response);
    if (c.status == 200) {
      EXPECT_EQ(response.header("content-type"), c.type);
      EXPECT_EQ(response.header("cache-control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(response.body, c.bytes);
    } else {
      EXPECT_EQ(response.body, "not found");
    }
  }
  const auto head = ask(port_, "HEAD", base + "0");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "image/png");
  EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
  EXPECT_TRUE(head.body.empty());

  // The 404 rule of the image route, and paths that are no reference route at all.
  struct Miss {
    std::string target;
    std::string body;
  };
  const std::vector<Miss> misses = {
      {base + std::to_string(cases.size()), "not found"},   // past the list
      {base + "99999999999999999999999", ""},               // no index a list can have
      {"/api/task_ref/" + seed_id(2) + "/0", "not found"},  // a task without references
      {"/api/task_ref/01UNKNOWN000000000000000000/0", "not found"},
      {"/api/task_ref_thumb/01UNKNOWN000000000000000000/0", "not found"},
      {base + "01", ""},
      {base + "+1", ""},
      {base + "0/", ""},
      {base, ""},
      {"/api/task_ref/" + seed_id(1), ""},
      {"/api/task_ref//0", ""},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.target);
    const auto response = ask(port_, "GET", miss.target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, miss.body);
    expect_cors(response);
  }
  EXPECT_EQ(ask(port_, "POST", base + "0").status, 405);
}

TEST_F(TaskReferenceTest, ReferenceThumbnailsAreMadeLikeTaskThumbnails) {
  const auto jpeg = make_jpeg(640, 480);
  const std::string photo = "data:image/jpeg;base64," + base64_encode(jpeg);
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "completed",
                            .mode = "img2img",
                            .ref_image = stored_list({photo, data_url("image/png", "not a png")}),
                            .created_at = 100}});
  start();
  const std::string base = "/api/task_ref_thumb/" + seed_id(1) + "/";
  const auto thumbnail = ask(port_, "GET", base + "0");
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_EQ(thumbnail.header("content-type"), "image/webp");
  EXPECT_EQ(thumbnail.header("cache-control"), "public, max-age=31536000, immutable");
  expect_cors(thumbnail);
  EXPECT_TRUE(thumbnail.body.starts_with("RIFF"));
  EXPECT_LT(thumbnail.body.size(), jpeg.size());
  const auto undecodable = ask(port_, "GET", base + "1");
  EXPECT_EQ(undecodable.status, 404);
  EXPECT_EQ(undecodable.body, "not found");
  EXPECT_EQ(ask(port_, "GET", base + "2").status, 404);

  // Deleted, the task has no references to show.
  auto page = WsClient::connect(port_);
  page.read_greeting();
  page.send_json({{"type", "delete_task"}, {"task_id", seed_id(1)}});
  page.read_until("task_deleted");
  EXPECT_EQ(ask(port_, "GET", base + "0").status, 404);
  EXPECT_EQ(ask(port_, "GET", "/api/task_ref/" + seed_id(1) + "/0").status, 404);
}

// Sixty edit tasks of two 4 MiB photos: a fresh page is greeted with paths, in kilobytes,
// and the server holds none of the photos; the same after a restart.
TEST_F(TaskReferenceTest, AFreshPageIsGreetedAfterSixtyEditTasksOfLargeReferences) {
  constexpr int kTasks = 60;
  constexpr std::size_t kPhotoBytes = (4 << 20) / kPhotoScale;
  server_.emplace(start_server(dir_.path(), {"-c", "0"}, kReturnLargeBuffers));
  port_ = server_->port;
  // Two different photos; every task sends both.
  const std::string first = data_url("image/jpeg", std::string(kPhotoBytes, '\x11'));
  const std::string second = data_url("image/png", std::string(kPhotoBytes, '\x22'));
  {
    auto sender = WsClient::connect(port_);
    sender.read_greeting();
    for (int i = 0; i < kTasks; ++i) {
      json::object message{{"type", "add_task"},
                           {"mode", "img2img"},
                           {"prompt", "edit " + std::to_string(i)},
                           {"resolution", "2k"},
                           {"ref_images", json::array{first.c_str(), second.c_str()}}};
      sender.send_json(message);
      auto added = sender.read_until("task_added", 30s);
      ASSERT_EQ(added.at("task").at("ref_images").as_array().size(), 2u);
    }
  }
  const auto expect_small_greeting = [&](const char* when) {
    SCOPED_TRACE(when);
    auto page = WsClient::connect(port_);
    const auto list = page.read(30s);
    ASSERT_TRUE(list) << "the page was not greeted";
    // Two paths a task instead of 11 MiB of Base64.
    EXPECT_LT(list->data.size(), 64u * 1024);
    const auto tasks = json::parse(list->data).at("tasks").as_array();
    ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kTasks));
    const std::string id(tasks[0].at("id").as_string());
    EXPECT_EQ(json::serialize(tasks[0].at("ref_images")),
              "[\"/api/task_ref/" + id + "/0\",\"/api/task_ref/" + id + "/1\"]");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // No photo is held: the registry once held 60 x 11 MiB of them. (The sanitizers keep
    // freed memory in quarantine, so the figure is read without them.)
    EXPECT_LT(memory_figure(server_->process.pid(), "VmRSS"), 200u << 20);
#endif
    const auto photo = ask(port_, "GET", "/api/task_ref/" + id + "/1");
    EXPECT_EQ(photo.status, 200);
    EXPECT_EQ(photo.header("content-type"), "image/png");
    EXPECT_EQ(photo.body, std::string(kPhotoBytes, '\x22'));
  };
  expect_small_greeting("before a restart");

  server_.reset();
  server_.emplace(start_server(dir_.path(), {"-c", "0"}, kReturnLargeBuffers));
  port_ = server_->port;
  expect_small_greeting("after a restart");
}

// Queued edit tasks hold nothing of their references in the server: 20 tasks of 60 MiB of
// data URLs each once took 1.26 GB.
TEST_F(TaskReferenceTest, QueuedEditTasksHoldNoReferenceMemory) {
  constexpr int kTasks = 20;
  server_.emplace(start_server(dir_.path(), {"-c", "0"}, kReturnLargeBuffers));
  port_ = server_->port;
  [[maybe_unused]] const pid_t pid = server_->process.pid();
  // Four photos of 11 MiB, 15 MiB each as data URLs: 60 MiB a task, within the 64 MiB of a
  // message.
  std::vector<std::string> refs;
  for (char fill : {'\x01', '\x02', '\x03', '\x04'})
    refs.push_back(data_url("image/jpeg", std::string((11 << 20) / kPhotoScale, fill)));
  auto page = WsClient::connect(port_);
  page.read_greeting();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::uint64_t idle = memory_figure(pid, "VmRSS");
#endif
  for (int i = 0; i < kTasks; ++i) {
    json::array list;
    for (const auto& ref : refs)
      list.emplace_back(ref);
    page.send_json({{"type", "add_task"},
                    {"mode", "img2img"},
                    {"prompt", "queued " + std::to_string(i)},
                    {"resolution", "4k"},
                    {"ref_images", std::move(list)}},
                   60s);
    auto added = page.read_until("task_added", 60s);
    ASSERT_EQ(added.at("task").at("status").as_string(), "queued");
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Whatever one message needs while it is read and stored, not 20 times 60 MiB. (The
  // sanitizers keep freed memory in quarantine, so the figure is read without them.)
  const std::uint64_t queued = memory_figure(pid, "VmRSS");
  EXPECT_LT(queued, idle + (300u << 20)) << "idle " << idle << ", with the tasks " << queued;
#endif
  page.send_json({{"type", "get_task_list"}});
  const auto list = page.read_until("task_list");
  EXPECT_EQ(list.at("tasks").as_array().size(), static_cast<std::size_t>(kTasks));
}

}  // namespace
}  // namespace corvid::test
