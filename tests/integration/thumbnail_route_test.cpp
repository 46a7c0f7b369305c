// The gallery thumbnail route of the real executable: sizes and coding of the thumbnails, the
// headers they share with the image route, the answers for tasks without a usable image, and
// the thumbnail cache forgetting deleted tasks.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "image/image_conversion.hpp"
#include "integration/server_probe.hpp"
#include "store/store_fixture.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A stored result as the conversion writes it: the JPEG re-encoded as lossless WebP.
std::string stored_webp(int width, int height) {
  auto converted = convert_to_webp(base64_encode(make_jpeg(width, height)));
  if (!converted)
    throw std::runtime_error(converted.error());
  return "data:image/webp;base64," + *converted;
}

std::string stored_jpeg(int width, int height) {
  return "data:image/jpeg;base64," + base64_encode(make_jpeg(width, height));
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::string thumb_target(const std::string& id) {
  return "/api/task_thumb/" + id;
}

RawResponse ask(std::uint16_t port, std::string_view request, bool head = false) {
  auto response = http_exchange(port, request, head, std::chrono::seconds(30));
  if (!response)
    throw std::runtime_error("no answer to: " + std::string(request.substr(0, 80)));
  return *response;
}

class ThumbnailRouteTest : public ServerTest {
 protected:
  SeedTask completed(int n, std::string image) {
    return {.id = seed_id(n), .status = "completed", .image = std::move(image), .created_at = n};
  }
};

TEST_F(ThumbnailRouteTest, ThumbnailsAreSmallLossyWebPWithTheAspectKept) {
  struct Case {
    std::string name;
    std::string image;
    int width, height;  // of the thumbnail
  };
  const std::vector<Case> cases = {
      {"landscape", stored_webp(1600, 900), 640, 360},
      {"portrait", stored_webp(700, 1000), 448, 640},
      {"odd aspect rounds", stored_webp(2000, 333), 640, 107},
      {"small image is not enlarged", stored_webp(300, 200), 300, 200},
      {"exactly the limit", stored_webp(640, 480), 640, 480},
      {"stored JPEG fallback", stored_jpeg(1000, 500), 640, 320},
  };
  std::vector<SeedTask> seeds;
  for (std::size_t i = 0; i < cases.size(); ++i)
    seeds.push_back(completed(static_cast<int>(i + 1), cases[i].image));
  seed_tasks(dir_.path(), seeds);
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto response = ask(port_, simple_request("GET", thumb_target(seed_id(int(i + 1)))));
    ASSERT_EQ(response.status, 200);
    expect_cors(response);
    EXPECT_EQ(response.header("content-type"), "image/webp");
    EXPECT_EQ(response.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(response.count("cache-control"), 1u);
    const Bytes body = bytes_of(response.body);
    EXPECT_FALSE(is_lossless_webp(body));
    const RgbImage pixels = decode_webp(body);
    EXPECT_EQ(pixels.width, c.width);
    EXPECT_EQ(pixels.height, c.height);

    const auto head = ask(port_, simple_request("HEAD", thumb_target(seed_id(int(i + 1)))), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "image/webp");
    EXPECT_EQ(head.header("content-length"), std::to_string(body.size()));
    EXPECT_TRUE(head.body.empty());
    // A second request is answered with the same thumbnail.
    EXPECT_EQ(ask(port_, simple_request("GET", thumb_target(seed_id(int(i + 1))))).body,
              response.body);
  }
}

TEST_F(ThumbnailRouteTest, TasksWithoutADecodableImageAreNotFound) {
  std::string webp = stored_webp(800, 600);
  auto bytes = *base64_decode(webp.substr(webp.find(',') + 1));
  Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  Bytes scrambled = bytes;
  for (std::size_t i = 40; i < scrambled.size(); ++i)
    scrambled[i] = static_cast<std::uint8_t>(scrambled[i] * 31 + 7);
  const Bytes png_header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  struct Case {
    std::string name;
    std::optional<std::string> image;  // nullopt: no row at all
    std::string status = "completed";
  };
  const std::vector<Case> cases = {
      {"unknown id", std::nullopt},
      {"task without image", std::nullopt, "queued"},
      {"WebP cut in half", "data:image/webp;base64," + base64_encode(cut)},
      {"WebP with damaged data", "data:image/webp;base64," + base64_encode(scrambled)},
      {"PNG fallback", "data:image/png;base64," + base64_encode(png_header)},
      {"not an image", "data:image/webp;base64," + base64_encode(bytes_of("plain words"))},
      {"damaged Base64", "data:image/webp;base64,AAA*"},
      {"not a data URL", "no comma"},
  };
  std::vector<SeedTask> seeds;
  for (std::size_t i = 1; i < cases.size(); ++i) {
    const auto& c = cases[i];
    seeds.push_back({.id = seed_id(int(i)),
                     .status = c.status,
                     .image = c.image,
                     .created_at = std::int64_t(i)});
  }
  seeds.push_back(completed(100, webp));
  seed_tasks(dir_.path(), seeds);
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = i == 0 ? "01UNKNOWN0000000000000000" : seed_id(int(i));
    for (std::string_view method : {"GET", "HEAD"}) {
      const auto response = ask(port_, simple_request(method, thumb_target(id)), method == "HEAD");
      EXPECT_EQ(response.status, 404);
      expect_cors(response);
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.body, method == "GET" ? "not found" : "");
    }
  }
  const auto invalid = ask(port_, simple_request("GET", "/api/task_thumb/%FF%FE"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_TRUE(invalid.body.starts_with("Invalid URL: ")) << invalid.body;
  // A failed decode leaves the server serving the good ones.
  EXPECT_EQ(ask(port_, simple_request("GET", thumb_target(seed_id(100)))).status, 200);
  expect_fresh_greeting();
}

TEST_F(ThumbnailRouteTest, ConcurrentFirstRequestsGetTheSameThumbnail) {
  seed_tasks(dir_.path(), {completed(1, stored_webp(2048, 1536))});
  start();
  std::vector<std::future<RawResponse>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      return ask(port_, simple_request("GET", thumb_target(seed_id(1))));
    }));
  }
  const RawResponse first = answers[0].get();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(decode_webp(bytes_of(first.body)).width, 640);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const RawResponse other = answers[i].get();
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, first.body);
  }
}

