/*
 * Reduces addresses to a comparable host and port using libcurl's URL parser.
 * same_service_authority sends both addresses through service_authority, which reads each part
 * with url_part.
 */
#include "genapi/service_address.hpp"

#include <curl/curl.h>

#include <memory>

namespace corvid {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
    return std::nullopt;
  std::string copy(text);
  // libcurl allocated this text, so it is released only after being copied.
  curl_free(text);
  return copy;
}

}  // namespace

std::optional<ServiceAuthority> service_authority(std::string_view url) {
  const std::string text(url);
  // c_str() would end at an embedded NUL, leaving libcurl to parse only the part before it.
  if (text.find('\0') != std::string::npos)
    return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
  if (!host)
    return std::nullopt;
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  // An https address without a port gives "443", so it equals one that writes :443.
  auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return ServiceAuthority{.host = std::move(*host), .port = port.value_or("")};
}

bool same_service_authority(std::string_view a, std::string_view b) {
  const auto first = service_authority(a);
  const auto second = service_authority(b);
  if (!first || !second)
    return !first && !second && a == b;
  return *first == *second;
}

}  // namespace corvid
