#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvid {

// Where an address sends its requests: the host (ASCII lower case) and the port (the
// scheme's default when none is written), as the HTTP client itself reads the address, so a
// trick such as "http://trusted@elsewhere/" names the host that really gets the request.
struct ServiceAuthority {
  std::string host;
  std::string port;  // decimal; empty for a scheme without a known default port

  bool operator==(const ServiceAuthority&) const = default;
};

// nullopt when the address cannot be parsed as a URL.
std::optional<ServiceAuthority> service_authority(std::string_view url);

// Whether two addresses send to the same host and port. Addresses that cannot be parsed
// count as the same only when their texts are equal.
bool same_service_authority(std::string_view a, std::string_view b);

}  // namespace corvid