TEST_F(ThumbnailRouteTest, DeletingATaskDropsItsCachedThumbnail) {
  seed_tasks(dir_.path(), {completed(1, stored_webp(900, 900)), completed(2, stored_webp(90, 90))});
  start();
  const std::string get = simple_request("GET", thumb_target(seed_id(1)));
  ASSERT_EQ(ask(port_, get).status, 200);  // now in the cache
  ASSERT_EQ(ask(port_, simple_request("GET", thumb_target(seed_id(2)))).status, 200);
  auto page = WsClient::connect(port_);
  page.read_greeting();
  page.send_json({{"type", "delete_task"}, {"task_id", seed_id(1)}});
  page.read_until("task_deleted");
  const auto after = ask(port_, get);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "not found");
  EXPECT_EQ(ask(port_, simple_request("GET", thumb_target(seed_id(2)))).status, 200);
  EXPECT_EQ(ask(port_, simple_request("GET", "/api/task_image/" + seed_id(1))).status, 404);
}

TEST_F(ThumbnailRouteTest, ARequestAfterADeleteIsNotAnsweredFromAJobStartedBefore) {
  // Reducing a 2K result takes long enough that the delete and the second request come while
  // the first request's job is still running. Should the job end first, both answers are 404
  // anyway: the delete then finds the thumbnail in the cache and drops it.
  seed_tasks(dir_.path(), {completed(1, stored_webp(2048, 2048))});
  start();
  auto page = WsClient::connect(port_);
  page.read_greeting();
  const std::string get = simple_request("GET", thumb_target(seed_id(1)));
  auto first = std::async(std::launch::async, [&] { return ask(port_, get); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  page.send_json({{"type", "delete_task"}, {"task_id", seed_id(1)}});
  page.read_until("task_deleted");
  const RawResponse after = ask(port_, get);
  EXPECT_EQ(first.get().status, 404);
  ASSERT_EQ(after.status, 404);  // before the body, which would be a whole WebP otherwise
  EXPECT_EQ(after.body, "not found");
}

// An id the registry does not hold, or a task without an image, is answered without the
// store: with another connection holding the file's exclusive lock, a store read would wait
// for the busy timeout (5 s) before it failed.
TEST_F(ThumbnailRouteTest, MissingImagesAreAnsweredWithoutWaitingForTheStore) {
  seed_tasks(dir_.path(), {completed(1, stored_webp(90, 90)), {.id = seed_id(2)}});
  start();
  {
    RawDb holder(dir_.path() / "corvid.db");
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), "");
    for (const char* prefix : {"/api/task_image/", "/api/task_thumb/"}) {
      for (const std::string& id : {std::string("01UNKNOWN"), seed_id(3), seed_id(2)}) {
        SCOPED_TRACE(std::string(prefix) + id);
        const auto started = std::chrono::steady_clock::now();
        const auto response = ask(port_, simple_request("GET", std::string(prefix) + id));
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, "not found");
        expect_cors(response);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      }
    }
    ASSERT_EQ(holder.exec("COMMIT"), "");
  }
  for (const char* prefix : {"/api/task_image/", "/api/task_thumb/"})
    EXPECT_EQ(ask(port_, simple_request("GET", std::string(prefix) + seed_id(1))).status, 200)
        << prefix;
}

