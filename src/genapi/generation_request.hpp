#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvid {

// The most reference images one call sends; a task's further references are left out.
inline constexpr std::size_t kMaxReferenceImages = 14;

// What one call of the service asks for. The members view the caller's texts, which must
// outlive the call of build_request_body; nothing here owns image bytes.
struct GenerationRequest {
  std::string_view prompt = {};
  std::string_view resolution = {};  // sent upper-cased
  // Absent, empty or "auto": the member is left out and the service chooses.
  std::optional<std::string_view> aspect_ratio = {};
  // Data URLs or bare Base64; the first kMaxReferenceImages are sent.
  std::span<const std::string> references = {};
};

// The request body of one call: compact JSON, members in ascending name order.
std::string build_request_body(const GenerationRequest& request);

}  // namespace corvid
