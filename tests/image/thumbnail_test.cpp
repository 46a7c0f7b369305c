/*
 * Checks how stored images become small WebP thumbnails: the size chosen, the colours and alpha
 * kept, the scale at which a JPEG is decoded and the memory reserved for it. The helpers build
 * known pixels, encode them without loss and decode the product back to RGBA, so that tests can
 * sample single points or compare mean colours. WebP input also goes through the result conversion
 * and the gallery function, whose output is held against the direct calls. Later tests feed
 * damaged, huge and progressive files and compare the reservations with figures worked out from
 * the pixel counts.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <turbojpeg.h>

#include "core/base64.hpp"
#include "core/memory_budget.hpp"
#include "image/image_conversion.hpp"
#include "image/jpeg_decoder.hpp"
#include "image/webp_thumbnail.hpp"
#include "support/test_images.hpp"

namespace corvid {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ThumbnailSize, LongerSideAtMostTheLimitWithTheAspectKept) {
  struct Case {
    int width, height;
    ThumbnailSize expected;
  };
  // Images already within 640 keep their size, so nothing is enlarged. For 10000×1 the exact
  // height would be 0.064, which rounds to 0, hence the floor of one pixel.
  const Case cases[] = {
      {2048, 2048, {640, 640}}, {1600, 900, {640, 360}}, {900, 1600, {360, 640}},
      {5504, 3072, {640, 357}},  // 357.2
      {2000, 333, {640, 107}},   // 106.56 rounds up
      {641, 641, {640, 640}},   {640, 480, {640, 480}},  {300, 200, {300, 200}},
      {1, 1, {1, 1}},           {10000, 1, {640, 1}},  // never below one pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(thumbnail_size(c.width, c.height), c.expected);
  }
}

// Left half red, right half blue, with alpha 255 on top and 0 at the bottom when asked: a
// thumbnail that swapped channels, mirrored or lost the alpha would show it.
Bytes halves(int width, int height, int channels) {
  Bytes values(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The cast makes the index arithmetic size_t instead of int. Rows are packed with no
      // padding, which is the stride lossless_webp passes to the encoder.
      std::uint8_t* p = &values[(static_cast<std::size_t>(y) * width + x) * channels];
      const bool left = x < width / 2;
      p[0] = left ? 220 : 20;
      p[1] = 30;
      p[2] = left ? 20 : 220;
      if (channels == 4)
        p[3] = y < height / 2 ? 255 : 0;
    }
  }
  return values;
}

// Lossless input leaves the thumbnail's own encoding and scaling as the only sources of colour
// error. The stride is in bytes, so it is the width times 3 or 4. libwebp allocates the output,
// which is copied and then released with WebPFree.
Bytes lossless_webp(const Bytes& pixels, int width, int height, int channels) {
  std::uint8_t* out = nullptr;
  const std::size_t size =
      channels == 4 ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &out)
                    : WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &out);
  Bytes file(out, out + size);
  WebPFree(out);
  return file;
}

struct Decoded {
  int width = 0, height = 0;
  Bytes rgba;
  // Points at the four bytes of one pixel, with no range check: in a 640-wide image, (100, 300) is
  // at byte (300 * 640 + 100) * 4 = 768400. The pointer is valid only while this object keeps its
  // pixels.
  const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// A file that does not decode gives width 0, height 0 and no pixels, so check the size before
// calling at().
Decoded decode_rgba(std::span<const std::uint8_t> file) {
  Decoded decoded;
  std::uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &decoded.width, &decoded.height);
  if (pixels == nullptr)
    return {};
  decoded.rgba.assign(pixels, pixels + std::size_t(decoded.width) * decoded.height * 4);
  WebPFree(pixels);
  return decoded;
}

bool is_lossy(std::span<const std::uint8_t> file) {
  WebPBitstreamFeatures features;
  // The status is tested first because features starts uninitialised. libwebp reports format 1 for
  // lossy and 2 for lossless.
  return WebPGetFeatures(file.data(), file.size(), &features) == VP8_STATUS_OK &&
         features.format == 1;
}

TEST(MakeThumbnail, ReducesWebPAndJpegKeepingColoursAndAlpha) {
  const int w = 1280, h = 800;
  struct Case {
    std::string name;
    Bytes file;
    bool alpha;
  };
  const std::vector<Case> cases = {
      {"lossless WebP", lossless_webp(halves(w, h, 3), w, h, 3), false},
      {"lossless WebP with alpha", lossless_webp(halves(w, h, 4), w, h, 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto thumbnail = make_thumbnail(c.file);
    ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
    EXPECT_TRUE(is_lossy(thumbnail->bytes()));
    const Decoded d = decode_rgba(thumbnail->bytes());
    ASSERT_EQ(d.width, 640);
    ASSERT_EQ(d.height, 400);
    // The image halves to 640×400, so the colours meet at x = 320 and the alpha changes at y =
    // 200. The sample points lie well away from both edges, where scaling blends neighbours.
    // Colour is read only in the opaque top half, since an encoder may alter the colour of fully
    // transparent pixels. The margin of 12 allows for lossy coding.
    const auto* left = d.at(100, 100);
    const auto* right = d.at(540, 100);
    EXPECT_NEAR(left[0], 220, 12);
    EXPECT_NEAR(left[2], 20, 12);
    EXPECT_NEAR(right[0], 20, 12);
    EXPECT_NEAR(right[2], 220, 12);
    EXPECT_EQ(d.at(100, 100)[3], 255);
    EXPECT_EQ(d.at(100, 300)[3], c.alpha ? 0 : 255);
  }
}

// The conversion of a result makes its thumbnail from the pixels it decoded: the same size,
// colours and alpha as a thumbnail made from the stored file; none when the conversion fails.
TEST(ConversionThumbnail, MadeFromTheDecodedPixelsOfTheResult) {
  const int w = 1280, h = 800;
  for (const int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const Bytes file = lossless_webp(halves(w, h, channels), w, h, channels);
    std::vector<std::uint8_t> thumbnail;
    auto converted = convert_to_webp(base64_encode(file), nullptr, &thumbnail);
    ASSERT_TRUE(converted.has_value()) << converted.error();
    ASSERT_FALSE(thumbnail.empty());
    EXPECT_TRUE(is_lossy(thumbnail));
    const Decoded d = decode_rgba(thumbnail);
    ASSERT_EQ(d.width, 640);
    ASSERT_EQ(d.height, 400);
    EXPECT_NEAR(d.at(100, 100)[0], 220, 12);
    EXPECT_NEAR(d.at(540, 100)[2], 220, 12);
    EXPECT_EQ(d.at(100, 300)[3], channels == 4 ? 0 : 255);
  }
  // Starts with three bytes so that the last check proves a failed conversion empties the vector,
  // and does not merely leave it untouched.
  std::vector<std::uint8_t> none{1, 2, 3};
  EXPECT_FALSE(convert_to_webp(base64_encode(Bytes{'n', 'o', 't'}), nullptr, &none).has_value());
  EXPECT_TRUE(none.empty());
}

// The stored form of a result and the gallery's thumbnail of a stored file, as the conversion
// threads hand them on: the same bytes as the functions they are made of, and on failure the
// fallback with its reason and no thumbnail.
TEST(StoredForm, ResultAndGalleryThumbnailAreTheConversionsOwn) {
  const Bytes file = lossless_webp(halves(320, 200, 4), 320, 200, 4);
  std::vector<std::uint8_t> expected_thumbnail;
  // This direct call sets the reference. The comparisons below are byte for byte, so they rely on
  // the encoder giving equal output for equal input.
  const auto expected = convert_to_webp(base64_encode(file), nullptr, &expected_thumbnail);
  ASSERT_TRUE(expected.has_value()) << expected.error();

  const ConvertedImage converted = convert_result_image(base64_encode(file), nullptr);
  EXPECT_FALSE(converted.error);
  EXPECT_EQ(*converted.data_url, "data:image/webp;base64," + *expected);
  ASSERT_TRUE(converted.thumbnail);
  EXPECT_EQ(*converted.thumbnail, expected_thumbnail);

  // On failure the input text comes back unchanged behind an image/jpeg prefix. data_url is
  // therefore filled either way, and error is what tells the two outcomes apart.
  const ConvertedImage failed = convert_result_image("bm90IGFuIGltYWdl", nullptr);
  EXPECT_EQ(*failed.data_url, "data:image/jpeg;base64,bm90IGFuIGltYWdl");
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("图片解码失败: ")) << *failed.error;
  EXPECT_FALSE(failed.thumbnail);

  const auto made = make_thumbnail(file);
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto shared = gallery_thumbnail(std::make_shared<const Bytes>(file), nullptr);
  ASSERT_TRUE(shared.has_value()) << shared.error();
  // The first dereference unwraps the result and the second reaches the bytes it shares.
  EXPECT_EQ(**shared, Bytes(made->bytes().begin(), made->bytes().end()));
  const auto refused = gallery_thumbnail(std::make_shared<const Bytes>(Bytes{'n', 'o'}), nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

TEST(MakeThumbnail, JpegIsReducedWithTheRescaler) {
  const Bytes jpeg = test::make_jpeg(1200, 900);
  const test::RgbImage source = test::decode_jpeg(jpeg);
  auto thumbnail = make_thumbnail(jpeg);
  ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
  const Decoded d = decode_rgba(thumbnail->bytes());
  ASSERT_EQ(d.width, 640);
  ASSERT_EQ(d.height, 480);
  // The mean colour survives the reduction (a channel swap or a wrong stride would not).
  for (int channel = 0; channel < 3; ++channel) {
    // Both loops visit a single channel, in steps of 3 through packed RGB and of 4 through RGBA.
    // Each sum is divided by its own pixel count, 1,080,000 for the source and 307,200 for the
    // thumbnail, so that the means can be compared.
    double source_sum = 0, thumb_sum = 0;
    for (std::size_t i = channel; i < source.pixels.size(); i += 3)
      source_sum += source.pixels[i];
    for (std::size_t i = channel; i < d.rgba.size(); i += 4)
      thumb_sum += d.rgba[i];
    EXPECT_NEAR(thumb_sum / (640.0 * 480), source_sum / (1200.0 * 900), 4.0) << channel;
  }
}

TEST(MakeThumbnail, FilesThatDoNotDecodeFail) {
  const Bytes good = lossless_webp(halves(64, 64, 3), 64, 64, 3);
  // Half of a valid file still opens with the RIFF and WEBP marks, so recognising the format is
  // not enough: the decoding itself has to report the failure.
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  const Bytes words = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  for (const Bytes& file : {cut, png, words, Bytes{}}) {
    auto thumbnail = make_thumbnail(file);
    ASSERT_FALSE(thumbnail.has_value());
    EXPECT_FALSE(thumbnail.error().empty());
  }
}

TEST(JpegScaleFor, TheSmallestFactorThatStillCoversTheThumbnail) {
  struct Case {
    int width, height;
    JpegScale expected;
  };
  const Case cases[] = {
      {30000, 5965, {1, 8}},  // 3750×746 for 640×127
      {5120, 5120, {1, 8}},   // exactly 640
      {5000, 5000, {1, 4}},   // 1/8 gives 625
      {1200, 900, {5, 8}},    // 750×563 for 640×480; 1/2 gives 600
      {641, 641, {1, 1}},     // 7/8 gives 561
      {640, 480, {1, 1}},     // already the thumbnail's size
      {16, 16, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const ThumbnailSize size = thumbnail_size(c.width, c.height);
    const JpegScale scale = jpeg_scale_for(c.width, c.height, size.width, size.height);
    EXPECT_EQ(scale, c.expected);
    // Both sides must cover the thumbnail, or the reduction after decoding would have to enlarge
    // one of them. Scaled sides round up: 5965 at 1/8 is 745.6 and counts as 746.
    EXPECT_GE(scale.scaled(c.width), size.width);
    EXPECT_GE(scale.scaled(c.height), size.height);
  }
}

// A small file claiming 30000×5965 pixels (537 MB decoded): its thumbnail is decoded at 1/8 and
// reserves, and holds, a few tens of megabytes; its conversion reserves the full pixels.
TEST(MakeThumbnail, ADecompressionBombIsDecodedScaledWithinItsReservation) {
  const Bytes bomb = test::make_grey_jpeg_bomb(30000, 5965);
  ASSERT_LT(bomb.size(), 3u << 20);
  const std::uint64_t reserved = thumbnail_peak_bytes(bomb);
  EXPECT_LT(reserved, std::uint64_t{64} << 20);
  // The lower bound is the RGB picture at 1/8 scale, 3750 * 746 * 3 = 8,392,500 bytes. An estimate
  // below that could not cover even the decoded pixels.
  EXPECT_GE(reserved, std::uint64_t{3750} * 746 * 3);
  // WebP allows at most 16383 pixels a side, so the reservation is the decoded RGB alone,
  // 536,850,000 bytes, with nothing added for encoding.
  EXPECT_EQ(conversion_peak_bytes(bomb), std::uint64_t{30000} * 5965 * 3);  // too wide to encode

  MemoryBudget budget(std::uint64_t{1} << 30);
  auto thumbnail = make_thumbnail(bomb, &budget);
  ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
  // The peak equals the estimate exactly, so a change to what make_thumbnail reserves must also be
  // made in thumbnail_peak_bytes. The reservation is already back at zero while the finished
  // thumbnail is still held.
  EXPECT_EQ(budget.peak_reserved(), reserved);
  EXPECT_EQ(budget.reserved(), 0u);
  const Decoded d = decode_rgba(thumbnail->bytes());
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 127);
  EXPECT_NEAR(d.at(320, 60)[0], 128, 3);

  // A failed decode must give its reservation back too, or each bad file would shrink the budget
  // for the work after it.
  auto truncated = make_thumbnail(test::make_grey_jpeg_bomb(30000, 5965, true), &budget);
  EXPECT_FALSE(truncated.has_value());
  EXPECT_EQ(budget.reserved(), 0u);
}

// Progressive files keep every coefficient of the image while they decode, at any scale.
TEST(MakeThumbnail, AProgressiveJpegReservesItsCoefficients) {
  const test::RgbImage pixels = test::decode_jpeg(test::make_jpeg(2048, 1024));
  // Compresses the same pixels with different flags, so the two files differ only in how they are
  // coded. A null out lets TurboJPEG allocate the buffer, which tjFree must release, and a pitch
  // of 0 means packed rows.
  auto compress = [&](int flags) {
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(handle.get(), pixels.pixels.data(), 2048, 0, 1024, TJPF_RGB, &out, &size,
                          TJSAMP_420, 90, flags),
              0);
    Bytes file(out, out + size);
    tjFree(out);
    return file;
  };
  const Bytes baseline = compress(0);
  const Bytes progressive = compress(TJFLAG_PROGRESSIVE);
  // Two bytes for each coefficient of three full-size channels make 12,582,912. With 4:2:0
  // subsampling the two colour channels hold a quarter of the samples each, 1.5 per pixel instead
  // of 3, so the progressive file is required to reserve only half of this on top of the baseline
  // figure.
  const std::uint64_t coefficients = std::uint64_t{2048} * 1024 * 3 * 2;
  EXPECT_GE(thumbnail_peak_bytes(progressive), thumbnail_peak_bytes(baseline) + coefficients / 2);
  EXPECT_LT(thumbnail_peak_bytes(baseline), coefficients);
  auto thumbnail = make_thumbnail(progressive);
  ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error();
  EXPECT_EQ(decode_rgba(thumbnail->bytes()).width, 640);
}

}  // namespace
}  // namespace corvid
