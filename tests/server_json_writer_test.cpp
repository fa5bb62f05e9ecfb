#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/server/json_writer.h"

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  server::AppendJsonString(out, text);
  return out;
}

// Every byte that is not copied as it is, and a few that are, each placed at
// every offset of a longer text: the writer scans texts in blocks, so a
// special byte must be found in any place of a block, at a block's end, and in
// the tail after the last whole block.
TEST(JsonWriter, EscapesSpecialBytesAtEveryOffset) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {std::string_view("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},  // DEL is copied
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},                  // é
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // a four-byte sequence
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},  // U+202A is copied
      {"\xff", "\\ufffd"},               // never valid
      {"\xc3", "\\ufffd"},               // cut short by the text's end
      {"\xe2\x80", "\\ufffd\\ufffd"},    // each byte of a broken sequence
  };
  constexpr std::size_t kLength = 40;
  for (const Case& c : cases) {
    for (std::size_t at = 0; at + c.in.size() <= kLength; ++at) {
      const std::string before(at, 'a');
      const std::string after(kLength - at - c.in.size(), 'z');
      const std::string in = before + std::string(c.in) + after;
      EXPECT_EQ(Quoted(in), "\"" + before + std::string(c.out) + after + "\"")
          << "byte " << static_cast<int>(static_cast<unsigned char>(c.in[0])) << " at " << at;
    }
  }
}

TEST(JsonWriter, PlainTextsOfAnyLength) {
  std::string text;
  for (int n = 0; n <= 70; ++n) {
    EXPECT_EQ(Quoted(text), "\"" + text + "\"");
    text += static_cast<char>(0x20 + (n * 7) % 0x5f);
    if (text.back() == '"' || text.back() == '\\' || text.back() == '<' || text.back() == '>' ||
        text.back() == '&') {
      text.back() = '~';
    }
  }
}

TEST(JsonWriter, MemberPrefixEscapesTheKey) {
  EXPECT_EQ(server::JsonMemberPrefix("id"), R"("id":)");
  EXPECT_EQ(server::JsonMemberPrefix("a\"<b"), R"("a\"\u003cb":)");
}

}  // namespace
