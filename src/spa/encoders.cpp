/*
 * Each coding has a helper that makes one whole-buffer library call: it sizes `out` to the
 * library's worst case, compresses into it, then shrinks it to the bytes really written. `encode`
 * only picks the helper. No state outlives a call, and a failure after `out` was sized leaves it
 * empty.
 */
#include "spa/encoders.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>

namespace tvcr::spa {
namespace {

constexpr int kBrotliQuality = 9;
constexpr int kGzipLevel = 9;
// zlib's window of 2^15 bytes, plus 16: write the gzip wrapper rather than zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipMemLevel = 9;
constexpr int kZstdLevel = 12;

bool encode_brotli(std::string_view input, std::string& out) {
  out.resize(BrotliEncoderMaxCompressedSize(input.size()));
  if (out.empty()) return false;  // the input is too large for one call
  // Goes in as the room available and comes back as the bytes written, which the final resize
  // uses.
  std::size_t size = out.size();
  const auto ok =
      BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(ok ? size : 0);
  return ok == BROTLI_TRUE;
}

bool encode_gzip(std::string_view input, std::string& out) {
  if (input.size() > UINT_MAX) return false;  // one deflate call takes at most uInt bytes
  z_stream stream{};
  if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // Asked after deflateInit2, because the bound depends on the level, window and wrapper set
  // there.
  out.resize(deflateBound(&stream, static_cast<uLong>(input.size())));
  // zlib's interface is not const-correct; it never writes to the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // With Z_FINISH, only Z_STREAM_END means a complete stream; a partial one is thrown away.
  out.resize(result == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

bool encode_zstd(std::string_view input, std::string& out) {
  out.resize(ZSTD_compressBound(input.size()));
  const std::size_t size =
      ZSTD_compress(out.data(), out.size(), input.data(), input.size(), kZstdLevel);
  // The return value is either a length or an error code, so it is tested before it is used as a
  // size.
  const bool ok = ZSTD_isError(size) == 0;
  out.resize(ok ? size : 0);
  return ok;
}

}  // namespace

bool encode(Coding coding, std::string_view input, std::string& out) {
  switch (coding) {
    case Coding::Br:
      return encode_brotli(input, out);
    case Coding::Gzip:
      return encode_gzip(input, out);
    case Coding::Zstd:
      return encode_zstd(input, out);
  }
  return false;
}

}  // namespace tvcr::spa
