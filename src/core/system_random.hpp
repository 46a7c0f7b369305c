#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvid {

// Fills `bytes` from the operating system's cryptographic source (getrandom), waiting until
// the kernel's pool is ready. Fails, with the system's description, only on a kernel without
// the call; `bytes` is then not fully written.
std::expected<void, std::string> read_system_random(std::span<std::uint8_t> bytes);

}  // namespace corvid
