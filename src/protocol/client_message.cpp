#include "protocol/client_message.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <new>
#include <utility>

namespace corvid {
namespace {

namespace json = boost::json;

// Every key that some kind of message knows. Which of them count is decided by `type`, and
// `type` may come last, so the values of all of them are collected first; keys the message's
// kind does not know are then ignored like any other unknown key.
enum class Key : std::uint8_t {
  type,
  mode,
  prompt,
  resolution,
  aspect_ratio,
  ref_images,
  task_id,
  page,
  prompt_id,
  api_key,
  api_url,
  max_concurrent,
  query,
  status,
};
constexpr std::array<std::string_view, 14> key_names = {
    "type", "mode",      "prompt",  "resolution", "aspect_ratio",   "ref_images", "task_id",
    "page", "prompt_id", "api_key", "api_url",    "max_concurrent", "query",      "status",
};

std::optional<Key> find_key(std::string_view name) {
  for (std::size_t i = 0; i < key_names.size(); ++i) {
    if (key_names[i] == name) {
      return static_cast<Key>(i);
    }
  }
  return std::nullopt;
}

// What the JSON value of a key was; `other` covers every form no field accepts (negative
// numbers, numbers written with a fraction or exponent, booleans, objects, lists holding
// anything but strings).
enum class Kind : std::uint8_t { null, string, unsigned_integer, string_list, other };

struct FieldValue {
  int occurrences = 0;
  Kind kind = Kind::other;
  std::string text;
  std::uint64_t number = 0;
  ImageList strings;
};

using Fields = std::array<FieldValue, key_names.size()>;

// Event handler of boost::json::basic_parser. The DOM parser keeps only one of two equal
// keys, so duplicates could not be told; parsing events directly also builds each string
// (megabytes of reference images) once, in place, with no intermediate document.
class MessageHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Fields& fields() { return fields_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ != 0) {
      mark_value(Kind::other);
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    if (depth_ == 1 && field_ != nullptr) {
      field_->kind = Kind::string_list;
      field_->strings.clear();
      in_list_ = true;
    } else {
      mark_value(Kind::other);
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    if (depth_ == 1) {
      in_list_ = false;
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    if (std::string* target = string_target()) {
      target->append(part.data(), part.size());
    }
    return true;
  }
  bool on_string(json::string_view part, std::size_t size, json::error_code& ec) {
    if (!on_string_part(part, size, ec)) {
      return false;
    }
    string_open_ = false;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ != 1) {
      key_.clear();
      return true;
    }
    std::optional<Key> key;
    if (key_.empty()) {
      key = find_key({part.data(), part.size()});
    } else {
      key_.append(part.data(), part.size());
      key = find_key(key_);
      key_.clear();
    }
    field_ = key ? &fields_[static_cast<std::size_t>(*key)] : nullptr;
    if (field_ != nullptr) {
      if (++field_->occurrences > 1 && *key == Key::type) {
        return fail(ec);
      }
      field_->kind = Kind::other;
      field_->text.clear();
      field_->strings.clear();
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view text, json::error_code& ec) {
    // "-0" is an integer of value 0 but written as a negative number.
    if (value < 0 || text.starts_with('-')) {
      return on_other(ec);
    }
    return on_unsigned(static_cast<std::uint64_t>(value), ec);
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code& ec) {
    return on_unsigned(value, ec);
  }
  // Fractions, exponents and integers beyond 64 bits all arrive here; no field takes them.
  bool on_double(double, json::string_view, json::error_code& ec) { return on_other(ec); }
  bool on_bool(bool, json::error_code& ec) { return on_other(ec); }
  bool on_null(json::error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    mark_value(Kind::null);
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  bool on_unsigned(std::uint64_t value, json::error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    if (depth_ == 1 && field_ != nullptr) {
      field_->kind = Kind::unsigned_integer;
      field_->number = value;
    } else {
      mark_value(Kind::other);
    }
    return true;
  }

  bool on_other(json::error_code& ec) {
    if (depth_ == 0) {
      return fail(ec);
    }
    mark_value(Kind::other);
    return true;
  }

  // Records a value that starts at the current position: the value of a known key, or an
  // element of a known key's list (which then no longer counts as a list of strings).
  void mark_value(Kind kind) {
    if (field_ == nullptr) {
      return;
    }
    if (depth_ == 1) {
      field_->kind = kind;
    } else if (depth_ == 2 && in_list_) {
      field_->kind = Kind::other;
    }
  }

  // Where the characters of the string being read go, or null when it is not kept.
  std::string* string_target() {
    if (field_ == nullptr) {
      return nullptr;
    }
    if (depth_ == 1) {
      if (!string_open_) {
        string_open_ = true;
        field_->kind = Kind::string;
        field_->text.clear();
      }
      return &field_->text;
    }
    if (depth_ == 2 && in_list_ && field_->kind == Kind::string_list) {
      if (!string_open_) {
        string_open_ = true;
        field_->strings.emplace_back();
      }
      return &field_->strings.back();
    }
    return nullptr;
  }

  Fields fields_;
  FieldValue* field_ = nullptr;  // the known key whose value is being read at depth 1
  std::size_t depth_ = 0;        // open objects and arrays
  bool in_list_ = false;         // inside the array that is `field_`'s value
  bool string_open_ = false;     // a string's first part has been taken
  std::string key_;              // a key split over several parts
};

// Each field of the message's kind: at most once; required ones present and not null;
// optional ones absent, null or of their type.
bool take_required(FieldValue& field, std::string& out) {
  if (field.occurrences != 1 || field.kind != Kind::string) {
    return false;
  }
  out = std::move(field.text);
  return true;
}

bool take_optional(FieldValue& field, std::optional<std::string>& out) {
  if (field.occurrences == 0 || (field.occurrences == 1 && field.kind == Kind::null)) {
    return true;
  }
  if (field.occurrences != 1 || field.kind != Kind::string) {
    return false;
  }
  out = std::move(field.text);
  return true;
}

template <class Number>
bool take_optional(FieldValue& field, std::optional<Number>& out) {
  if (field.occurrences == 0 || (field.occurrences == 1 && field.kind == Kind::null)) {
    return true;
  }
  if (field.occurrences != 1 || field.kind != Kind::unsigned_integer ||
      field.number > std::numeric_limits<Number>::max()) {
    return false;
  }
  out = static_cast<Number>(field.number);
  return true;
}

bool take_optional(FieldValue& field, std::optional<ImageList>& out) {
  if (field.occurrences == 0 || (field.occurrences == 1 && field.kind == Kind::null)) {
    return true;
  }
  if (field.occurrences != 1 || field.kind != Kind::string_list) {
    return false;
  }
  out = std::move(field.strings);
  return true;
}

bool take_mode(FieldValue& field, TaskMode& out) {
  std::string text;
  if (!take_required(field, text)) {
    return false;
  }
  if (text == "txt2img") {
    out = TaskMode::txt2img;
  } else if (text == "img2img") {
    out = TaskMode::img2img;
  } else {
    return false;
  }
  return true;
}

bool take_status_filter(FieldValue& field, std::optional<TaskStatusFilter>& out) {
  std::optional<std::string> text;
  if (!take_optional(field, text)) {
    return false;
  }
  if (!text) {
    return true;
  }
  out = status_filter_from_text(*text);
  return out.has_value();
}

// A prompt beyond kMaxPromptBytes makes the whole message unreadable.
bool take_prompt(FieldValue& field, std::string& out) {
  return take_required(field, out) && out.size() <= kMaxPromptBytes;
}

std::optional<ClientMessage> build_message(Fields& fields) {
  const auto field = [&fields](Key key) -> FieldValue& {
    return fields[static_cast<std::size_t>(key)];
  };
  std::string type;
  if (!take_required(field(Key::type), type)) {
    return std::nullopt;
  }
  if (type == "add_task") {
    AddTask m;
    if (take_mode(field(Key::mode), m.mode) && take_prompt(field(Key::prompt), m.prompt) &&
        take_required(field(Key::resolution), m.resolution) &&
        take_optional(field(Key::aspect_ratio), m.aspect_ratio) &&
        take_optional(field(Key::ref_images), m.ref_images)) {
      return m;
    }
  } else if (type == "cancel_task") {
    CancelTask m;
    if (take_required(field(Key::task_id), m.task_id)) {
      return m;
    }
  } else if (type == "delete_task") {
    DeleteTask m;
    if (take_required(field(Key::task_id), m.task_id)) {
      return m;
    }
  } else if (type == "get_task_list") {
    GetTaskList m;
    if (take_optional(field(Key::page), m.page) && take_optional(field(Key::query), m.query) &&
        take_status_filter(field(Key::status), m.status)) {
      return m;
    }
  } else if (type == "save_prompt") {
    SavePrompt m;
    if (take_prompt(field(Key::prompt), m.prompt)) {
      return m;
    }
  } else if (type == "delete_prompt") {
    DeletePrompt m;
    if (take_required(field(Key::prompt_id), m.prompt_id)) {
      return m;
    }
  } else if (type == "get_prompts") {
    return GetPrompts{};
  } else if (type == "update_config") {
    UpdateConfig m;
    if (take_optional(field(Key::api_key), m.api_key) &&
        take_optional(field(Key::api_url), m.api_url) &&
        take_optional(field(Key::max_concurrent), m.max_concurrent)) {
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClientMessage> read_client_message(std::string_view text) {
  try {
    // Default options: strict JSON, no comments, no trailing commas, valid UTF-8 only.
    json::basic_parser<MessageHandler> parser{json::parse_options{}};
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser takes the white space after the value; anything else is left unused.
    if (ec || used != text.size() || !parser.done()) {
      return std::nullopt;
    }
    return build_message(parser.handler().fields());
  } catch (const std::bad_alloc&) {
    // A message too large to hold is dropped like any other unreadable one.
    return std::nullopt;
  }
}

}  // namespace corvid
