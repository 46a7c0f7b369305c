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
// second copy of every image and then need a third to become std::string.
class StringArrayHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  ImageList strings;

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
      strings.emplace_back();
      in_string_ = true;
    }
    strings.back().append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view last, std::size_t, error_code& ec) {
    if (!in_array_)
      return reject(ec);
    if (in_string_) {
      strings.back().append(last.data(), last.size());
      in_string_ = false;
    } else {
      strings.emplace_back(last.data(), last.size());
    }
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

  bool in_array_ = false;
  bool in_string_ = false;
};

std::optional<ImageList> parse_string_array(std::string_view text) {
  boost::json::basic_parser<StringArrayHandler> parser(boost::json::parse_options{});
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || used != text.size())
    return std::nullopt;
  return std::move(parser.handler().strings);
}

}  // namespace

SharedImages reference_list_from_stored(std::string_view text) {
  if (text.empty() || text.front() != '[') {
    return std::make_shared<const ImageList>(ImageList{std::string(text)});
  }
  auto strings = parse_string_array(text);
  if (!strings)
    return nullptr;
  return std::make_shared<const ImageList>(std::move(*strings));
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
