// Content codings of request bodies: gzip (RFC 1952), deflate in the zlib
// format (RFC 1950) and Brotli (RFC 7932).
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "internal/server/body.h"

namespace server {
namespace {

// The first buffer size when nothing has been produced yet; after that the buffer doubles what was
// produced.
constexpr std::size_t kFirstOutputSize = 16 * 1024;

// Grows `out` for the next piece of output. Room ends one byte past the
// limit, so that a body of exactly the limit still decodes and one byte more
// is seen to be too much.
bool GrowOutput(std::string* out, std::size_t produced) {
  // This is called only when the buffer is full, so once it reached the limit plus one byte, the
  // output is too large.
  if (produced > kMaxDecodedBodySize) return false;
  // For example, 0 produced gives 16 KiB and 16 KiB produced gives 32 KiB, never past the limit
  // plus one.
  const std::size_t want = std::max(kFirstOutputSize, 2 * produced);
  out->resize(std::min(want, kMaxDecodedBodySize + 1));
  return true;
}

constexpr char kTooLarge[] = "decoded body exceeds 32 MiB";

// Inflates a zlib stream, or with `gzip` a series of gzip members (as gzip
// readers accept concatenated files). Bytes after the last stream fail.
std::optional<std::string> Inflate(std::string_view in, bool gzip, std::string* out) {
  // zlib counts input in uInt, so a longer body cannot be passed in one call.
  if (in.size() > UINT_MAX) return kTooLarge;
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer; plain MAX_WBITS expects the zlib
  // header.
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return "zlib: out of memory";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::optional<std::string> failure;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out->size() && !GrowOutput(out, produced)) {
      failure = kTooLarge;
      break;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out->data() + produced);
    zs.avail_out = static_cast<uInt>(out->size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // inflate advances next_out, so the remaining room gives how much has been written.
    produced = out->size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      if (!gzip) {
        failure = "deflate: data after the end of the stream";
        break;
      }
      // The reset keeps next_in and avail_in, so the next gzip member is read from where the last
      // one ended.
      inflateReset(&zs);
    } else if (rc == Z_BUF_ERROR) {  // no progress although there was room: input ran out
      // An empty body ends here too, since inflate with no input returns Z_BUF_ERROR.
      failure = gzip ? "gzip: truncated body" : "deflate: truncated body";
      break;
    } else if (rc != Z_OK) {
      failure = std::string(gzip ? "gzip: " : "deflate: ") + (zs.msg ? zs.msg : "invalid data");
      break;
    }
  }
  inflateEnd(&zs);
  // The final call can end the stream with the limit plus one bytes written; this catches that.
  if (!failure && produced > kMaxDecodedBodySize) failure = kTooLarge;
  out->resize(produced);
  return failure;
}

std::optional<std::string> Unbrotli(std::string_view in, std::string* out) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return "brotli: out of memory";
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::optional<std::string> failure;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out->size() && !GrowOutput(out, produced)) {
      failure = kTooLarge;
      break;
    }
    std::size_t avail_out = out->size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out->data() + produced);
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out->size() - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Success with input left over means bytes follow the Brotli stream.
      if (avail_in != 0) failure = "brotli: data after the end of the stream";
      break;
    }
    // Output room remains but the input is used up mid-stream; NEEDS_MORE_OUTPUT instead loops to
    // grow the buffer.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      failure = "brotli: truncated body";
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      failure =
          std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  if (!failure && produced > kMaxDecodedBodySize) failure = kTooLarge;
  out->resize(produced);
  return failure;
}

enum class Coding { kGzip, kDeflate, kBrotli, kOther };

Coding CodingOf(std::string_view name) {
  if (name == "gzip") return Coding::kGzip;
  if (name == "deflate") return Coding::kDeflate;
  if (name == "br" || name == "brotli") return Coding::kBrotli;
  return Coding::kOther;
}

}  // namespace

// Decodes the listed codings left to right, feeding each output to the next. Each step writes into
// scratch while *decoded views storage; the swap then moves the result into storage, so a decoder
// never reads its own output buffer.
std::optional<std::string> DecodeContentCodings(std::string_view codings, std::string_view body,
                                                std::string* storage, std::string_view* decoded) {
  *decoded = body;
  if (codings.empty()) return std::nullopt;
  std::string scratch;
  for (bool first = true;; first = false) {
    const std::size_t comma = codings.find(',');
    std::string_view item = codings.substr(0, comma);
    // Only leading spaces are removed from each item.
    item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
    const Coding coding = CodingOf(item);
    if (coding == Coding::kOther) {
      // An unknown coding stops decoding. For "identity" *decoded stays the raw body, for "foo,
      // gzip" it becomes empty, and for "gzip, foo" it keeps the gzip-decoded text.
      if (first && comma != std::string_view::npos) *decoded = {};
      return std::nullopt;
    }
    std::optional<std::string> failure = coding == Coding::kBrotli
                                             ? Unbrotli(*decoded, &scratch)
                                             : Inflate(*decoded, coding == Coding::kGzip, &scratch);
    // On failure *decoded still views the previous step's output.
    if (failure) return failure;
    storage->swap(scratch);
    *decoded = *storage;
    if (comma == std::string_view::npos) return std::nullopt;
    codings.remove_prefix(comma + 1);
  }
}

}  // namespace server
