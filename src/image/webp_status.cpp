/*
 * Turns libwebp's decoding and encoding status codes into Chinese phrases for error messages. Both
 * functions return views of string literals, so the text stays valid for the whole run and needs
 * no freeing.
 */
#include "image/webp_status.hpp"

namespace corvid {

std::string_view describe_webp_status(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "成功";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "内存不足";
    case VP8_STATUS_INVALID_PARAM:
      return "参数无效";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP 数据损坏";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "不支持的 WebP 功能";
    case VP8_STATUS_SUSPENDED:
      return "解码被挂起";
    case VP8_STATUS_USER_ABORT:
      return "解码被中止";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP 数据不完整（文件被截断）";
  }
  // Reached only by values not listed above; with no default case, compilers can warn when an
  // enumerator is missing.
  return "未知的 WebP 解码错误";
}

std::string_view describe_webp_encoding_error(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_OK:
      return "成功";
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
      return "内存不足";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return "写入码流时内存不足";
    case VP8_ENC_ERROR_NULL_PARAMETER:
      return "参数为空";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION:
      return "编码配置无效";
    // 16383 is 2^14 - 1, the value of WEBP_MAX_DIMENSION.
    case VP8_ENC_ERROR_BAD_DIMENSION:
      return "图片尺寸超出 WebP 的范围（每边最多 16383 像素）";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
      return "分区 0 溢出";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
      return "分区溢出";
    case VP8_ENC_ERROR_BAD_WRITE:
      return "写出失败";
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return "文件超过 4 GiB";
    case VP8_ENC_ERROR_USER_ABORT:
      return "编码被中止";
    // An end marker rather than a real error, so it takes the fallback text.
    case VP8_ENC_ERROR_LAST:
      break;
  }
  return "未知的 WebP 编码错误";
}

}  // namespace corvid
