/*
 * Pins the exact text of the messages sent to pages, and checks the JSON string escaper underneath
 * them. The message tests start from two sample tasks, change a few fields of a copy and compare
 * the written text byte for byte, so key order, spacing and left-out keys all count. The escaper
 * tests compare append_json_string with a simple byte-wise reference over many lengths, positions
 * and byte values. A change of the wire format has to be made in the expected strings here as
 * well.
 */
#include "protocol/server_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "support/json_escape_reference.hpp"

namespace corvid {
namespace {

// Fields not set here keep the defaults of Task, and queued_json spells out what those must look
// like: txt2img, queued, progress 0 and null for the rest.
Task queued_task() {
  Task task;
  task.id = "01J9ZQ3M7K2V4XW8N5R6T0PABC";
  task.prompt = "a cat";
  task.resolution = "2k";
  return task;
}

// The paths in the output come from ref_count: 2 gives the endings /0 and /1 under the id of the
// task.
Task completed_task() {
  Task task = queued_task();
  task.mode = TaskMode::img2img;
  task.aspect_ratio = "16:9";
  task.ref_count = 2;
  // Bytes a value may carry on its way are never written: pages get paths.
  task.ref_images = std::make_shared<const ImageList>(
      ImageList{"data:image/png;base64,iVBO", "data:image/jpeg;base64,/9j/"});
  task.status = TaskStatus::completed;
  task.progress = 100;
  // The characters +, / and = are there on purpose: they must come out as they are, with no
  // backslash before the slash.
  task.image = std::make_shared<const std::string>("data:image/webp;base64,UklGR+/=");
  return task;
}

const std::string queued_json =
    R"({"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC","mode":"txt2img","prompt":"a cat","resolution":"2k",)"
    R"("aspect_ratio":null,"ref_images":null,"status":"queued","progress":0,"error":null})";
// This stops after progress because the tails differ: an image followed by error, error alone, or
// error followed by has_image.
const std::string completed_head =
    R"({"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC","mode":"img2img","prompt":"a cat","resolution":"2k",)"
    R"("aspect_ratio":"16:9","ref_images":["/api/task_ref/01J9ZQ3M7K2V4XW8N5R6T0PABC/0",)"
    R"("/api/task_ref/01J9ZQ3M7K2V4XW8N5R6T0PABC/1"],"status":"completed","progress":100,)";

struct WriteCase {
  std::string name;
  ServerMessage message;
  std::string expected;
};

// The texts are compared as strings rather than parsed, so a reordered key or an added space fails
// the row.
TEST(WriteServerMessage, WritesEachKindExactly) {
  // A task in a list says that it has an image without carrying it: has_image is written after
  // error, and there is no image key.
  Task list_copy = completed_task();
  list_copy.image = nullptr;
  list_copy.has_image = true;

  Task failed = queued_task();
  failed.status = TaskStatus::failed;
  failed.progress = 5;
  failed.error = "请求失败: 超时";

  Task answered_in_words = queued_task();
  answered_in_words.status = TaskStatus::completed;
  answered_in_words.progress = 100;
  answered_in_words.response_text = "只有文字";

  // The registry's bookkeeping flag never reaches a page.
  Task stored_image_only = completed_task();
  // With neither image nor has_image set, the output has neither key; image_stored alone adds
  // nothing.
  stored_image_only.image = nullptr;
  stored_image_only.image_stored = true;

  Task cancelled = queued_task();
  cancelled.status = TaskStatus::cancelled;
  cancelled.progress = 35;
  // The copy is taken after progress is set, so both tasks show 35 and differ only in status.
  Task processing = cancelled;
  processing.status = TaskStatus::processing;

  // A list not counted yet is written as none; an id that is not a plain segment is encoded.
  Task uncounted = queued_task();
  // The count of 3 must be ignored while ref_count_known is false: the expected text is
  // queued_json with its null list.
  uncounted.ref_count = 3;
  uncounted.ref_count_known = false;
  Task odd_id = queued_task();
  // In the path "/" becomes %2F, "?" %3F, "%" %25, the space %20 and the last character its three
  // UTF-8 bytes %E6%96%87. The id field itself keeps the plain text.
  odd_id.id = "a/b?c%d 文";
  odd_id.ref_count = 1;
  Task empty_list = queued_task();
  // A count of 0 writes [], whereas the task without a count writes null.
  empty_list.ref_count = 0;

  // Optional keys appear only when there is something to say: query and status when given, an
  // empty query included, and login_required and key_missing when true. The empty task list
  // carries 2^64 - 1 and 2^32 - 1, which would come out wrong if a number went through a signed or
  // narrower type.
  const std::vector<WriteCase> cases = {
      {"reference list not counted yet", TaskAdded{uncounted},
       R"({"type":"task_added","task":)" + queued_json + "}"},
      {"reference path of an odd id", TaskAdded{odd_id},
       R"({"type":"task_added","task":{"id":"a/b?c%d 文","mode":"txt2img","prompt":"a cat",)"
       R"("resolution":"2k","aspect_ratio":null,"ref_images":["/api/task_ref/a%2Fb%3Fc%25d%20)"
       R"(%E6%96%87/0"],"status":"queued","progress":0,"error":null}})"},
      {"empty reference list", TaskAdded{empty_list},
       R"({"type":"task_added","task":{"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC","mode":"txt2img",)"
       R"("prompt":"a cat","resolution":"2k","aspect_ratio":null,"ref_images":[],)"
       R"("status":"queued","progress":0,"error":null}})"},
      {"queued task in task_added", TaskAdded{queued_task()},
       R"({"type":"task_added","task":)" + queued_json + "}"},
      {"completed task with its image in task_updated", TaskUpdated{completed_task()},
       R"({"type":"task_updated","task":)" + completed_head +
           R"("image":"data:image/webp;base64,UklGR+/=","error":null}})"},
      {"list copy with has_image", TaskList{{list_copy, queued_task()}, 130, 3},
       R"({"type":"task_list","tasks":[)" + completed_head + R"("error":null,"has_image":true},)" +
           queued_json + R"(],"total":130,"page":3})"},
      {"task list of a search carries its filter back after page",
       TaskList{{queued_task()}, 1, 2, "Fox \"红\"", TaskStatusFilter::active},
       R"({"type":"task_list","tasks":[)" + queued_json +
           R"(],"total":1,"page":2,"query":"Fox \"红\"","status":"active"})"},
      {"task list of a status filter alone has no query",
       TaskList{{}, 0, 1, std::nullopt, TaskStatusFilter::failed},
       R"({"type":"task_list","tasks":[],"total":0,"page":1,"status":"failed"})"},
      {"task list of an empty query", TaskList{{}, 0, 1, ""},
       R"({"type":"task_list","tasks":[],"total":0,"page":1,"query":""})"},
      {"empty task list", TaskList{{}, 18446744073709551615ULL, 4294967295U},
       R"({"type":"task_list","tasks":[],"total":18446744073709551615,"page":4294967295})"},
      {"failed task", TaskUpdated{failed},
       R"({"type":"task_updated","task":{"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC","mode":"txt2img",)"
       R"("prompt":"a cat","resolution":"2k","aspect_ratio":null,"ref_images":null,)"
       R"("status":"failed","progress":5,"error":"请求失败: 超时"}})"},
      {"response text", TaskUpdated{answered_in_words},
       R"({"type":"task_updated","task":{"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC","mode":"txt2img",)"
       R"("prompt":"a cat","resolution":"2k","aspect_ratio":null,"ref_images":null,)"
       R"("status":"completed","progress":100,"error":null,"response_text":"只有文字"}})"},
      {"image kept only in the store", TaskUpdated{stored_image_only},
       R"({"type":"task_updated","task":)" + completed_head + R"("error":null}})"},
      {"cancelled and processing statuses", TaskList{{cancelled, processing}, 2, 1},
       R"({"type":"task_list","tasks":[{"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC","mode":"txt2img",)"
       R"("prompt":"a cat","resolution":"2k","aspect_ratio":null,"ref_images":null,)"
       R"("status":"cancelled","progress":35,"error":null},{"id":"01J9ZQ3M7K2V4XW8N5R6T0PABC",)"
       R"("mode":"txt2img","prompt":"a cat","resolution":"2k","aspect_ratio":null,)"
       R"("ref_images":null,"status":"processing","progress":35,"error":null}],"total":2,"page":1})"},
      {"task_deleted", TaskDeleted{"01J9ZQ3M7K2V4XW8N5R6T0PABC"},
       R"({"type":"task_deleted","task_id":"01J9ZQ3M7K2V4XW8N5R6T0PABC"})"},
      {"config", ConfigMessage{"AIza****wxyz", "https://example.test/v1beta/models/m:gen", 20},
       R"({"type":"config","api_key":"AIza****wxyz",)"
       R"("api_url":"https://example.test/v1beta/models/m:gen","max_concurrent":20})"},
      {"config with an access password",
       ConfigMessage{"", "http://127.0.0.1:9/x", 3, /*login_required=*/true},
       R"({"type":"config","api_key":"","api_url":"http://127.0.0.1:9/x","max_concurrent":3,)"
       R"("login_required":true})"},
      {"config with the placeholder key",
       ConfigMessage{"****", "http://127.0.0.1:9/x", 3, /*login_required=*/true,
                     /*key_missing=*/true},
       R"({"type":"config","api_key":"****","api_url":"http://127.0.0.1:9/x","max_concurrent":3,)"
       R"("login_required":true,"key_missing":true})"},
      {"prompt_list",
       PromptList{{SavedPrompt{"01JA", "one", 1700000000}, SavedPrompt{"01JB", "two", -1}}},
       R"({"type":"prompt_list","prompts":[{"id":"01JA","prompt":"one","created_at":1700000000},)"
       R"({"id":"01JB","prompt":"two","created_at":-1}]})"},
      {"empty prompt_list", PromptList{}, R"({"type":"prompt_list","prompts":[]})"},
      {"prompt_saved", PromptSaved{SavedPrompt{"01JC", "three", 42}},
       R"({"type":"prompt_saved","prompt":{"id":"01JC","prompt":"three","created_at":42}})"},
      {"prompt_deleted", PromptDeleted{"01JC"}, R"({"type":"prompt_deleted","prompt_id":"01JC"})"},
      {"stats", StatsMessage{TaskStats{4294967295U, 0, 7}},
       R"({"type":"stats","total_completed":4294967295,"today_completed":0,"week_completed":7})"},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
  }
  // make_frame must hold the same text as write_server_message; the first row stands for all kinds
  // here.
  EXPECT_EQ(*make_frame(cases.front().message), cases.front().expected);
}

