/*
 * Builds the gzip member in a single string: a fixed ten-byte header, the deflate output written
 * straight behind it, then an eight-byte trailer computed from the uncompressed input.
 */
#include "gzip.hpp"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>
#include <cstdint>

namespace fake_service {
namespace {

namespace zlib = boost::beast::zlib;

// Lowest byte first, as gzip's trailer needs: 0x01020304 is appended as 04 03 02 01.
void append_little_endian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

}  // namespace

std::expected<std::string, std::string> gzip_compress(std::string_view data) {
  zlib::deflate_stream deflate;
  // A raw deflate stream (what gzip wraps) with the widest window.
  deflate.reset(6, 15, 8, zlib::Strategy::normal);
  // Magic, method deflate, no flags, no time, no extra flags, unknown system.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::size_t header = out.size();
  // Worst-case room, so that one write can finish the stream; the unused tail is cut off below.
  out.resize(header + deflate.upper_bound(data.size()));
  zlib::z_params stream{};
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data() + header;
  stream.avail_out = out.size() - header;
  boost::system::error_code error;
  deflate.write(stream, zlib::Flush::finish, error);
  // A finished stream reports end_of_stream, so even a write that sets no error counts as a
  // failure here.
  if (error != zlib::error::end_of_stream) {
    return std::unexpected("deflate: " + error.message());
  }
  out.resize(header + stream.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  append_little_endian(out, crc.checksum());
  append_little_endian(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

}  // namespace fake_service
