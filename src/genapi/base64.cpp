#include "genapi/base64.hpp"

#include <array>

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

// The offset of the first character of `group` (4 characters from `offset`) outside the alphabet.
std::size_t first_invalid_in_group(std::string_view text, std::size_t offset) {
  for (std::size_t i = offset;; ++i) {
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
  std::uint8_t* out = bytes.data();
  const char* in = text.data();
  for (std::size_t group = 0; group < full_groups; ++group, in += 4, out += 3) {
    const std::uint32_t a = sextet_of(in[0]);
    const std::uint32_t b = sextet_of(in[1]);
    const std::uint32_t c = sextet_of(in[2]);
    const std::uint32_t d = sextet_of(in[3]);
    // One test per group: an invalid sextet has the bit 0x80 that no valid one has.
    if (((a | b | c | d) & invalid_sextet) != 0) {
      return std::unexpected(
          invalid_character_error(text, first_invalid_in_group(text, group * 4)));
    }
    const std::uint32_t word = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<std::uint8_t>(word >> 16);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word);
  }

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
