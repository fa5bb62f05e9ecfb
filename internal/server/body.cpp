/*
 * Decodes urlencoded query strings and forms, classifies Content-Type values, and reads request
 * bodies into records described by a RecordDesc. DecodeNext is the single byte decoder behind both
 * DecodeQueryComponent and DecodedEquals, and ForEachArgument splits arguments for both
 * ParseUrlEncoded and LookupQuery. ReduceMediaType gives a lower-casing view that MediaType copies
 * out and that ReadBodyInto matches against without a copy. ReadBodyInto picks the JSON, form,
 * multipart or XML reader, and the form path fills fields through ReadFormInto and ParseInt64.
 */
#include "internal/server/body.h"

#include "internal/server/ascii.h"
#include "internal/server/utf8.h"

namespace server {
namespace {

// Returns -1 for any character that is not a hexadecimal digit; either letter case is accepted.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ToLowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes one byte of a query component at `s[*i]` and advances `*i`.
char DecodeNext(std::string_view s, std::size_t* i) {
  const char c = s[*i];
  if (c == '+') {
    ++*i;
    return ' ';
  }
  // Two hexadecimal digits must follow the "%": "%41" gives 'A', while "%4" at the end of the text
  // or "%zz" leaves the "%" as a literal byte.
  if (c == '%' && *i + 2 < s.size() && HexValue(s[*i + 1]) >= 0 && HexValue(s[*i + 2]) >= 0) {
    const char b = static_cast<char>(HexValue(s[*i + 1]) * 16 + HexValue(s[*i + 2]));
    *i += 3;
    return b;
  }
  ++*i;
  return c;
}

// True when `raw` decodes to exactly `want`, without building the decoded text.
bool DecodedEquals(std::string_view raw, std::string_view want) {
  // i moves over raw bytes, one or three per decoded byte, while j counts the bytes of want
  // already matched.
  std::size_t i = 0, j = 0;
  while (i < raw.size()) {
    if (j == want.size() || DecodeNext(raw, &i) != want[j]) return false;
    ++j;
  }
  return j == want.size();
}

// Calls f(raw_name, raw_value) for each argument of an urlencoded text until f
// returns false. An empty raw text decodes to an empty text and nothing else
// does, so the arguments to drop can be told from the raw pieces.
template <typename F>
void ForEachArgument(std::string_view s, F&& f) {
  for (;;) {
    // For "a=1&&=x&b": "a" and "1" are passed, the empty middle argument is dropped, "=x" is
    // passed with an empty name, and "b" is passed with an empty value.
    const std::size_t amp = s.find('&');
    const std::string_view arg = s.substr(0, amp);
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : arg.substr(eq + 1);
    if ((!name.empty() || !value.empty()) && !f(name, value)) return;
    if (amp == std::string_view::npos) return;
    s.remove_prefix(amp + 1);
  }
}

// The media type as up to two pieces of the Content-Type, still in the
// sender's letter case, so that requests are classified without a copy.
struct MediaTypeView {
  // Together, head and tail spell the media type.
  std::string_view head, tail;