TEST(WriteServerMessage, PromptComesBackWithOnlyTheRequiredEscapes) {
  const std::string prompt = "say \"hi\" \\ now\nline two\r\n\t\b\f\x01\x1f\x7f 画一只猫 ☕";
  const std::string escaped = R"("say \"hi\" \\ now\nline two\r\n\t\b\f\u0001\u001f)"
                              "\x7f 画一只猫 ☕\"";

  EXPECT_EQ(write_server_message(PromptSaved{SavedPrompt{"01JD", prompt, 9}}),
            R"({"type":"prompt_saved","prompt":{"id":"01JD","prompt":)" + escaped +
                R"(,"created_at":9}})");

  Task task = queued_task();
  task.prompt = prompt;
  const std::string written = write_server_message(TaskAdded{task});
  // Searching with the neighbouring keys fixes both ends of the value, so an extra or missing byte
  // at either end is found too.
  EXPECT_NE(written.find(R"("prompt":)" + escaped + R"(,"resolution")"), std::string::npos)
      << written;
}

// The escaper works on blocks of bytes; an escape at any position of a block, bytes above
// 0x7f (negative as signed chars) and runs of every length must come out as a byte-wise
// escaper writes them.
std::string escape_byte_by_byte(std::string_view text) {
  // The reference escapes only the content, while append_json_string also writes the quotes, so
  // they are added here.
  return "\"" + test::json_escaped_byte_by_byte(text) + "\"";
}

