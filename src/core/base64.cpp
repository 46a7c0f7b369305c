#include "core/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

// Written by hand rather than taken from Boost.Beast's detail codec: that one skips characters
// outside the alphabet and accepts any trailing bits, while a stored image must be exactly the
// canonical padded text and a fault must be reported with its position. Both directions are
// table driven and work on whole groups of 3 bytes / 4 characters, since the texts are images of
// several megabytes.

namespace corvid {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet value of each byte, or `invalid_sextet` for bytes outside the alphabet (including "=",
// which is handled apart at the end of the text).
constexpr std::uint8_t invalid_sextet = 0x80;
constexpr std::array<std::uint8_t, 256> sextet_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid_sextet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

std::uint8_t sextet_of(char c) {
  return sextet_table[static_cast<unsigned char>(c)];
}

// The sextet of each byte already shifted to its place in a group's 24-bit word, one table per
// position, so that a group is the OR of four look-ups; bytes outside the alphabet have the top
// bit, which no valid word has, so one test after all groups tells whether any was seen.
constexpr std::uint32_t invalid_word = 0x80000000;
template <unsigned Shift>
constexpr std::array<std::uint32_t, 256> shifted_sextets = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] =
        sextet_table[i] == invalid_sextet ? invalid_word : std::uint32_t{sextet_table[i]} << Shift;
  }
  return table;
}();

std::uint32_t group_word(const char* in) {
  return shifted_sextets<18>[static_cast<unsigned char>(in[0])] |
         shifted_sextets<12>[static_cast<unsigned char>(in[1])] |
         shifted_sextets<6>[static_cast<unsigned char>(in[2])] |
         shifted_sextets<0>[static_cast<unsigned char>(in[3])];
}

// Decodes `groups` whole groups of 4 characters into 3 bytes each; false when any character is
// outside the alphabet (the output is then meaningless). Stored images are megabytes, so the
// loop has no branch per group and, on little-endian machines, writes each group as one 4-byte
// store whose last byte the next group overwrites (the last group is written byte by byte).
bool decode_groups(const char* in, std::size_t groups, std::uint8_t* out) {
  std::uint32_t seen = 0;
  std::size_t group = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; group + 1 < groups; ++group, in += 4, out += 3) {
      const std::uint32_t word = group_word(in);
      seen |= word;
      const std::uint32_t bytes_in_order = std::byteswap(word << 8);
      std::memcpy(out, &bytes_in_order, sizeof bytes_in_order);
    }
  }
  for (; group < groups; ++group, in += 4, out += 3) {
    const std::uint32_t word = group_word(in);
    seen |= word;
    out[0] = static_cast<std::uint8_t>(word >> 16);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word);
  }
  return (seen & invalid_word) == 0;
}

std::string hex_byte(unsigned char byte) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  return {'0', 'x', digits[byte >> 4], digits[byte & 0x0F]};
}

std::string describe_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\n':
      return "换行符 (0x0A)";
    case '\r':
      return "回车符 (0x0D)";
    case '\t':
      return "制表符 (0x09)";
    case ' ':
      return "空格 (0x20)";
    case '=':
      return "填充符 \"=\"";
    default:
      break;
  }
  if (byte > 0x20 && byte < 0x7F) {
    return "\"" + std::string(1, c) + "\" (" + hex_byte(byte) + ")";
  }
  return "字节 " + hex_byte(byte);
}

std::string invalid_character_error(std::string_view text, std::size_t offset) {
  if (text[offset] == '=') {
    return "偏移 " + std::to_string(offset) + " 处的填充符 \"=\" 之后还有数据";
  }
  return "偏移 " + std::to_string(offset) + " 处的" + describe_character(text[offset]) +
         " 不是 Base64 字符";
}

std::string non_canonical_error(std::size_t offset, char c) {
  return "偏移 " + std::to_string(offset) + " 处的" + describe_character(c) +
         " 带有非零的多余位（不是规范编码）";
}

// The offset of the first character outside the alphabet; there is one.
std::size_t first_invalid(std::string_view text) {
  for (std::size_t i = 0;; ++i) {
    if (sextet_of(text[i]) == invalid_sextet) {
      return i;
    }
  }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  const std::size_t full_groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t length = (full_groups + (rest != 0 ? 1 : 0)) * 4;
  text.resize_and_overwrite(length, [&](char* out, std::size_t) {
    const std::uint8_t* in = bytes.data();
    for (std::size_t group = 0; group < full_groups; ++group, in += 3, out += 4) {
      const std::uint32_t word = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      out[0] = alphabet[word >> 18];
      out[1] = alphabet[(word >> 12) & 0x3F];
      out[2] = alphabet[(word >> 6) & 0x3F];
      out[3] = alphabet[word & 0x3F];
    }
    if (rest == 1) {
      out[0] = alphabet[in[0] >> 2];
      out[1] = alphabet[(in[0] & 0x03) << 4];
      out[2] = '=';
      out[3] = '=';
    } else if (rest == 2) {
      const std::uint32_t word = (std::uint32_t{in[0]} << 8) | in[1];
      out[0] = alphabet[word >> 10];
      out[1] = alphabet[(word >> 4) & 0x3F];
      out[2] = alphabet[(word << 2) & 0x3F];
      out[3] = '=';
    }
    return length;
  });
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t data_end = text.size() - padding;  // characters before the padding
  const std::size_t full_groups = data_end / 4;
  const std::size_t tail = data_end % 4;  // characters of the last, padded group

  std::vector<std::uint8_t> bytes(full_groups * 3 + (tail > 1 ? tail - 1 : 0));
  if (!decode_groups(text.data(), full_groups, bytes.data())) {
    return std::unexpected(invalid_character_error(text, first_invalid(text)));
  }
  std::uint8_t* out = bytes.data() + full_groups * 3;
  const char* in = text.data() + full_groups * 4;

  const std::size_t tail_offset = full_groups * 4;
  for (std::size_t i = tail_offset; i < data_end; ++i) {
    if (sextet_of(text[i]) == invalid_sextet) {
      return std::unexpected(invalid_character_error(text, i));
    }
  }
  if (text.size() % 4 != 0) {
    return std::unexpected("长度 " + std::to_string(text.size()) +
                           " 不是 4 的倍数（填充不完整或多余）");
  }
  if (padding > 2 || (tail == 1)) {
    return std::unexpected("偏移 " + std::to_string(data_end) + " 起的填充符过多（最后一组只有 " +
                           std::to_string(tail) + " 个数据字符）");
  }
  if (tail == 2) {
    const std::uint32_t a = sextet_of(in[0]);
    const std::uint32_t b = sextet_of(in[1]);
    if ((b & 0x0F) != 0) {
      return std::unexpected(non_canonical_error(tail_offset + 1, in[1]));
    }
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  } else if (tail == 3) {
    const std::uint32_t a = sextet_of(in[0]);
    const std::uint32_t b = sextet_of(in[1]);
    const std::uint32_t c = sextet_of(in[2]);
    if ((c & 0x03) != 0) {
      return std::unexpected(non_canonical_error(tail_offset + 2, in[2]));
    }
    const std::uint32_t word = (a << 10) | (b << 4) | (c >> 2);
    out[0] = static_cast<std::uint8_t>(word >> 8);
    out[1] = static_cast<std::uint8_t>(word);
  }
  return bytes;
}

}  // namespace corvid
