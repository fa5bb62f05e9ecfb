/*
 * Checks TimeRule, which gives the text a string destination receives from a stored time value.
 * Recognised date-time texts, and numbers whose size marks their unit, come out in RFC 3339 form:
 * an explicit zero offset prints as Z, and fractions are trimmed of trailing zeros and cut to nine
 * digits. Invalid or unrecognised texts, blobs, and reals beyond every range come back unchanged
 * or as the number's printed form. A second overload writes into an existing string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/database/database.h"

namespace database {
namespace {

// Value fields are type, integer, real and text in that order. Text keeps only a view, so its
// characters must outlive the Value; literals do.
Value Text(std::string_view s) { return Value{Value::Type::kText, 0, 0, s}; }
Value Int(std::int64_t n) { return Value{Value::Type::kInteger, n, 0, {}}; }
Value Real(double r) { return Value{Value::Type::kReal, 0, r, {}}; }

// name labels the row in failure output, as several rows share inputs.
struct Case {
  const char* name;
  Value stored;
  const char* want;
};

// An integer of at most 5373484 is read as a Julian day number, and above that as Unix seconds
// through 253402300799. Beyond that it is milliseconds, then micro- and nanoseconds, with
// negatives counting as seconds. For example, 253402300800 ms is 253402300.8 s, which gives
// 1978-01-11T21:31:40.8Z. Julian days begin at noon, so 2460000.5 lands on midnight. A real such
// as 5373484.5, just past the last Julian integer, is read as seconds.
TEST(TimeRuleTest, Table) {
  const Case cases[] = {
      // Text already in RFC 3339 form passes unchanged, offset and all.
      {"rfc3339 utc", Text("2025-03-01T12:34:56Z"), "2025-03-01T12:34:56Z"},
      {"rfc3339 offset nanos", Text("2025-03-01T12:34:56.123456789+05:30"),
       "2025-03-01T12:34:56.123456789+05:30"},
      // Near-forms print in the canonical form.
      {"trailing zeros", Text("2025-03-01T12:34:56.500Z"), "2025-03-01T12:34:56.5Z"},
      {"zero offset", Text("2025-03-01T12:34:56+00:00"), "2025-03-01T12:34:56Z"},
      {"long fraction", Text("2025-03-01T12:34:56.1234567891Z"), "2025-03-01T12:34:56.123456789Z"},
      // The column default and the other text forms.
      {"default form", Text("2025-03-01 12:34:56"), "2025-03-01T12:34:56Z"},
      {"space with zone", Text("2025-03-01 12:34:56-07:00"), "2025-03-01T12:34:56-07:00"},
      {"space minutes", Text("2025-03-01 12:34"), "2025-03-01T12:34:00Z"},
      {"T minutes zone", Text("2025-03-01T12:34Z"), "2025-03-01T12:34:00Z"},
      {"T no zone fraction", Text("2025-03-01T12:34:56.25"), "2025-03-01T12:34:56.25Z"},
      {"date only", Text("2025-03-01"), "2025-03-01T00:00:00Z"},
      {"time only", Text("12:34:56.25"), "2000-01-01T12:34:56.25Z"},
      {"time minutes zone", Text("12:34+01:00"), "2000-01-01T12:34:00+01:00"},
      {"leap day", Text("2024-02-29 00:00:00"), "2024-02-29T00:00:00Z"},
      // Texts that are numbers count as numbers.
      {"integer text", Text("1700000000"), "2023-11-14T22:13:20Z"},
      {"real text julian", Text("2460000.5"), "2023-02-25T00:00:00Z"},
      {"signed exponent text", Text("-1.5e0"), "1969-12-31T23:59:58.5Z"},
      // Everything else comes back as stored.
      {"no leap day", Text("2025-02-29 00:00:00"), "2025-02-29 00:00:00"},
      {"date with zone", Text("2025-03-01Z"), "2025-03-01Z"},
      {"hour 24", Text("24:00:00"), "24:00:00"},
      {"bad offset", Text("2025-03-01T12:34:56+5:30"), "2025-03-01T12:34:56+5:30"},
      {"word", Text("yesterday"), "yesterday"},
      {"empty", Text(""), ""},
      {"huge real text", Text("1e400"), "1e400"},
      // Integers by size: Julian day, then Unix s, ms, us, ns.
      {"julian 0", Int(0), "-4713-11-24T12:00:00Z"},
      {"julian epoch", Int(2440588), "1970-01-01T12:00:00Z"},
      {"julian last", Int(5373484), "9999-12-31T12:00:00Z"},
      {"seconds first", Int(5373485), "1970-03-04T04:38:05Z"},
      {"seconds negative", Int(-1), "1969-12-31T23:59:59Z"},
      {"seconds last", Int(253402300799), "9999-12-31T23:59:59Z"},
      {"millis first", Int(253402300800), "1978-01-11T21:31:40.8Z"},
      {"millis", Int(1700000000123), "2023-11-14T22:13:20.123Z"},
      {"micros", Int(1700000000123456), "2023-11-14T22:13:20.123456Z"},
      {"micros last", Int(253402300799999999), "9999-12-31T23:59:59.999999Z"},
      {"nanos first", Int(253402300800000000), "1978-01-11T21:31:40.8Z"},
      {"nanos", Int(1700000000123456789), "2023-11-14T22:13:20.123456789Z"},
      {"int64 max", Int(std::numeric_limits<std::int64_t>::max()),
       "2262-04-11T23:47:16.854775807Z"},
      {"int64 min", Int(std::numeric_limits<std::int64_t>::min()), "-292277022657-01-27T08:29:52Z"},
      // Reals by size.
      {"real julian", Real(2460000.5), "2023-02-25T00:00:00Z"},
      {"real julian quarter", Real(2460000.25), "2023-02-24T18:00:00Z"},
      {"real seconds at julian end", Real(5373484.5), "1970-03-04T04:38:04.5Z"},
      {"real seconds negative", Real(-0.5), "1969-12-31T23:59:59.5Z"},
      {"real seconds", Real(1700000000.5), "2023-11-14T22:13:20.5Z"},
      {"real millis", Real(1.7e12), "2023-11-14T22:13:20Z"},
      {"real micros", Real(1.7e15), "2023-11-14T22:13:20Z"},
      {"real nanos", Real(1.7e18), "2023-11-14T22:13:20Z"},
      {"real out of range", Real(1e300), "1e+300"},
      {"real out of range below", Real(-9.5e18), "-9.5e+18"},
      {"real infinite", Real(-std::numeric_limits<double>::infinity()), "-Inf"},
      {"blob", Value{Value::Type::kBlob, 0, 0, "2025-03-01"}, "2025-03-01"},
  };
  // Every row is checked even after one fails.
  for (const Case& c : cases) {
    EXPECT_EQ(TimeRule(c.stored), c.want) << c.name;
  }
}

// The overload that takes a destination replaces its earlier contents rather than appending to
// them.
TEST(TimeRuleTest, OverwritesDestination) {
  std::string out = "previous text that is rather long";
  TimeRule(Text("2025-03-01 12:34:56"), &out);
  EXPECT_EQ(out, "2025-03-01T12:34:56Z");
}

}  // namespace
}  // namespace database
