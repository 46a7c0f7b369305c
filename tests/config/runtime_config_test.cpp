/*
 * Pins how normalize_api_url turns an address into a request endpoint: trailing slashes go, then
 * kPath is appended unless the address already carries a models path.
 */
#include <gtest/gtest.h>

#include "config/runtime_config.hpp"

namespace corvid {
namespace {

constexpr const char* kPath = "/v1beta/models/gemini-3-pro-image-preview:generateContent";

TEST(NormalizeApiUrl, TurnsAnAddressIntoTheGenerationEndpoint) {
  struct Case {
    std::string address;
    std::string endpoint;
  };
  const std::string base = "https://generativelanguage.googleapis.com";
  const Case cases[] = {
      {base, base + kPath},
      {base + "/", base + kPath},
      {base + "///", base + kPath},
      {"http://127.0.0.1:9000/proxy", std::string("http://127.0.0.1:9000/proxy") + kPath},
      {base + "/v1beta/models/other-model:generateContent",
       base + "/v1beta/models/other-model:generateContent"},
      {base + "/v1beta/models/x//", base + "/v1beta/models/x"},
      {base + kPath, base + kPath},  // already normalised: unchanged
      {"/", kPath},
      {"///", kPath},
      {"", kPath},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_api_url(c.address), c.endpoint) << c.address;
    // The expected endpoint goes back in and must come out unchanged, so an address kept in
    // normalised form can be normalised again without gaining a second path.
    EXPECT_EQ(normalize_api_url(c.endpoint), c.endpoint) << "normalising twice: " << c.address;
  }
}

TEST(NormalizeApiUrl, TheBuiltInAddressIsAPlainHttpLoopbackEndpoint) {
  // A trailing slash in the constant would still pass here; another port or https would fail.
  const std::string endpoint = normalize_api_url(kDefaultServiceAddress);
  EXPECT_EQ(endpoint, std::string("http://127.0.0.1:8080") + kPath);
}

}  // namespace
}  // namespace corvid
