/*
 * Checks read_client_message from both sides: JSON texts that must give an exact ClientMessage,
 * and texts that must give nothing at all. The first two tests are tables run by a loop, so a new
 * rule usually means a new row. The other two build their texts at run time, to probe the prompt
 * bound to the byte and to send megabytes of images through append_json_string and back through
 * the reader.
 */
#include "protocol/client_message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "protocol/server_message.hpp"

namespace corvid {
namespace {

struct ReadCase {
  std::string name;
  std::string text;
  ClientMessage expected;
};

// The defaults stand for a field that is absent or null. An ImageList{} passed here is something
// else: a list that was given and is empty.
AddTask add_task(TaskMode mode, std::string prompt, std::string resolution,
                 std::optional<std::string> aspect_ratio = std::nullopt,
                 std::optional<ImageList> ref_images = std::nullopt) {
  return AddTask{mode, std::move(prompt), std::move(resolution), std::move(aspect_ratio),
                 std::move(ref_images)};
}

// The rows fix what the reader tolerates: keys in any order, null for optional fields, and unknown
// keys of any shape, even repeated ones such as "x":1,"x":2. A key that belongs to another kind of
// message counts as unknown, so a numeric prompt does no harm in get_prompts.
TEST(ReadClientMessage, ReadsEveryKindOfValidMessage) {
  // Absent and given values must stay apart: page null gives GetTaskList{} but page 0 gives
  // GetTaskList{0}, and an empty query is a query. The number rows sit on the upper limits,
  // 4294967295 being 2^32 - 1 for page and 18446744073709551615 being 2^64 - 1 for max_concurrent.
  const std::vector<ReadCase> cases = {
      {"add_task with every field",
       R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k",)"
       R"("aspect_ratio":"16:9","ref_images":["data:image/png;base64,AA==","data:b"]})",
       add_task(TaskMode::img2img, "p", "2k", "16:9",
                ImageList{"data:image/png;base64,AA==", "data:b"})},
      {"add_task with type last",
       R"({"mode":"txt2img","prompt":"p","resolution":"1k","aspect_ratio":"auto","type":"add_task"})",
       add_task(TaskMode::txt2img, "p", "1k", "auto")},
      {"add_task with aspect_ratio null and no ref_images",
       R"({"type":"add_task","mode":"txt2img","prompt":"p","resolution":"4k","aspect_ratio":null})",
       add_task(TaskMode::txt2img, "p", "4k")},
      {"add_task with ref_images null",
       R"({"type":"add_task","mode":"txt2img","prompt":"","resolution":"","ref_images":null})",
       add_task(TaskMode::txt2img, "", "")},
      {"add_task with an empty ref_images list",
       R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k","ref_images":[]})",
       add_task(TaskMode::img2img, "p", "2k", std::nullopt, ImageList{})},
      {"add_task ignores unknown keys of any shape, also keys of other kinds",
       R"({"type":"add_task","extra":{"a":[1,{"b":null}],"c":2.5},"page":"x","task_id":[7],)"
       R"("x":1,"x":2,"mode":"txt2img","prompt":"p","resolution":"2k"})",
       add_task(TaskMode::txt2img, "p", "2k")},
      {"escapes in strings are decoded",
       R"({"type":"save_prompt","prompt":"a\"b\\c\/\n\t\u4e2d\ud83d\ude00 文"})",
       SavePrompt{"a\"b\\c/\n\t\u4e2d\U0001F600 文"}},
      {"cancel_task", R"({"type":"cancel_task","task_id":"01J0"})", CancelTask{"01J0"}},
      {"delete_task", R"({"task_id":"01J1","type":"delete_task"})", DeleteTask{"01J1"}},
      {"delete_prompt", R"({"type":"delete_prompt","prompt_id":"01J2"})", DeletePrompt{"01J2"}},
      {"get_task_list without page", R"({"type":"get_task_list"})", GetTaskList{}},
      {"get_task_list with page null", R"({"type":"get_task_list","page":null})", GetTaskList{}},
      {"get_task_list with page 0", R"({"type":"get_task_list","page":0})", GetTaskList{0}},
      {"get_task_list with the largest page", R"({"type":"get_task_list","page":4294967295})",
       GetTaskList{4294967295U}},
      {"get_task_list with a search: the query as sent, the status as its filter",
       R"({"type":"get_task_list","page":2,"query":" Red  狐狸 ","status":"active"})",
       GetTaskList{2, " Red  狐狸 ", TaskStatusFilter::active}},
      {"get_task_list with an empty query: given, not absent",
       R"({"type":"get_task_list","query":""})", GetTaskList{std::nullopt, ""}},
      {"get_task_list with query and status null: the designed list",
       R"({"type":"get_task_list","query":null,"status":null})", GetTaskList{}},
      {"get_task_list with each status filter", R"({"status":"completed","type":"get_task_list"})",
       GetTaskList{std::nullopt, std::nullopt, TaskStatusFilter::completed}},
      {"get_task_list with status failed", R"({"type":"get_task_list","status":"failed"})",
       GetTaskList{std::nullopt, std::nullopt, TaskStatusFilter::failed}},
      {"get_prompts ignores extra keys", R"({"type":"get_prompts","x":1,"x":2,"prompt":3})",
       GetPrompts{}},
      {"update_config with every field",
       R"({"type":"update_config","api_key":"k","api_url":"http://127.0.0.1:9","max_concurrent":3})",
       UpdateConfig{"k", "http://127.0.0.1:9", 3}},
      {"update_config with no field", R"({"type":"update_config"})", UpdateConfig{}},
      {"update_config with null fields and an unknown key",
       R"({"type":"update_config","api_key":null,"api_url":null,"max_concurrent":null,"z":{}})",
       UpdateConfig{}},
      {"update_config with the largest max_concurrent",
       R"({"type":"update_config","max_concurrent":18446744073709551615})",
       UpdateConfig{std::nullopt, std::nullopt, 18446744073709551615ULL}},
      {"white space around the object", " \t\r\n{ \"type\" : \"get_prompts\" } \t\r\n",
       GetPrompts{}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ClientMessage> read = read_client_message(c.text);
    // An ASSERT is needed because the next line dereferences the optional. It leaves the test at
    // once, so the rows after a rejected one do not run.
    ASSERT_TRUE(read.has_value());
    // Equality of the variant covers the kind as well as the fields: CancelTask{"01J0"} does not
    // equal DeleteTask{"01J0"}.
    EXPECT_TRUE(*read == c.expected);
  }
}

// One bad field must spoil the message: an update_config with a good api_key and a max_concurrent
// of 2.5 yields nothing, not a partial update.
TEST(ReadClientMessage, RejectsInvalidMessagesAsAWhole) {
  // Many rows are the near misses of accepted ones. Page 4294967296 is one above the limit, and
  // 2.0, 1e2 and -0 fail although their values are whole, so the spelling of a number counts. A
  // known key given twice fails even when both values are null or equal. The UTF-8 rows hold a
  // stray byte, an overlong form of "/" under an ignored key, and the first two of the three bytes
  // of U+4E2D.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mode in capitals",
       R"({"type":"add_task","mode":"TXT2IMG","prompt":"p","resolution":"2k"})"},
      {"mode as a number", R"({"type":"add_task","mode":0,"prompt":"p","resolution":"2k"})"},
      {"mode missing", R"({"type":"add_task","prompt":"p","resolution":"2k"})"},
      {"prompt null", R"({"type":"add_task","mode":"txt2img","prompt":null,"resolution":"2k"})"},
      {"resolution a number",
       R"({"type":"add_task","mode":"txt2img","prompt":"p","resolution":2})"},
      {"aspect_ratio a number",
       R"({"type":"add_task","mode":"txt2img","prompt":"p","resolution":"2k","aspect_ratio":1})"},
      {"ref_images with a number",
       R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k","ref_images":["a",1]})"},
      {"ref_images with null",
       R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k","ref_images":["a",null]})"},
      {"ref_images with a nested list",
       R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k","ref_images":[["a"]]})"},
      {"ref_images a string",
       R"({"type":"add_task","mode":"img2img","prompt":"p","resolution":"2k","ref_images":"a"})"},
      {"page with a fraction", R"({"type":"get_task_list","page":2.5})"},
      {"page 2.0", R"({"type":"get_task_list","page":2.0})"},
      {"page with an exponent", R"({"type":"get_task_list","page":1e2})"},
      {"page negative", R"({"type":"get_task_list","page":-1})"},
      {"page minus zero", R"({"type":"get_task_list","page":-0})"},
      {"page above 32 bits", R"({"type":"get_task_list","page":4294967296})"},
      {"page as text", R"({"type":"get_task_list","page":"2"})"},
      {"page true", R"({"type":"get_task_list","page":true})"},
      {"page given twice", R"({"type":"get_task_list","page":null,"page":null})"},
      {"a status that is no filter", R"({"type":"get_task_list","status":"cancelled"})"},
      {"a status in capitals", R"({"type":"get_task_list","status":"Completed"})"},
      {"a status as a number", R"({"type":"get_task_list","status":2})"},
      {"a query that is not text", R"({"type":"get_task_list","query":["fox"]})"},
      {"a query given twice", R"({"type":"get_task_list","query":"a","query":"b"})"},
      {"max_concurrent with a fraction spoils the whole update",
       R"({"type":"update_config","api_key":"k","api_url":"u","max_concurrent":2.5})"},
      {"max_concurrent above 64 bits",
       R"({"type":"update_config","max_concurrent":18446744073709551616})"},
      {"max_concurrent negative", R"({"type":"update_config","max_concurrent":-3})"},
      {"api_key a number", R"({"type":"update_config","api_key":5})"},
      {"task_id twice", R"({"type":"cancel_task","task_id":"a","task_id":"b"})"},
      {"task_id missing", R"({"type":"delete_task"})"},
      {"type twice with the same value", R"({"type":"get_prompts","type":"get_prompts"})"},
      {"type missing", R"({"task_id":"a"})"},
      {"type null", R"({"type":null})"},
      {"type a number", R"({"type":3})"},
      {"type in other letters", R"({"type":"Get_prompts"})"},
      {"type unknown", R"({"type":"get_everything"})"},
      {"trailing garbage", R"({"type":"get_prompts"} x)"},
      {"a second value", R"({"type":"get_prompts"}{})"},
      {"trailing comma after the object", R"({"type":"get_prompts"},)"},
      {"trailing comma inside the object", R"({"type":"get_prompts",})"},
      {"a comment", R"({"type":"get_prompts"} // note)"},
      {"truncated", R"({"type":"get_prompts")"},
      {"array form", R"(["cancel_task","a"])"},
      {"a string", R"("get_prompts")"},
      {"a number", "42"},
      {"null", "null"},
      {"empty text", ""},
      {"only white space", " \n"},
      {"invalid UTF-8 in a prompt", "{\"type\":\"save_prompt\",\"prompt\":\"a\xff\"}"},
      {"overlong UTF-8 in an ignored key", "{\"type\":\"get_prompts\",\"x\":\"\xc0\xaf\"}"},
      {"truncated UTF-8 sequence", "{\"type\":\"save_prompt\",\"prompt\":\"\xe4\xb8\"}"},
  };
  for (const auto& [name, text] : cases) {
    // EXPECT lets the loop go on, so one run names every row that was wrongly accepted.
    EXPECT_FALSE(read_client_message(text).has_value()) << name;
  }
}

