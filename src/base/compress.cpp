#include "base/compress.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

namespace nelvo::base::compress {
namespace {

Result<std::string> zlib_run(std::string_view data, bool deflate) {
  z_stream zs{};
  int rc = deflate ? deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)
                   : inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) return err("zlib init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate ? ::deflate(&zs, Z_FINISH) : ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (!deflate && rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  } while (rc != Z_STREAM_END);
  deflate ? deflateEnd(&zs) : inflateEnd(&zs);
  if (rc != Z_STREAM_END) return err(deflate ? "gzip compression failed" : "invalid or truncated gzip data");
  return out;
}

}  // namespace

Result<std::string> gzip(std::string_view data) { return zlib_run(data, true); }
Result<std::string> gunzip(std::string_view data) { return zlib_run(data, false); }

Result<std::string> brotli_compress(std::string_view data, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
    return err("brotli compression failed");
  }
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::string_view data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return err("brotli init failed");
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  std::string out;
  uint8_t buf[64 * 1024];
  BrotliDecoderResult rc;
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return err("invalid or truncated brotli data");
  return out;
}

}  // namespace nelvo::base::compress