// The thumbnail file keeps what was made; a row goes with its task, also when the task was
// deleted while the server was not running.
TEST_F(ThumbnailRouteTest, TheThumbnailFileKeepsOnlyTheThumbnailsOfTasksThatRemain) {
  seed_tasks(dir_.path(), {completed(1, stored_webp(300, 200)), completed(2, stored_webp(200, 300)),
                           completed(3, stored_webp(90, 90))});
  start();
  for (int n : {1, 2, 3})
    ASSERT_EQ(ask(port_, simple_request("GET", thumb_target(seed_id(n)))).status, 200);
  const auto file = dir_.path() / "corvid-thumbs.db";
  EXPECT_EQ(query_column(file, "SELECT id FROM thumbnails ORDER BY id"),
            (std::vector<std::string>{seed_id(1), seed_id(2), seed_id(3)}));
  {
    auto page = WsClient::connect(port_);
    page.read_greeting();
    page.send_json({{"type", "delete_task"}, {"task_id", seed_id(1)}});
    page.read_until("task_deleted");
  }
  EXPECT_EQ(query_column(file, "SELECT id FROM thumbnails ORDER BY id"),
            (std::vector<std::string>{seed_id(2), seed_id(3)}));
  server_.reset();
  // Another program deletes a task while the server is stopped.
  query_column(db(), "DELETE FROM tasks WHERE id = '" + seed_id(2) + "' RETURNING id");
  start();
  EXPECT_EQ(query_column(file, "SELECT id FROM thumbnails ORDER BY id"),
            (std::vector<std::string>{seed_id(3)}));
}

// The file is only a cache: removed while the server runs, or damaged before it starts, it is
// made again at its next use and the thumbnails are served as before.
TEST_F(ThumbnailRouteTest, ARemovedOrDamagedThumbnailFileIsMadeAgain) {
  struct Case {
    std::string name;
    bool damage_before_start;
  };
  for (const Case& c : {Case{"removed while running", false}, Case{"damaged", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    seed_tasks(dir.path(),
               {completed(1, stored_webp(300, 200)), completed(2, stored_webp(90, 90))});
    const auto file = dir.path() / "corvid-thumbs.db";
    if (c.damage_before_start)
      write_file(file, std::string(8192, 'x'));
    auto server = start_server(dir.path(), {"-c", "0"});
    ASSERT_EQ(ask(server.port, simple_request("GET", thumb_target(seed_id(1)))).status, 200);
    if (!c.damage_before_start)
      std::filesystem::remove(file);
    const auto response = ask(server.port, simple_request("GET", thumb_target(seed_id(2))));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "image/webp");
    const std::vector<std::string> expected = c.damage_before_start
                                                  ? std::vector<std::string>{seed_id(1), seed_id(2)}
                                                  : std::vector<std::string>{seed_id(2)};
    EXPECT_EQ(query_column(file, "SELECT id FROM thumbnails ORDER BY id"), expected);
  }
}

}  // namespace
}  // namespace corvid::test
