/*
 * Turns each kind of server message into one compact JSON text. write_server_message visits the
 * variant, reserves room from the estimated_size overload for the held type, then lets the
 * matching write_message append to the same string. Tasks and saved prompts go through two shared
 * writers, so an object looks the same alone and inside a list. Every writer only appends, so the
 * order of the calls is the order of the keys. A new type in the variant needs both an
 * estimated_size and a write_message overload, or the visit does not compile.
 */
#include "protocol/server_message.hpp"

#include <charconv>
#include <concepts>
#include <string_view>

#include "core/json_text.hpp"

namespace corvid {
namespace {

// Limited to unsigned types so that a signed argument of any width goes to the std::int64_t
// overload below instead of being taken here.
template <std::unsigned_integral Number>
void append_decimal(std::string& out, Number value) {
  // The longest 64-bit value has 20 digits, so to_chars always fits and its error code needs no
  // check. It writes no terminating zero, hence the append by pointer range.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_decimal(std::string& out, std::int64_t value) {
  // The lowest 64-bit value takes 20 characters, 19 digits and the minus sign.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Absent becomes a JSON null and the key stays; an empty string that is present is still written
// as a string.
void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

// The four characters of a written null are left to object_overhead.
std::size_t size_of(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

// A reference image is written as its path: this, the percent-encoded task id, "/" and the
// index.
constexpr std::string_view kReferencePath = "/api/task_ref/";

// The task id as one path segment: everything but the unreserved characters of RFC 3986
// percent-encoded (ids are ULIDs, but a store written elsewhere may hold anything).
void append_path_segment(std::string& out, std::string_view segment) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : segment) {
    // Where char is signed, a byte above 0x7F would be negative, and its shifted value would index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    // Plain ranges keep the test independent of the locale, which isalnum would follow.
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // High half first: a space (0x20) becomes %20 and a slash (0x2F) becomes %2F, so an id can
      // never split into two segments.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

// Room for the keys, numbers and punctuation of one Task or SavedPrompt object.
constexpr std::size_t object_overhead = 256;

// An upper estimate of the written size, so that the output is allocated once: a
// completed task carries its whole image. Only escapes (rare, short texts) can exceed it.
std::size_t estimated_size(const Task& task) {
  std::size_t size = object_overhead + task.id.size() + task.prompt.size() +
                     task.resolution.size() + size_of(task.aspect_ratio) + size_of(task.error) +
                     size_of(task.response_text);
  if (task.ref_count_known && task.ref_count) {
    // Percent-encoding at worst triples the id. The 16 covers the two quotes, the slash, the comma
    // and an index of up to 10 digits, 14 in all. An id of 26 characters gives 14 + 78 + 16 = 108
    // bytes per reference.
    size += std::size_t{*task.ref_count} * (kReferencePath.size() + 3 * task.id.size() + 16);
  }
  if (task.image) {
    size += task.image->size();
  }
  return size;
}

std::size_t estimated_size(const SavedPrompt& prompt) {
  return object_overhead + prompt.id.size() + prompt.prompt.size();
}

std::size_t estimated_size(const TaskAdded& m) {
  return estimated_size(m.task);
}
std::size_t estimated_size(const TaskUpdated& m) {
  return estimated_size(m.task);
}
std::size_t estimated_size(const TaskDeleted& m) {
  // The fixed text around the id is covered by the object_overhead that write_server_message adds
  // to every estimate.
  return m.task_id.size();
}
std::size_t estimated_size(const TaskList& m) {
  std::size_t size = 0;
  for (const Task& task : m.tasks) {
    // Each task brings its own object_overhead, which also pays for the comma before it.
    size += estimated_size(task);
  }
  return size;
}
std::size_t estimated_size(const ConfigMessage& m) {
  return m.api_key.size() + m.api_url.size();
}
std::size_t estimated_size(const ConfigNotSaved& m) {
  return m.error.size();
}
std::size_t estimated_size(const PromptList& m) {
  std::size_t size = 0;
  for (const SavedPrompt& prompt : m.prompts) {
    size += estimated_size(prompt);
  }
  return size;
}
std::size_t estimated_size(const PromptSaved& m) {
  return estimated_size(m.prompt);
}
std::size_t estimated_size(const PromptDeleted& m) {
  return m.prompt_id.size();
}
std::size_t estimated_size(const StatsMessage&) {
  // Three numbers of at most 20 digits and their keys fit in the object_overhead added by the
  // caller.
  return 0;
}

void write_message(std::string& out, const TaskAdded& m) {
  out.append(R"({"type":"task_added","task":)");
  write_task_json(out, m.task);
  out.push_back('}');
}

void write_message(std::string& out, const TaskUpdated& m) {
  out.append(R"({"type":"task_updated","task":)");
  write_task_json(out, m.task);
  out.push_back('}');
}

void write_message(std::string& out, const TaskDeleted& m) {
  out.append(R"({"type":"task_deleted","task_id":)");
  append_json_string(out, m.task_id);
  out.push_back('}');
}

void write_message(std::string& out, const TaskList& m) {
  out.append(R"({"type":"task_list","tasks":[)");
  for (std::size_t i = 0; i < m.tasks.size(); ++i) {
    // The comma goes before every element but the first, so an empty list comes out as [] with
    // nothing to trim.
    if (i != 0) {
      out.push_back(',');
    }
    write_task_json(out, m.tasks[i]);
  }
  out.append(R"(],"total":)");
  append_decimal(out, m.total);
  out.append(R"(,"page":)");
  append_decimal(out, m.page);
  // Tests presence, not content: a query that was given but is empty is still echoed.
  if (m.query) {
    out.append(R"(,"query":)");
    append_json_string(out, *m.query);
  }
  if (m.status) {
    out.append(R"(,"status":")");
    // Appended between hand-written quotes without escaping, so the filter's text must never hold
    // a quote, a backslash or a control character.
    out.append(to_text(*m.status));
    out.push_back('"');
  }
  out.push_back('}');
}

void write_message(std::string& out, const ConfigMessage& m) {
  out.append(R"({"type":"config","api_key":)");
  append_json_string(out, m.api_key);
  out.append(R"(,"api_url":)");
  append_json_string(out, m.api_url);
  out.append(R"(,"max_concurrent":)");
  append_decimal(out, m.max_concurrent);
  if (m.login_required)
    out.append(R"(,"login_required":true)");
  if (m.key_missing)
    out.append(R"(,"key_missing":true)");
  out.push_back('}');
}

void write_message(std::string& out, const ConfigNotSaved& m) {
  out.append(R"({"type":"config_not_saved","error":)");
  append_json_string(out, m.error);
  out.push_back('}');
}

void write_message(std::string& out, const PromptList& m) {
  out.append(R"({"type":"prompt_list","prompts":[)");
  for (std::size_t i = 0; i < m.prompts.size(); ++i) {
    if (i != 0) {
      out.push_back(',');
    }
    write_saved_prompt_json(out, m.prompts[i]);
  }
  out.append("]}");
}

void write_message(std::string& out, const PromptSaved& m) {
  out.append(R"({"type":"prompt_saved","prompt":)");
  write_saved_prompt_json(out, m.prompt);
  out.push_back('}');
}

void write_message(std::string& out, const PromptDeleted& m) {
  out.append(R"({"type":"prompt_deleted","prompt_id":)");
  append_json_string(out, m.prompt_id);
  out.push_back('}');
}

void write_message(std::string& out, const StatsMessage& m) {
  out.append(R"({"type":"stats","total_completed":)");
  append_decimal(out, m.stats.total_completed);
  out.append(R"(,"today_completed":)");
  append_decimal(out, m.stats.today_completed);
  out.append(R"(,"week_completed":)");
  append_decimal(out, m.stats.week_completed);
  out.push_back('}');
}

}  // namespace

// Two conventions for missing values meet here: aspect_ratio, ref_images and error are always
// written, as null when absent, while image, has_image and response_text are left out altogether.
// A reader of the object has to accept both.
void write_task_json(std::string& out, const Task& task) {
  out.append(R"({"id":)");
  append_json_string(out, task.id);
  out.append(R"(,"mode":)");
  append_json_string(out, to_text(task.mode));
  out.append(R"(,"prompt":)");
  append_json_string(out, task.prompt);
  out.append(R"(,"resolution":)");
  append_json_string(out, task.resolution);
  out.append(R"(,"aspect_ratio":)");
  append_optional_string(out, task.aspect_ratio);
  out.append(R"(,"ref_images":)");
  // A count not known yet (the store could not be read) is written as no list.
  if (task.ref_count_known && task.ref_count) {
    out.push_back('[');
    // A known count of 0 skips the loop and gives [], distinct from null. With id "a b" and a
    // count of 2 the list is ["/api/task_ref/a%20b/0","/api/task_ref/a%20b/1"].
    for (std::uint32_t n = 0; n < *task.ref_count; ++n) {
      if (n != 0) {
        out.push_back(',');
      }
      // Path characters need no JSON escape.
      out.push_back('"');
      out.append(kReferencePath);
      append_path_segment(out, task.id);
      out.push_back('/');
      append_decimal(out, n);
      out.push_back('"');
    }
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.append(R"(,"status":)");
  append_json_string(out, to_text(task.status));
  out.append(R"(,"progress":)");
  append_decimal(out, task.progress);
  if (task.image) {
    out.append(R"(,"image":)");
    append_json_string(out, *task.image);
  }
  out.append(R"(,"error":)");
  append_optional_string(out, task.error);
  if (task.has_image) {
    out.append(R"(,"has_image":true)");
  }
  if (task.response_text) {
    out.append(R"(,"response_text":)");
    append_json_string(out, *task.response_text);
  }
  out.push_back('}');
}

void write_saved_prompt_json(std::string& out, const SavedPrompt& prompt) {
  out.append(R"({"id":)");
  append_json_string(out, prompt.id);
  out.append(R"(,"prompt":)");
  append_json_string(out, prompt.prompt);
  out.append(R"(,"created_at":)");
  append_decimal(out, prompt.created_at);
  out.push_back('}');
}

std::string write_server_message(const ServerMessage& message) {
  std::string out;
  std::visit(
      [&out](const auto& m) {
        // Must come before the first append: a string growing step by step would copy a large
        // image again at each reallocation. A low estimate costs only such a reallocation, never a
        // wrong text.
        out.reserve(object_overhead + estimated_size(m));
        write_message(out, m);
      },
      message);
  return out;
}

SharedFrame make_frame(const ServerMessage& message) {
  // The returned temporary is moved into the shared string, so the text is not copied a second
  // time.
  return std::make_shared<const std::string>(write_server_message(message));
}

}  // namespace corvid
