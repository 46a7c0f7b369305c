// WebSocket messages with images: writing a task_updated that carries a 10 MB result image,
// reading an add_task with three 10 MB reference images, and writing the greeting's task list
// of a page of 60 edit tasks, each with two 4 MiB photos as references (sent by path, so the
// list is kilobytes; its counters give its size next to the size of the photos' data URLs it
// once carried). Each is measured next to its reference in the same run: one allocation and
// copy of the same bytes, and Boost.JSON's DOM serializer / parser doing the same work.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"

namespace {

using namespace corvid;

constexpr std::size_t image_size = 10 << 20;

std::string data_url() {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "data:image/webp;base64,";
  for (std::size_t i = 0; text.size() < image_size; ++i) {
    text += alphabet[(i * 7919) % alphabet.size()];
  }
  return text;
}

Task completed_task() {
  Task task;
  task.id = "01J9ZQ3M7K2V4XW8N5R6T0PABC";
  task.prompt = "a cat on a chair";
  task.resolution = "2k";
  task.status = TaskStatus::completed;
  task.progress = 100;
  task.image = std::make_shared<const std::string>(data_url());
  return task;
}

std::string add_task_text() {
  std::string text =
      R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k","ref_images":[)";
  const std::string image = data_url();
  for (int i = 0; i < 3; ++i) {
    if (i != 0) {
      text += ',';
    }
    append_json_string(text, image);
  }
  return text + "]}";
}

void reference_copy_image(benchmark::State& state) {
  const std::string image = data_url();
  for (auto _ : state) {
    std::string out;
    out.reserve(image.size() + 512);
    out.append(image);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void write_task_updated(benchmark::State& state) {
  const ServerMessage message = TaskUpdated{completed_task()};
  for (auto _ : state) {
    SharedFrame frame = make_frame(message);
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_size));
}

void reference_boost_serialize(benchmark::State& state) {
  const std::string image = data_url();
  for (auto _ : state) {
    boost::json::object task;
    task["image"] = image;
    boost::json::object message;
    message["type"] = "task_updated";
    message["task"] = std::move(task);
    std::string text = boost::json::serialize(message);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void reference_copy_message(benchmark::State& state) {
  const std::string text = add_task_text();
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_add_task(benchmark::State& state) {
  const std::string text = add_task_text();
  for (auto _ : state) {
    std::optional<ClientMessage> message = read_client_message(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void reference_boost_parse(benchmark::State& state) {
  const std::string text = add_task_text();
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A page of 60 edit tasks as a greeting lists them: failed, two references each, no image.
constexpr int kPageTasks = 60;
constexpr std::size_t kPhotoBytes = 4 << 20;

std::vector<Task> edit_task_page() {
  std::vector<Task> tasks;
  for (int i = 0; i < kPageTasks; ++i) {
    Task task;
    task.id = "01J9ZQ3M7K2V4XW8N5R6T0P" + std::to_string(100 + i);
    task.mode = TaskMode::img2img;
    task.prompt = "把天空改成紫色，保留乌鸦的轮廓 " + std::to_string(i);
    task.resolution = "2k";
    task.aspect_ratio = "auto";
    task.ref_count = 2;
    task.status = TaskStatus::failed;
    task.progress = 5;
    task.error = "API 错误: 503 Service Unavailable";
    tasks.push_back(std::move(task));
  }
  return tasks;
}

void write_greeting_of_edit_tasks(benchmark::State& state) {
  const ServerMessage message = TaskList{edit_task_page(), kPageTasks, 1};
  std::size_t size = 0;
  for (auto _ : state) {
    SharedFrame frame = make_frame(message);
    size = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  // What the same list held while references travelled as data URLs: two photos a task, as
  // Base64 behind "data:image/jpeg;base64,".
  const std::size_t data_url_bytes = 23 + (kPhotoBytes + 2) / 3 * 4;
  const double carried = static_cast<double>(kPageTasks) * 2 * data_url_bytes;
  state.counters["frame_KiB"] = static_cast<double>(size) / 1024;
  state.counters["refs_as_data_URLs_MiB"] = carried / (1024 * 1024);
  state.counters["ratio_to_data_URL_form"] =
      static_cast<double>(size) / (carried + static_cast<double>(size));
}

void reference_boost_serialize_greeting(benchmark::State& state) {
  const std::vector<Task> tasks = edit_task_page();
  for (auto _ : state) {
    boost::json::array list;
    for (const Task& task : tasks) {
      boost::json::array refs;
      for (std::uint32_t n = 0; n < *task.ref_count; ++n)
        refs.emplace_back("/api/task_ref/" + task.id + "/" + std::to_string(n));
      list.emplace_back(boost::json::object{{"id", task.id},
                                            {"mode", "img2img"},
                                            {"prompt", task.prompt},
                                            {"resolution", task.resolution},
                                            {"aspect_ratio", *task.aspect_ratio},
                                            {"ref_images", std::move(refs)},
                                            {"status", "failed"},
                                            {"progress", task.progress},
                                            {"error", *task.error}});
    }
    boost::json::object message{{"type", "task_list"}, {"tasks", std::move(list)}};
    message["total"] = kPageTasks;
    message["page"] = 1;
    std::string text = boost::json::serialize(message);
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(reference_copy_image);
BENCHMARK(write_task_updated);
BENCHMARK(reference_boost_serialize);
BENCHMARK(reference_copy_message);
BENCHMARK(read_add_task);
BENCHMARK(reference_boost_parse);
BENCHMARK(write_greeting_of_edit_tasks);
BENCHMARK(reference_boost_serialize_greeting);

}  // namespace

BENCHMARK_MAIN();
