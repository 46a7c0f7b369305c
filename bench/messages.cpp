// WebSocket messages with images: writing a task_updated that carries a 10 MB result image,
// and reading an add_task with three 10 MB reference images. Each is measured next to its
// reference in the same run: one allocation and copy of the same bytes, and Boost.JSON's
// DOM serializer / parser doing the same work.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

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

BENCHMARK(reference_copy_image);
BENCHMARK(write_task_updated);
BENCHMARK(reference_boost_serialize);
BENCHMARK(reference_copy_message);
BENCHMARK(read_add_task);
BENCHMARK(reference_boost_parse);

}  // namespace

BENCHMARK_MAIN();