// A prompt of a task or of a saved prompt holds at most 65,536 bytes once decoded; a longer
// one makes the message unreadable.
TEST(ReadClientMessage, PromptsAreBoundedInBytes) {
  struct Case {
    std::string name;
    std::string prompt_json;  // the JSON text of the prompt, quotes included
    bool readable;
  };
  const std::string limit(kMaxPromptBytes, 'a');
  // "\u4e2d" is six characters of JSON and three bytes of UTF-8: the bound is on the decoded text.
  std::string escaped_at_limit = "\"" + std::string(kMaxPromptBytes - 3, 'a') + "\\u4e2d\"";
  // With a bound of 65,536 the first text decodes to 65,533 + 3 = 65,536 bytes and fits, though
  // its JSON between the quotes is 65,539 characters long. This one decodes to 65,534 + 3 = 65,537
  // and is one byte over.
  std::string escaped_over = "\"" + std::string(kMaxPromptBytes - 2, 'a') + "\\u4e2d\"";
  const std::vector<Case> cases = {
      {"exactly the bound", "\"" + limit + "\"", true},
      {"one byte over", "\"" + limit + "b\"", false},
      {"escaped character ending at the bound", escaped_at_limit, true},
      {"escaped character passing the bound", escaped_over, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // prompt_json brings its own quotes, so only the closing brace is added after it.
    const std::string add =
        R"({"type":"add_task","mode":"txt2img","resolution":"2k","prompt":)" + c.prompt_json + "}";
    const std::string save = R"({"type":"save_prompt","prompt":)" + c.prompt_json + "}";
    EXPECT_EQ(read_client_message(add).has_value(), c.readable);
    EXPECT_EQ(read_client_message(save).has_value(), c.readable);
  }
}

// Megabytes of reference images go through the reader unchanged, also when escapes split a
// string into many parts.
TEST(ReadClientMessage, LargeReferenceImagesRoundTrip) {
  // Each image is a 22-byte head, 4 MiB of one letter and "==". The letters differ, so images
  // swapped or mixed up by the reader would not compare equal.
  ImageList images;
  for (char fill : {'A', 'Q', 'w'}) {
    images.push_back("data:image/png;base64," + std::string(4 << 20, fill) + "==");
  }
  // Escapes in the middle and at the end of a long string.
  images[1][1 << 20] = '"';
  // A raw line feed is not allowed inside a JSON string, so this byte travels as an escape.
  images[1][3 << 20] = '\n';
  // The last byte becomes a backslash, right before the closing quote. Written without its escape
  // it would swallow that quote and run the string on into the next image.
  images[1].back() = '\\';

  std::string text = R"({"mode":"img2img","prompt":"p","resolution":"2k","ref_images":[)";
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The comma goes between images only; one after the last would make the array invalid JSON.
    if (i != 0) {
      text += ',';
    }
    // append_json_string writes the surrounding quotes too, so none are added here.
    append_json_string(text, images[i]);
  }
  // With type at the end, the reader passes all the image data before it can know which kind of
  // message this is.
  text += R"(],"type":"add_task"})";

  std::optional<ClientMessage> read = read_client_message(text);
  ASSERT_TRUE(read.has_value());
  // get_if gives a null pointer when another kind was read, hence the ASSERT below. The pointer
  // looks into read, which must outlive it.
  AddTask* added = std::get_if<AddTask>(&*read);
  ASSERT_NE(added, nullptr);
  ASSERT_TRUE(added->ref_images.has_value());
  // EXPECT_EQ would print both lists on failure, which here means megabytes of output.
  EXPECT_TRUE(*added->ref_images == images);
}

}  // namespace
}  // namespace corvid
