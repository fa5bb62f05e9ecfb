// ReadBodyInto for every body kind and content coding: the input picks the
// record, the Content-Type and the Content-Encoding (from tables of the forms
// clients send, or free text) and supplies the body.
//
// A body read without content codings fills the record with at most a
// bounded multiple of its own size: escapes and U+FFFD grow a byte at most
// six-fold and "{}" in a list becomes a whole zero record, but nothing may
// expand the way entity references once did in XML.
//
// In the second mode the fuzzer's body is compressed here with one to three
// codings before it is read under a JSON type: undoing the codings must give
// exactly what reading the plain body gives, failure included.
#include <brotli/encode.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/app/auth/auth.h"
#include "internal/models/models.h"
#include "internal/server/body.h"
#include "internal/server/json_writer.h"

namespace {

constexpr std::array<std::string_view, 14> kContentTypes = {
    "application/json",
    "application/json; charset=utf-8",
    "Application/Vnd.Api+JSON; x=y",
    "text/json",
    "application/x-www-form-urlencoded",
    "application/x-www-form-urlencoded; charset=utf-8",
    "multipart/form-data; boundary=XyZ",
    "multipart/form-data; boundary=\"a b\\\"c\"",
    "multipart/form-data",
    "text/xml",
    "application/xml; charset=utf-8",
    "text/plain",
    "application/problem+xml",
    "+json;",
};

constexpr std::array<std::string_view, 9> kEncodings = {
    "", "gzip", "deflate", "br", "brotli", "gzip, br", "identity", "identity, gzip", "x,gzip",
};

enum class Coding { kGzip, kDeflate, kBrotli };

std::string Zlib(std::string_view in, bool gzip) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Brotli(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::abort();
  }
  out.resize(size);
  return out;
}

// The failure flag and, on success, the record as JSON.
template <typename T>
std::string Read(std::string_view type, std::string_view encoding, std::string_view body) {
  T record{};
  if (server::ReadBodyInto(server::RecordTraits<T>::desc, &record, type, encoding, body,
                           nullptr)) {
    return "failed";
  }
  std::string json;
  server::AppendJson(json, record);
  return json;
}

template <typename T>
void Check(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    const std::string type = in.ConsumeBool() ? std::string(in.PickValueInArray(kContentTypes))
                                              : in.ConsumeRandomLengthString(64);
    const std::string encoding = in.ConsumeBool() ? std::string(in.PickValueInArray(kEncodings))
                                                  : in.ConsumeRandomLengthString(32);
    const std::string body = in.ConsumeRemainingBytesAsString();
    const std::string json = Read<T>(type, encoding, body);
    if (encoding.empty() && json.size() > 32 * body.size() + 256) {
      std::fprintf(stderr, "%zu-byte body filled a %zu-byte record\n", body.size(), json.size());
      std::abort();
    }
    return;
  }
  std::vector<Coding> codings;
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) {
    codings.push_back(in.PickValueInArray({Coding::kGzip, Coding::kDeflate, Coding::kBrotli}));
  }
  const std::string plain = in.ConsumeRemainingBytesAsString();
  std::string encoded = plain;
  for (Coding c : codings) {
    switch (c) {
      case Coding::kGzip:
        encoded = Zlib(encoded, true);
        break;
      case Coding::kDeflate:
        encoded = Zlib(encoded, false);
        break;
      case Coding::kBrotli:
        encoded = Brotli(encoded);
        break;
    }
  }
  // The service undoes codings in the order the header lists them, so the
  // header names the last one applied first.
  std::string reversed;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    if (!reversed.empty()) reversed += ", ";
    reversed += *it == Coding::kGzip ? "gzip" : *it == Coding::kDeflate ? "deflate" : "br";
  }
  if (Read<T>("application/json", reversed, encoded) != Read<T>("application/json", "", plain)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      Check<models::Category>(in);
      break;
    case 1:
      Check<models::Bookmark>(in);
      break;
    default:
      Check<auth::LoginRequest>(in);
      break;
  }
  return 0;
}
