/*
 * Tells image formats apart by comparing the start of the data with known signatures, and gives
 * each format a display name. The signatures are tried in turn and the first match wins; data that
 * matches none of them goes on to the ftyp check, which reads brands to separate AVIF from HEIF.
 * No state is kept between calls, and data too short for a signature simply does not match it.
 */
#include "image/image_format.hpp"

#include <algorithm>
#include <array>

namespace corvid {
namespace {

bool starts_with(std::span<const std::uint8_t> data, std::string_view magic,
                 std::size_t offset = 0) {
  // The length test comes first, so short data is never read past its end: a 4-byte magic at
  // offset 8 needs 12 bytes. The cast matters where char is signed, since '\xFF' would be -1 there
  // and never equal 255.
  return data.size() >= offset + magic.size() &&
         std::equal(magic.begin(), magic.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t d) { return static_cast<std::uint8_t>(m) == d; });
}

// ISO base media files (AVIF, HEIF) start with an "ftyp" box: size, "ftyp", the major brand, a
// version and the compatible brands. A generic major brand ("mif1", "msf1") is resolved through the
// compatible brands.
ImageFormat recognize_ftyp(std::span<const std::uint8_t> data) {
  if (!starts_with(data, "ftyp", 4) || data.size() < 12) {
    return ImageFormat::unknown;
  }
  // Big-endian box size, capped at the data present so that the brand scan stays inside both.
  // Bytes 00 00 00 1C give 28, which puts compatible brands at 16, 20 and 24.
  const std::size_t box_size = std::min<std::size_t>(
      data.size(), (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                       (std::size_t{data[2]} << 8) | data[3]);
  constexpr std::array<std::string_view, 2> avif_brands = {"avif", "avis"};
  constexpr std::array<std::string_view, 7> heif_brands = {"heic", "heix", "hevc", "hevx",
                                                           "heim", "heis", "mif1"};
  auto brand_is = [&](std::size_t offset, const auto& brands) {
    return std::ranges::any_of(
        brands, [&](std::string_view brand) { return starts_with(data, brand, offset); });
  };
  if (brand_is(8, avif_brands)) {
    return ImageFormat::avif;
  }
  if (!brand_is(8, heif_brands) && !starts_with(data, "msf1", 8)) {
    return ImageFormat::unknown;
  }
  // Starts after the major brand and the 4-byte version. An AVIF brand here wins even when the
  // major brand is "heic".
  for (std::size_t offset = 16; offset + 4 <= box_size; offset += 4) {
    if (brand_is(offset, avif_brands)) {
      return ImageFormat::avif;
    }
  }
  return ImageFormat::heif;
}

}  // namespace

ImageFormat recognize_image_format(std::span<const std::uint8_t> data) {
  using namespace std::string_view_literals;
  if (starts_with(data, "\xFF\xD8\xFF")) {
    return ImageFormat::jpeg;
  }
  if (starts_with(data, "\x89PNG\r\n\x1A\n")) {
    return ImageFormat::png;
  }
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) {
    return ImageFormat::gif;
  }
  // RIFF also wraps other content such as WAV audio, so the type at offset 8 has to match as well;
  // the size field between them is skipped.
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) {
    return ImageFormat::webp;
  }
  if (starts_with(data, "BM")) {
    return ImageFormat::bmp;
  }
  // The sv suffix keeps the embedded zeros. Without it the second magic would be cut at its zero
  // byte to "MM" and match far too much.
  if (starts_with(data, "II*\0"sv) || starts_with(data, "MM\0*"sv)) {
    return ImageFormat::tiff;
  }
  if (starts_with(data, "\0\0\1\0"sv) || starts_with(data, "\0\0\2\0"sv)) {
    return ImageFormat::ico;  // icons and cursors
  }
  if (starts_with(data, "\xFF\x0A") || starts_with(data, "\0\0\0\x0CJXL \r\n\x87\n"sv)) {
    return ImageFormat::jpeg_xl;
  }
  if (starts_with(data, "\0\0\0\x0CjP  \r\n\x87\n"sv) || starts_with(data, "\xFF\x4F\xFF\x51")) {
    return ImageFormat::jpeg_2000;
  }
  if (starts_with(data, "8BPS")) {
    return ImageFormat::psd;
  }
  if (starts_with(data, "qoif")) {
    return ImageFormat::qoi;
  }
  if (starts_with(data, "\x76\x2F\x31\x01")) {
    return ImageFormat::openexr;
  }
  if (starts_with(data, "DDS ")) {
    return ImageFormat::dds;
  }
  if (starts_with(data, "#?RADIANCE") || starts_with(data, "#?RGBE")) {
    return ImageFormat::radiance_hdr;
  }
  return recognize_ftyp(data);
}

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    // Shares the final return with values outside the enumeration.
    case ImageFormat::unknown:
      break;
    case ImageFormat::jpeg:
      return "JPEG";
    case ImageFormat::png:
      return "PNG";
    case ImageFormat::gif:
      return "GIF";
    case ImageFormat::webp:
      return "WebP";
    case ImageFormat::bmp:
      return "BMP";
    case ImageFormat::tiff:
      return "TIFF";
    case ImageFormat::ico:
      return "ICO";
    case ImageFormat::avif:
      return "AVIF";
    case ImageFormat::heif:
      return "HEIF";
    case ImageFormat::jpeg_xl:
      return "JPEG XL";
    case ImageFormat::jpeg_2000:
      return "JPEG 2000";
    case ImageFormat::psd:
      return "PSD";
    case ImageFormat::qoi:
      return "QOI";
    case ImageFormat::openexr:
      return "OpenEXR";
    case ImageFormat::dds:
      return "DDS";
    case ImageFormat::radiance_hdr:
      return "Radiance HDR";
  }
  return "未知格式";
}

}  // namespace corvid
