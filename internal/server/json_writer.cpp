#include "internal/server/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "internal/server/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace server {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

// True for bytes that can be copied as they are. A table, as the test runs
// once per byte of every text in every reply.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // Bytes 0x20 to 0x7F start out plain, DEL included; the five below are then taken out.
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

bool IsPlain(unsigned char c) { return kPlain[c]; }

// Length of the run of plain bytes that `text` starts with. Texts are scanned
// sixteen bytes at a time where SSE2 is there: URLs and titles are mostly
// plain, and this walk is the writer's main cost on long lists.
std::size_t PlainRun(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Only whole sixteen-byte blocks are tested here; the scalar loop below handles the tail and
  // agrees on every byte.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare catches the controls below 0x20 and, as negative
    // values, every byte from 0x80 up.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, greater));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    // Bit k of the mask is lane k, so the lowest set bit is the first byte that needs escaping.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && IsPlain(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace

std::string JsonMemberPrefix(std::string_view json_key) {
  std::string out;
  AppendJsonString(out, json_key);
  out += ':';
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = PlainRun(text.substr(i));
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(text.substr(i));
      // Where Utf8SequenceLength returns 0, a single byte is replaced and the scan resumes at the
      // next byte.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
        i += 3;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: AppendUnicodeEscape(out, c); break;  // other controls and < > &
    }
    ++i;
  }
  out += '"';
}

void AppendRecordJson(std::string& out, const RecordDesc& desc, const void* record) {
  out += '{';
  bool first = true;
  for (const FieldDesc& f : desc.fields) {
    const void* m = f.cmember(record);
    // omit_empty is honoured only for text fields; numbers and lists are always written.
    if (f.kind == FieldKind::kText && f.omit_empty && static_cast<const std::string*>(m)->empty()) {
      continue;
    }
    if (!first) out += ',';
    first = false;
    // The value follows json_member directly, so it must already hold the quoted key and its
    // colon.
    out += f.json_member;
    switch (f.kind) {
      case FieldKind::kInt64: {
        // 20 bytes fit the longest value: the minus sign and 19 digits.
        char digits[20];  // the longest is -9223372036854775808
        const std::int64_t value = *static_cast<const std::int64_t*>(m);
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        break;
      }
      case FieldKind::kText:
        AppendJsonString(out, *static_cast<const std::string*>(m));
        break;
      case FieldKind::kList: {
        // A list that does not exist is written as null, unlike an empty one, which gives [].
        if (!f.list->exists(m)) {
          out += "null";
          break;
        }
        const RecordDesc& element = *f.list->element();
        const std::size_t n = f.list->size(m);
        out += '[';
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          AppendRecordJson(out, element, f.list->at(m, i));
        }
        out += ']';
        break;
      }
    }
  }
  out += '}';
}

void AppendJson(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  // std::map iterates in key order, so the same map always gives the same text.
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, value);
  }
  out += '}';
}

}  // namespace server
