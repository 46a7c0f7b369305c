/*
 * Decides whether a request's Host value names this machine, and words the refusal when it does
 * not. this_machine_names asks the system for a short label and a resolver name, and host_refusal
 * hands such names with the Host to is_allowed_host. That function splits off an optional port,
 * treats bracketed IPv6 apart, then tries localhost, IPv4 literals and the machine's names in
 * turn. No state is kept here: the caller holds the MachineNames and supplies it each time.
 */
#include "web/access/host_rule.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

namespace corvid {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Letters, digits, "-", "_" and ".": a name that is nothing more than a host name.
bool is_host_name(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool is_port(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// The suffixes of names that only a local network's own resolver gives out.
constexpr std::string_view kLocalSuffixes[] = {".local",     ".lan",      ".home",
                                               ".home.arpa", ".internal", ".localdomain"};

// The canonical name must match whole, while the label may be followed by one listed suffix. With
// label "mypc", "MYPC.lan" leaves ".lan" and passes; "mypc2" leaves "2" and "mypc.lan.example"
// leaves ".lan.example", so both fail.
bool names_this_machine(std::string_view name, const MachineNames& machine) {
  if (!machine.canonical.empty() && equals_ignoring_ascii_case(name, machine.canonical))
    return true;
  const std::string_view label = machine.label;
  // An empty label is a prefix of every name and would let a bare ".lan" through, so it is ruled
  // out first.
  if (label.empty() || name.size() < label.size() ||
      !equals_ignoring_ascii_case(name.substr(0, label.size()), label)) {
    return false;
  }
  const std::string_view suffix = name.substr(label.size());
  return suffix.empty() || std::ranges::any_of(kLocalSuffixes, [&](std::string_view local) {
           return equals_ignoring_ascii_case(suffix, local);
         });
}

template <int Family>
bool is_address_literal(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so a text of that length cannot be a valid
  // literal.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
    return false;
  const std::string copy(text);  // inet_pton reads a C string
  std::array<unsigned char, sizeof(in6_addr)> address{};
  return ::inet_pton(Family, copy.c_str(), address.data()) == 1;
}

}  // namespace

MachineNames this_machine_names() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // One byte is held back from gethostname, so the zero-filled array stays terminated even when a
  // long name is cut off.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
    return {};
  MachineNames names;
  const std::string_view full(name.data());
  names.label = std::string(full.substr(0, full.find('.')));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.data(), nullptr, &hints, &found) == 0) {
    // If the lookup fails or gives a name with other characters, canonical stays empty and the
    // label still works alone.
    if (found != nullptr && found->ai_canonname != nullptr && is_host_name(found->ai_canonname))
      names.canonical = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  return names;
}

bool is_allowed_host(std::string_view host, const MachineNames& machine) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos)
      return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1))))
      return false;
    // In "[::1]:8080" close is 4, so three characters from index 1 give "::1".
    return is_address_literal<AF_INET6>(host.substr(1, close - 1));
  }
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !is_port(host.substr(colon + 1)))
    return false;  // also a second ":", as in an IPv6 literal without brackets
  if (name.empty() || !is_host_name(name))
    return false;
  // The suffix ".localhost" is 10 characters long, so the size test demands something in front of
  // it.
  if (equals_ignoring_ascii_case(name, "localhost") ||
      (name.size() > 10 && ends_with_ignoring_ascii_case(name, ".localhost")) ||
      is_address_literal<AF_INET>(name)) {
    return true;
  }
  return names_this_machine(name, machine);
}

std::optional<std::string> host_refusal(std::string_view host, const MachineNames& machine,
                                        bool access_password_configured) {
  if (access_password_configured || is_allowed_host(host, machine))
    return std::nullopt;
  std::string text = "不允许的主机名 ";
  text += host;
  text += "：请用 IP 地址或 localhost 访问，或设置 ACCESS_PASSWORD";
  return text;
}

}  // namespace corvid
