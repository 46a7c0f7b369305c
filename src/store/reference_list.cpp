#include "store/reference_list.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace corvid {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the strings straight from the parser's events: a document tree would hold a
// second copy of every image and then need a third to become std::string. Counts every string
// and keeps only those asked for (all, none, or the one at an index), so counting a list or
// taking one image from it never holds the others.
class StringArrayHandler {
 public:
  // nullopt: keep every string; kKeepNone: keep none.
  static constexpr std::size_t kKeepNone = static_cast<std::size_t>(-1);
  explicit StringArrayHandler(std::optional<std::size_t> keep) : keep_(keep) {}

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  ImageList strings;
  std::size_t count = 0;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) {
    if (in_array_)
      return reject(ec);  // nested arrays are not strings
    in_array_ = true;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return reject(ec); }
  bool on_object_end(std::size_t, error_code& ec) { return reject(ec); }
  bool on_string_part(string_view part, std::size_t, error_code& ec) {
    if (!in_array_)
      return reject(ec);
    if (!in_string_) {
      if (kept())
        strings.emplace_back();
      in_string_ = true;
    }
    if (kept())
      strings.back().append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view last, std::size_t, error_code& ec) {
    if (!in_array_)
      return reject(ec);
    if (kept()) {
      if (in_string_)
        strings.back().append(last.data(), last.size());
      else
        strings.emplace_back(last.data(), last.size());
    }
    in_string_ = false;
    ++count;
    return true;
  }
  bool on_key_part(string_view, std::size_t, error_code& ec) { return reject(ec); }
  bool on_key(string_view, std::size_t, error_code& ec) { return reject(ec); }
  bool on_number_part(string_view, error_code& ec) { return reject(ec); }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return reject(ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return reject(ec); }
  bool on_double(double, string_view, error_code& ec) { return reject(ec); }
  bool on_bool(bool, error_code& ec) { return reject(ec); }
  bool on_null(error_code& ec) { return reject(ec); }
  bool on_comment_part(string_view, error_code& ec) { return reject(ec); }
  bool on_comment(string_view, error_code& ec) { return reject(ec); }

 private:
  static bool reject(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  // Whether the string now being read (the count-th) is one to keep.
  bool kept() const { return !keep_ || *keep_ == count; }

  std::optional<std::size_t> keep_;
  bool in_array_ = false;
  bool in_string_ = false;
};

struct ParsedArray {
  ImageList strings;
  std::size_t count = 0;
};

// The stored list read with `keep` (see StringArrayHandler); nullopt when it is no list. A
// text that does not start with "[" is a list of that one string.
std::optional<ParsedArray> parse_stored(std::string_view text, std::optional<std::size_t> keep) {
  if (text.empty() || text.front() != '[') {
    ParsedArray single{{}, 1};
    if (!keep || *keep == 0)
      single.strings.emplace_back(text);
    return single;
  }
  boost::json::basic_parser<StringArrayHandler> parser(boost::json::parse_options{}, keep);
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || used != text.size())
    return std::nullopt;
  return ParsedArray{std::move(parser.handler().strings), parser.handler().count};
}

}  // namespace

SharedImages reference_list_from_stored(std::string_view text) {
  auto parsed = parse_stored(text, std::nullopt);
  if (!parsed)
    return nullptr;
  return std::make_shared<const ImageList>(std::move(parsed->strings));
}

std::optional<std::size_t> count_stored_references(std::string_view text) {
  auto parsed = parse_stored(text, StringArrayHandler::kKeepNone);
  if (!parsed)
    return std::nullopt;
  return parsed->count;
}

std::optional<std::string> stored_reference_at(std::string_view text, std::size_t index) {
  if (index == StringArrayHandler::kKeepNone)
    return std::nullopt;
  auto parsed = parse_stored(text, index);
  if (!parsed || parsed->strings.empty())
    return std::nullopt;
  return std::move(parsed->strings.front());
}

std::string reference_list_to_stored(const ImageList& images) {
  std::size_t size = 2;
  for (const auto& image : images)
    size += image.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (i != 0)
      out += ',';
    out += boost::json::serialize(boost::json::string_view(images[i]));
  }
  out += ']';
  return out;
}

}  // namespace corvid
