#pragma once

#include <optional>
#include <string>
#include <string_view>

// The rule against DNS rebinding. A page on another site can make a visitor's browser send it
// requests to this server by pointing its own domain name at this machine's address; the
// browser then sends its own name as Host, and as Origin, so the origin check alone passes.
// Unless an access password protects the server, a request is served only when its Host
// names this machine in a way no other site can: `localhost`, an IP address literal (v4, or
// v6 in brackets), or a name whose first label is this machine's host name (so "mypc",
// "mypc.local" and "mypc.lan" pass). The port is not part of the rule, ASCII case is ignored.
namespace corvid {

// This machine's host name up to its first ".", as gethostname gives it; empty when there
// is none (then no name but localhost passes).
std::string machine_host_label();

// Whether a Host header value passes the rule. An empty value never does.
bool is_allowed_host(std::string_view host, std::string_view machine_label);

// The plain-text refusal of a request with `host`; nullopt when it is served. With an access
// password configured the rule does not apply: the password's cookie stops a foreign page,
// and a reverse proxy with a domain name must work.
std::optional<std::string> host_refusal(std::string_view host, std::string_view machine_label,
                                        bool access_password_configured);

}  // namespace corvid