  std::size_t size() const { return head.size() + tail.size(); }
  char LowerAt(std::size_t i) const {
    // Indexes across both pieces as if they were one text.
    return ToLowerAscii(i < head.size() ? head[i] : tail[i - head.size()]);
  }
  bool MatchesAt(std::size_t at, std::string_view lower) const {
    for (std::size_t i = 0; i < lower.size(); ++i) {
      if (LowerAt(at + i) != lower[i]) return false;
    }
    return true;
  }
  bool StartsWith(std::string_view lower) const {
    return size() >= lower.size() && MatchesAt(0, lower);
  }
  bool EndsWith(std::string_view lower) const {
    return size() >= lower.size() && MatchesAt(size() - lower.size(), lower);
  }
};

// A "+" before any ";" marks a structured suffix that stands for the subtype:
// "application/vnd.api+json" is read as "application/json".
MediaTypeView ReduceMediaType(std::string_view ct) {
  const std::size_t semi = ct.find(';');
  const std::size_t plus = ct.find('+');
  // When there is no "+" before a ";", the media type is everything before the ";" (the whole text
  // when there is no ";").
  if (plus == std::string_view::npos || plus > semi) return {ct.substr(0, semi), {}};
  const std::size_t slash = ct.find('/');
  const std::string_view head =
      slash == std::string_view::npos ? std::string_view{} : ct.substr(0, slash + 1);
  const std::size_t end = semi == std::string_view::npos ? ct.size() : semi;
  // "application/vnd.api+json; x=y" gives head "application/" and tail "json".
  return {head, ct.substr(plus + 1, end - plus - 1)};
}

// Takes the first non-list field whose name matches under EqualFold.
const FieldDesc* FindFormField(const RecordDesc& desc, std::string_view name) {
  for (const FieldDesc& f : desc.fields) {
    if (f.kind != FieldKind::kList && EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace

std::string DecodeQueryComponent(std::string_view s) {
  std::string out;
  // Decoding never lengthens the text, so a single reserve is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += DecodeNext(s, &i);
  return out;
}

FormFields ParseUrlEncoded(std::string_view s) {
  FormFields fields;
  ForEachArgument(s, [&](std::string_view name, std::string_view value) {
    fields.emplace_back(DecodeQueryComponent(name), DecodeQueryComponent(value));
    return true;
  });
  return fields;
}

std::optional<std::string> LookupQuery(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  ForEachArgument(query, [&](std::string_view raw_name, std::string_view raw_value) {
    if (!DecodedEquals(raw_name, name)) return true;
    // Stops at the first match, so any later repeat of the name is ignored.
    found = DecodeQueryComponent(raw_value);
    return false;
  });
  return found;
}

std::string MediaType(std::string_view content_type) {
  const MediaTypeView m = ReduceMediaType(content_type);
  std::string out;
  out.reserve(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out += m.LowerAt(i);
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative limit is one larger, so that INT64_MIN is accepted.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Rejects any digit that would push v past limit. With "9223372036854775808" and no sign, v is
    // 922337203685477580 at the last digit, and (limit - 8) / 10 is 922337203685477579, so the
    // parse fails. With a leading "-" the bound is 922337203685477580 and the value is accepted.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // For 2^63, the unsigned subtraction wraps, and the cast gives INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Decodes the code point at the front of `s` and drops it; ill-formed bytes
  // are U+FFFD one byte at a time.
  const auto next = [](std::string_view& s) -> char32_t {
    const std::size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      s.remove_prefix(1);
      return 0xFFFD;
    }
    char32_t cp =
        n == 1 ? static_cast<unsigned char>(s[0]) : static_cast<unsigned char>(s[0]) & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    s.remove_prefix(n);
    return cp;
  };
  const auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c == 0x212A) return 'k';  // KELVIN SIGN
    if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
    return c;
  };
  // Compares code point by code point, so texts of different byte lengths can still match: KELVIN
  // SIGN takes three bytes, while "k" takes one.
  while (!a.empty() && !b.empty()) {
    if (fold(next(a)) != fold(next(b))) return false;
  }
  return a.empty() && b.empty();
}

std::optional<std::string> ReadFormInto(const RecordDesc& desc, void* record,
                                        const FormFields& fields) {
  // Fields are written in order, so the last of repeated names wins. A failure returns at once and
  // leaves earlier fields already written.
  for (const auto& [name, value] : fields) {
    const FieldDesc* f = FindFormField(desc, name);
    if (f == nullptr) continue;
    void* member = f->member(record);
    if (f->kind == FieldKind::kText) {
      *static_cast<std::string*>(member) = value;
      continue;
    }
    const std::optional<std::int64_t> v =
        value.empty() ? std::optional<std::int64_t>(0) : ParseInt64(value);
    if (!v) return "form field " + std::string(f->name) + ": not an integer";
    *static_cast<std::int64_t*>(member) = *v;
  }
  return std::nullopt;
}

std::optional<std::string> ReadBodyInto(const RecordDesc& desc, void* record,
                                        std::string_view content_type,
                                        std::string_view content_encoding, std::string_view body,
                                        const FormFields* multipart) {
  if (content_type.empty()) return "no Content-Type";
  const MediaTypeView media = ReduceMediaType(content_type);
  // Matches "application/json" and any "+json" suffix reduced to "json". Only JSON bodies have
  // their Content-Encoding undone here.
  if (media.EndsWith("json")) {
    std::string storage;
    std::string_view json;
    if (auto failure = DecodeContentCodings(content_encoding, body, &storage, &json))
      return failure;
    return ReadJsonInto(desc, record, json);
  }
  if (media.StartsWith("application/x-www-form-urlencoded")) {
    return ReadFormInto(desc, record, ParseUrlEncoded(body));
  }
  if (media.StartsWith("multipart/form-data")) {
    // Uses the fields parsed while the request was read, when given, instead of parsing the body a
    // second time.
    if (multipart != nullptr) return ReadFormInto(desc, record, *multipart);
    std::string error;
    const std::optional<FormFields> fields = ParseMultipartForm(content_type, body, &error);
    if (!fields) return error;
    return ReadFormInto(desc, record, *fields);
  }
  if (media.StartsWith("text/xml") || media.StartsWith("application/xml")) {
    return ReadXmlInto(desc, record, body);
  }
  // The message names the lower-cased, reduced media type.
  return "unsupported media type \"" + MediaType(content_type) + "\"";
}

}  // namespace server
