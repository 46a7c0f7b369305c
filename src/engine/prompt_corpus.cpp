#include "engine/prompt_corpus.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvid {
namespace {

// Where `word` (not empty) first occurs in text[from, to), or `to`.
//
// With SSE2, 16 possible starts are tested at once: a start is a candidate when its byte is
// the word's first byte and the byte n - 1 further on is the word's last, and only candidates
// are compared in full. Pairs of bytes are rare even where single bytes are common (the lead
// bytes of Chinese text), so this reads the buffer several times faster than memmem.
std::size_t find_in(std::string_view text, std::size_t from, std::size_t to,
                    std::string_view word) {
  const std::size_t n = word.size();
  if (to - from < n)
    return to;
  const char* base = text.data();
  if (n == 1) {
    const void* hit = std::memchr(base + from, word[0], to - from);
    return hit == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  }
  const std::size_t limit = to - n + 1;  // starts before it leave room for the word
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i last = _mm_set1_epi8(word.back());
  for (; i + 16 <= limit; i += 16) {
    const __m128i at_start = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    const __m128i at_end = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(at_start, first), _mm_cmpeq_epi8(at_end, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + i + bit + 1, word.data() + 1, n - 2) == 0)
        return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < limit; ++i) {
    if (base[i] == word.front() && std::memcmp(base + i, word.data(), n) == 0)
      return i;
  }
  return to;
}

}  // namespace

void PromptCorpus::reserve(std::size_t tasks, std::size_t bytes) {
  entries_.reserve(tasks);
  text_.reserve(bytes + tasks);
}

void PromptCorpus::append(const Task& task, std::string_view folded_prompt) {
  entries_.push_back(Entry{&task, text_.size(), folded_prompt.size()});
  text_.append(folded_prompt);
  text_.push_back('\n');
}

void PromptCorpus::remove(const Task& task) {
  const auto removed = std::ranges::remove_if(entries_, [&](const Entry& entry) {
    if (entry.task != &task)
      return false;
    dead_bytes_ += entry.length + 1;
    return true;
  });
  entries_.erase(removed.begin(), removed.end());
  if (dead_bytes_ > text_.size() / 2)
    compact();
}

void PromptCorpus::compact() {
  std::string kept;
  kept.reserve(text_.size() - dead_bytes_);
  for (Entry& entry : entries_) {
    const std::size_t offset = kept.size();
    kept.append(text_, entry.offset, entry.length + 1);
    entry.offset = offset;
  }
  text_ = std::move(kept);
  dead_bytes_ = 0;
}

std::vector<std::size_t> PromptCorpus::matching_entries(const PromptQuery& query) const {
  const std::vector<std::string>& words = query.words();
  // The longest word is scanned for over the whole buffer: it is likely the rarest.
  const std::string& scanned =
      *std::ranges::max_element(words, {}, [](const std::string& w) { return w.size(); });
  std::vector<std::size_t> found;
  const std::string_view text = text_;
  std::size_t entry = 0;
  std::size_t position = 0;
  while (entry < entries_.size()) {
    const std::size_t hit = find_in(text, position, text.size(), scanned);
    if (hit == text.size())
      break;
    // Entries are in order of offset; the hit may also lie in a removed task's bytes.
    while (entry < entries_.size() && entries_[entry].offset + entries_[entry].length < hit)
      ++entry;
    if (entry == entries_.size())
      break;
    const Entry& candidate = entries_[entry];
    if (hit < candidate.offset) {
      position = candidate.offset;
      continue;
    }
    const std::size_t end = candidate.offset + candidate.length;
    const bool all = std::ranges::all_of(words, [&](const std::string& word) {
      return &word == &scanned || find_in(text, candidate.offset, end, word) != end;
    });
    if (all)
      found.push_back(entry);
    ++entry;
    position = end + 1;
  }
  return found;
}

}  // namespace corvid