TEST(AppendJsonString, EscapesAtEveryPositionOfABlock) {
  constexpr std::string_view base64_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length is given because the text holds a zero byte; without it the string would end after
  // the first two characters.
  const std::string specials = std::string("\"\\\x00\x1f\n\x7f\x80\xe4\xff ", 10);
  // Length 0 runs no inner loop; the empty text is checked in EveryByteValue. The others make
  // 2,485 pairs of length and position, each tried with 10 bytes.
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : specials) {
        std::string text(length, 'a');
        for (std::size_t i = 0; i < length; ++i) {
          // Neighbouring bytes differ, so a byte that is lost, doubled or shifted shows in the
          // result.
          text[i] = base64_alphabet[i % 64];
        }
        text[at] = special;
        // Text already in the output must survive, since the function appends.
        std::string out = "prefix";
        append_json_string(out, text);
        ASSERT_EQ(out, "prefix" + escape_byte_by_byte(text))
            << "length " << length << " at " << at << " byte " << int(special);
      }
    }
  }
}

// Texts of images are long enough to take the path for large copies; an escape right at
// its start, at block edges or near its end, and any alignment of the output, must not
// change what is written.
TEST(AppendJsonString, LargeTextsWithEscapesAtBlockEdges) {
  // The extra 100 bytes keep the size from being a multiple of 32 or 64, so a remainder is left
  // after the last full block.
  const std::size_t size = (1 << 20) + 100;
  std::string base(size, 'A');
  for (std::size_t i = 0; i < size; ++i) {
    // A period of 26 does not divide 32 or 64, so a block copied to the wrong neighbouring place
    // changes the text.
    base[i] = static_cast<char>('A' + i % 26);
  }
  const std::vector<std::size_t> positions = {
      0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 4096, size / 2, size - 65, size - 33, size - 1};
  for (std::size_t prefix : {0, 1, 7, 31}) {
    for (std::size_t at : positions) {
      std::string text = base;
      text[at] = '"';
      // A second escape follows 40 bytes later, held to the last byte near the end: from size - 33
      // it lands on size - 1. For the position size - 1 both fall on the same byte and \x05
      // replaces the quote.
      text[std::min(at + 40, size - 1)] = '\x05';
      std::string out(prefix, '[');
      append_json_string(out, text);
      ASSERT_TRUE(out == std::string(prefix, '[') + escape_byte_by_byte(text))
          << "prefix " << prefix << " escape at " << at;
    }
    // Without any escape the whole text must come through as one unchanged run between quotes.
    std::string out(prefix, '[');
    append_json_string(out, base);
    ASSERT_TRUE(out == std::string(prefix, '[') + '"' + base + '"') << "prefix " << prefix;
  }
}

TEST(AppendJsonString, EveryByteValue) {
  std::string text;
  // The counter is an int because a char cannot reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    text += static_cast<char>(c);
  }
  std::string out;
  append_json_string(out, text);
  EXPECT_EQ(out, escape_byte_by_byte(text));
  // The output is emptied first because the function appends; an empty text must still give its
  // two quotes.
  out.clear();
  append_json_string(out, "");
  EXPECT_EQ(out, "\"\"");
}

}  // namespace
}  // namespace corvid
