// The request reader without a socket: bytes go to RequestParser the way the
// connection hands them over (the header block re-offered whole until it is
// complete, then body bytes as they come), split into pieces at places the
// input chooses. The same bytes fed in one piece must give the same request:
// how TCP happens to cut a stream must never change what the server reads.
// (One allowance: Beast reports a syntax error inside a header block that has
// not ended yet only when the error is in the first bytes it is offered; once
// it has asked for more, it waits for the block's end before it looks again.
// A request cut there is refused later, when its header is complete or the
// header limit is reached, so that difference is not a fault.)
// Then the context's accessors and the body reader run on what was parsed.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/models/models.h"
#include "internal/server/context.h"
#include "internal/server/request_parser.h"

namespace {

constexpr std::uint64_t kBodyLimit = 4194304;

struct Outcome {
  bool complete = false;
  bool header_done = false;
  std::string error;  // empty while no error
  std::string method, target, path, body, headers, sort;

  bool operator==(const Outcome&) const = default;
  std::string Describe() const {
    return (complete ? "complete" : "incomplete") + std::string(" error=") + error +
           " method=" + method + " target=" + target + " body=" + body;
  }
};

// Feeds `pieces` in order; stops at the first parse error.
Outcome Feed(const std::vector<std::string_view>& pieces) {
  server::RequestContext ctx;
  server::RequestParser parser(ctx, kBodyLimit);
  Outcome out;
  std::string pending;
  for (std::string_view piece : pieces) {
    pending.append(piece);
    while (!pending.empty() && !parser.is_done()) {
      boost::system::error_code ec;
      const std::size_t n = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, n);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        out.error = ec.message();
        return out;
      }
      if (n == 0) break;
    }
  }
  if (!parser.is_header_done()) return out;
  out.header_done = true;
  out.method = parser.method_recognised() ? std::string(ctx.method_token()) : "?";
  out.target = ctx.target();
  out.path = ctx.path();
  for (const char* name : {"Content-Type", "content-encoding", "Origin", "Authorization", "X"}) {
    out.headers.append(ctx.Header(name)).push_back('\n');
  }
  out.sort = ctx.QueryParam("sort", "date");
  out.complete = parser.is_done();
  if (out.complete) {
    out.body = ctx.body();
    models::Category category;
    (void)ctx.ReadBody(category);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> cuts;
  for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) {
    cuts.push_back(in.ConsumeIntegral<std::uint16_t>());
  }
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  std::vector<std::string_view> pieces;
  std::string_view rest = bytes;
  for (std::size_t cut : cuts) {
    cut = std::min(cut % (bytes.size() + 1), rest.size());
    pieces.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  pieces.push_back(rest);

  const Outcome split = Feed(pieces);
  const Outcome whole = Feed({bytes});
  const bool error_deferred = !whole.error.empty() && split.error.empty() && !split.header_done;
  if (!(split == whole) && !error_deferred) {
    std::fprintf(stderr, "split: %s\nwhole: %s\n", split.Describe().c_str(),
                 whole.Describe().c_str());
    std::abort();
  }
  return 0;
}
