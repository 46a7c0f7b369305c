/*
 * Folds text for caseless search, matches prompts against the words of a query, and maps status
 * filters to and from text. Query words and prompts both go through fold_for_search(), so a plain
 * byte search can compare them. That function handles ASCII directly and sends other decoded
 * characters to append_folded(), which looks them up in the generated tables.
 */
#include "core/text_search.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "core/utf8.hpp"

namespace corvid {
namespace {

// A range of code points that fold one to one: every `stride`-th code point from `first` to
// `last` folds to itself plus `delta`.
struct FoldRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::int32_t stride;
};

// A code point that folds to more than one code point.
struct FullFold {
  char32_t from;
  std::u32string_view to;
};

// kFoldRanges sorted by first code point, not overlapping; kFullFolds sorted by code point.
#include "core/text_fold_tables.inc"

// append_folded() finds its entries by binary search, which gives wrong results on unsorted
// tables.
static_assert(std::ranges::is_sorted(kFoldRanges, {}, &FoldRange::first));
static_assert(std::ranges::is_sorted(kFullFolds, {}, &FullFold::from));

// A fold to several code points takes precedence over the ranges; a code point found in neither
// table is appended unchanged.
void append_folded(std::string& out, char32_t c) {
  const auto full = std::ranges::lower_bound(kFullFolds, c, {}, &FullFold::from);
  if (full != kFullFolds.end() && full->from == c) {
    for (char32_t folded : full->to)
      utf8::append(out, folded);
    return;
  }
  // upper_bound gives the first range starting after c, so only the one before it can contain c.
  auto range = std::upper_bound(kFoldRanges.begin(), kFoldRanges.end(), c,
                                [](char32_t value, const FoldRange& r) { return value < r.first; });
  if (range != kFoldRanges.begin()) {
    const FoldRange& r = *std::prev(range);
    // The stride skips code points lying between those that fold. In a range from 0x100 with
    // stride 2 and delta 1, 0x102 becomes 0x103, while 0x101, at offset 1, stays as it is.
    if (c <= r.last && (c - r.first) % static_cast<char32_t>(r.stride) == 0)
      c = static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
  }
  utf8::append(out, c);
}

constexpr char fold_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string fold_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      out += fold_ascii(text.front());
      text.remove_prefix(1);
      continue;
    }
    const auto decoded = utf8::decode(text);
    if (!decoded) {
      // Dropping a single byte lets decoding resume at the next one, so one bad byte does not
      // affect the valid text after it.
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    append_folded(out, decoded->code_point);
    text.remove_prefix(decoded->length);
  }
  return out;
}

PromptQuery::PromptQuery(std::string_view query) {
  std::string_view rest = query;
  std::size_t word_start = 0;
  std::size_t position = 0;
  // An empty span adds no word, so leading, trailing and repeated white space is ignored. For "a
  // b" the spans are 0 to 1, 2 to 2 and 3 to 4, giving two words.
  const auto end_word = [&](std::size_t word_end) {
    if (word_end > word_start)
      words_.push_back(fold_for_search(query.substr(word_start, word_end - word_start)));
  };
  while (!rest.empty()) {
    const auto decoded = utf8::decode(rest);
    // A malformed byte counts as one byte of the current word, the same step fold_for_search()
    // takes.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && utf8::is_white_space(decoded->code_point)) {
      end_word(position);
      word_start = position + length;
    }
    position += length;
    rest.remove_prefix(length);
  }
  // The last word has no white space after it to end it.
  end_word(position);
}

bool PromptQuery::matches(std::string_view prompt) const {
  // Saves folding the prompt when the result does not depend on it.
  if (words_.empty())
    return true;
  return matches_folded(fold_for_search(prompt));
}

bool PromptQuery::matches_folded(std::string_view folded_prompt) const {
  // Words are looked for independently, so their order is free and they may overlap in the prompt.
  return std::ranges::all_of(words_, [&](const std::string& word) {
    return folded_prompt.find(word) != std::string_view::npos;
  });
}

std::optional<TaskStatusFilter> status_filter_from_text(std::string_view text) {
  if (text == "completed")
    return TaskStatusFilter::completed;
  if (text == "failed")
    return TaskStatusFilter::failed;
  if (text == "active")
    return TaskStatusFilter::active;
  return std::nullopt;
}

std::string_view to_text(TaskStatusFilter filter) {
  switch (filter) {
    case TaskStatusFilter::completed:
      return "completed";
    case TaskStatusFilter::failed:
      return "failed";
    case TaskStatusFilter::active:
      break;
  }
  return "active";
}

// A cancelled task passes none of the three filters.
bool accepts(TaskStatusFilter filter, TaskStatus status) {
  switch (filter) {
    case TaskStatusFilter::completed:
      return status == TaskStatus::completed;
    case TaskStatusFilter::failed:
      return status == TaskStatus::failed;
    case TaskStatusFilter::active:
      break;
  }
  return status == TaskStatus::queued || status == TaskStatus::processing;
}

}  // namespace corvid
