#pragma once

#include <optional>
#include <string>
#include <string_view>

// The rule against DNS rebinding. A page on another site can make a visitor's browser send it
// requests to this server by pointing its own domain name at this machine's address; the
// browser then sends its own name as Host, and as Origin, so the origin check alone passes.
// Unless an access password protects the server, a request is served only when its Host
// names this machine in a way no other site can:
//   - `localhost`, or a name ending in `.localhost` (browsers resolve these to loopback
//     themselves);
//   - an IP address literal (v4 as a full dotted quad, or v6 in brackets);
//   - this machine's bare host name ("mypc"), or that name followed by exactly one of the
//     local suffixes `.local`, `.lan`, `.home`, `.home.arpa`, `.internal`, `.localdomain`
//     ("mypc.lan"; never "mypc.evil.example", which any site can point anywhere);
//   - the machine's full name as the resolver gives it for its host name (AI_CANONNAME).
// The port is not part of the rule, ASCII case is ignored.
namespace corvid {

// The names of this machine the rule accepts besides localhost and address literals.
struct MachineNames {
  std::string label;      // the host name up to its first "."; empty: none
  std::string canonical;  // the resolver's full name for it; empty: none
};

// This machine's names, from gethostname and getaddrinfo (AI_CANONNAME). Called once at
// start-up: the lookup may take as long as the resolver does. A name that cannot be found is
// left empty (then no name of it passes).
MachineNames this_machine_names();

// Whether a Host header value passes the rule. An empty value never does.
bool is_allowed_host(std::string_view host, const MachineNames& machine);

// The plain-text refusal of a request with `host`; nullopt when it is served. With an access
// password configured the rule does not apply: the password's cookie stops a foreign page,
// and a reverse proxy with a domain name must work.
std::optional<std::string> host_refusal(std::string_view host, const MachineNames& machine,
                                        bool access_password_configured);

}  // namespace corvid
