// The time rule on stored values of every kind, text above all. Its output is
// either RFC 3339 text, which reads back as the same moment and prints the
// same, or the value as stored, which reads back the same way again: so the
// rule applied to its own output must give that output unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/database/database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  database::Value v;
  std::string text;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      v.type = database::Value::Type::kInteger;
      v.integer = in.ConsumeIntegral<std::int64_t>();
      break;
    case 1:
      v.type = database::Value::Type::kReal;
      v.real = in.ConsumeFloatingPoint<double>();
      break;
    default:
      v.type = database::Value::Type::kText;
      text = in.ConsumeRemainingBytesAsString();
      v.text = text;
      break;
  }
  const std::string once = database::TimeRule(v);
  database::Value out;
  out.type = database::Value::Type::kText;
  out.text = once;
  const std::string twice = database::TimeRule(out);
  if (twice != once) {
    std::fprintf(stderr, "not stable: \"%s\" -> \"%s\"\n", once.c_str(), twice.c_str());
    std::abort();
  }
  return 0;
}
