// Reading stored values into Scan destinations.
#include "internal/database/convert.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <variant>

namespace database::detail {

namespace {

// Gives the type names used in Scan error texts. The final return covers a value outside the five
// enumerators.
std::string_view KindName(Value::Type t) {
  switch (t) {
    case Value::Type::kNull:
      return "NULL";
    case Value::Type::kInteger:
      return "integer";
    case Value::Type::kReal:
      return "real";
    case Value::Type::kText:
      return "text";
    case Value::Type::kBlob:
      return "blob";
  }
  return "value";
}

// Double-quoted, with quotes, backslashes and control bytes escaped.
void AppendQuoted(std::string_view s, std::string* out) {
  // Example: a"b followed by a newline becomes "a\"b\n" with its surrounding quotes. Byte 0x01
  // becomes \x01, and bytes from 0x80 up pass through unchanged.
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out->append("\\x");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Example: column 2 named title holding NULL, read into a string, gives: sql: Scan error on column
// index 2, name "title": converting NULL to string is unsupported.
Error Unsupported(const Value& v, std::string_view to, std::size_t index, std::string_view name) {
  Error e;
  e.text = "sql: Scan error on column index ";
  e.text.append(std::to_string(index)).append(", name ");
  AppendQuoted(name, &e.text);
  e.text.append(": converting ").append(KindName(v.type)).append(" to ");
  e.text.append(to).append(" is unsupported");
  return e;
}

void AppendInteger(std::int64_t n, std::string* out) {
  // 24 bytes hold the longest int64, the 20 characters of -9223372036854775808.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

bool ToText(const Value& v, bool time_column, std::string* out) {
  // NULL fails even for time columns, since it is checked before the time rule.
  if (v.type == Value::Type::kNull) return false;
  if (time_column) {
    TimeRule(v, out);
    return true;
  }
  out->clear();
  switch (v.type) {
    case Value::Type::kInteger:
      AppendInteger(v.integer, out);
      break;
    case Value::Type::kReal:
      AppendReal(v.real, out);
      break;
    default:
      // Text and blob values are copied byte for byte.
      out->assign(v.text);
  }
  return true;
}

bool ToInteger(const Value& v, std::int64_t* out) {
  switch (v.type) {
    case Value::Type::kInteger:
      *out = v.integer;
      return true;
    // Only whole values convert: 3.0 gives 3, while 3.5 fails.
    case Value::Type::kReal:
      // 2^63 is exact as a double; the range is [-2^63, 2^63).
      if (v.real != std::trunc(v.real) || v.real < -9223372036854775808.0 ||
          v.real >= 9223372036854775808.0) {
        return false;
      }
      *out = static_cast<std::int64_t>(v.real);
      return true;
    case Value::Type::kText:
      // The text must be a whole number with nothing around it: "42" gives 42, while " 42" fails.
      return ParseWholeNumber(v.text, out);
    default:
      return false;
  }
}

bool ToBool(const Value& v, bool* out) {
  // Only the integers 0 and 1 convert; 2, text "true" and NULL fail.
  if (v.type != Value::Type::kInteger || (v.integer != 0 && v.integer != 1)) return false;
  *out = v.integer == 1;
  return true;
}

}  // namespace

void AppendReal(double r, std::string* out) {
  if (std::isnan(r)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(r)) {
    out->append(r > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[40];
  // Without a precision, to_chars writes the shortest digits that read back as r, and the exponent
  // then picks the form. 1234567.0 has exponent 6 and stays 1.234567e+06, while 0.001 has exponent
  // -3 and is rewritten in fixed form as 0.001.
  const auto sci = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::scientific);
  const char* e = buf;
  while (*e != 'e') ++e;
  int exponent = 0;
  // A '+' sign on the exponent is skipped because from_chars refuses it.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), sci.ptr, exponent);
  if (exponent < -4 || exponent >= 6) {
    out->append(buf, sci.ptr);
    return;
  }
  // Fixed form is used only for exponents from -4 to 5, so its digits fit in the 40 bytes.
  const auto fixed = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  out->append(buf, fixed.ptr);
}

bool ParseWholeNumber(std::string_view text, std::int64_t* out) {
  // from_chars takes a '-' but no '+'.
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  // Example: "+-5" and a lone "+" fail, while "-5" and "+5" parse.
  if (text.empty() || (plus && text[0] == '-')) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseDecimal(std::string_view text, double* out) {
  std::size_t i = 0;
  // The shape is checked by hand first, so inf and nan, which from_chars accepts, are refused.
  // "-.5" passes, while "." and "1e" fail.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == exp_start) return false;
  }
  if (i != text.size()) return false;
  // from_chars takes no '+', and reports overflow instead of giving infinity.
  const char* first = text.data() + mantissa;
  const auto r = std::from_chars(first, text.data() + text.size(), *out);
  // For example, "1e400" reads as infinity.
  if (r.ec == std::errc::result_out_of_range) {
    *out = std::strtod(std::string(first, text.data() + text.size()).c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return false;
  }
  // Parsing began after the sign, so a '-' is applied here.
  if (mantissa == 1 && text[0] == '-') *out = -*out;
  return true;
}

// OR-ing 0x20 lowercases an ASCII letter, so a name not starting with d, D, t or T is refused
// without any string compare.
bool IsTimeType(const char* name) {
  // Most declared types (INTEGER, TEXT) are told apart by the first letter.
  if (name == nullptr || ((*name | 0x20) != 'd' && (*name | 0x20) != 't')) return false;
  for (const char* t : {"DATE", "TIME", "DATETIME", "TIMESTAMP"}) {
    // The whole name must match, ignoring case: "timestamp" passes, while "TEXT" gets past the
    // first-letter test and fails here.
    if (strcasecmp(name, t) == 0) return true;
  }
  return false;
}

Error ScanValue(const Value& v, bool time_column, std::size_t index, std::string_view name,
                const Dest& dest) {
  // Dispatches on the destination's pointer type; any pointer type other than string and int64 is
  // read as bool.
  return std::visit(
      [&](auto* d) -> Error {
        using T = std::remove_pointer_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!ToText(v, time_column, d)) return Unsupported(v, "string", index, name);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (!ToInteger(v, d)) return Unsupported(v, "int64", index, name);
        } else {
          if (!ToBool(v, d)) return Unsupported(v, "bool", index, name);
        }
        return Error{};
      },
      dest);
}

// Example: 6 columns and 5 destinations give "sql: expected 6 destination arguments in Scan, not
// 5".
Error ScanCountError(std::size_t want, std::size_t got) {
  return Error{"sql: expected " + std::to_string(want) + " destination arguments in Scan, not " +
               std::to_string(got)};
}

}  // namespace database::detail
