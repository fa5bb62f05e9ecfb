/*
 * Exercises the server's request-body readers through ReadBodyInto and its helpers, using two
 * small records whose RecordTraits descriptors pair each member with a JSON name and a second
 * name. Read runs one body into a fresh Rec and prints it back with AppendJson, so each case is
 * checked as JSON text, or only by the leading "fails" marker when reading must fail. The cases
 * show which name each reader matches: JSON the first name ignoring case, url-encoded and
 * multipart forms the second ignoring case, XML the second with exact case. Lower-level helpers
 * are also tested directly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/body.h"
#include "internal/server/json_writer.h"

namespace {

// Element type of Rec::Items; JSON list entries and XML Items elements are read into it with the
// same name rules as the outer record.
struct Item {
  std::int64_t ID = 0;
  std::string Name;
};

// Items is optional, so an absent or null list prints as null while an empty JSON list prints as
// [].
struct Rec {
  std::int64_t ID = 0;
  std::string Name;
  std::string Alias;
  std::int64_t CategoryID = 0;
  std::optional<std::vector<Item>> Items;
};

}  // namespace

template <>
struct server::RecordTraits<Item> {
  static const server::RecordDesc desc;
};
// The first string is the name JSON matches, the second the one forms and XML match, e.g. {"id":1}
// and <ID>1</ID> both fill ID.
const server::RecordDesc server::RecordTraits<Item>::desc{{
    server::Field<&Item::ID>("id", "ID"),
    server::Field<&Item::Name>("name", "Name"),
}};

template <>
struct server::RecordTraits<Rec> {
  static const server::RecordDesc desc;
};
const server::RecordDesc server::RecordTraits<Rec>::desc{{
    server::Field<&Rec::ID>("id", "ID"),
    server::Field<&Rec::Name>("name", "Name"),
    server::Field<&Rec::Alias>("alias", "Alias"),
    server::Field<&Rec::CategoryID>("category_id", "CategoryID"),
    server::Field<&Rec::Items>("items", "Items"),
}};

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// Prefix Read puts before a failure reason; ExpectRead treats a wanted value equal to it as any
// failure.
const std::string kFails = "fails";
// A default Rec as AppendJson prints it, the result whenever a body sets nothing.
const std::string kEmpty = R"({"id":0,"name":"","alias":"","category_id":0,"items":null})";

// The record read from a body, as JSON, or "fails: why".
std::string Read(std::string_view content_type, std::string_view body,
                 std::string_view content_encoding = {},
                 const server::FormFields* multipart = nullptr) {
  // A fresh record per call, so members the body does not mention keep their defaults, which
  // kEmpty and WithId rely on.
  Rec rec;
  // ReadBodyInto returns an empty optional on success and a reason on failure; a non-null
  // multipart supplies fields to use instead of the body.
  if (auto failure = server::ReadBodyInto(server::RecordTraits<Rec>::desc, &rec, content_type,
                                          content_encoding, body, multipart)) {
    return kFails + ": " + *failure;
  }
  std::string out;
  server::AppendJson(out, rec);
  return out;
}

// Failure reasons are not fixed by these tests, so an expected failure compares only the prefix.
void ExpectRead(const std::string& got, const std::string& want) {
  if (want == kFails) {
    EXPECT_TRUE(got.starts_with(kFails)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// {"id":<id>} completed to the whole record as the writer prints it.
std::string WithId(std::int64_t id) {
  // For example WithId(5) gives {"id":5,"name":"","alias":"","category_id":0,"items":null}.
  return R"({"id":)" + std::to_string(id) +
         R"(,"name":"","alias":"","category_id":0,"items":null})";
}

// window_bits picks the zlib wrapper: MAX_WBITS gives a zlib stream, 16 + MAX_WBITS a gzip stream.
std::string Deflate(std::string_view in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst-case output size, so one deflate call with Z_FINISH must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string Gzip(std::string_view in) { return Deflate(in, 16 + MAX_WBITS); }
std::string Zlib(std::string_view in) { return Deflate(in, MAX_WBITS); }

// {"id":7,"name":"brotli brotli ... "} (20 times), compressed with brotli.
const std::string kBrotliBody(
    "\x1b\x9d\x00\xf8\x2d\x12\x6c\x9b\xc4\xdb\x0f\x58\x0c\x5d\x20\x87\x7c\x2d\xc2\x72\xb3\xb7"
    "\x75\xc8\xe4\xfa\x94\x58\x5a\x81\xd0\xb5\x48\x1a\xdb\x9b\x06\x44\x12\x5d\x72\x93\x06\x30"
    "\x60\x45\xaf\xb0\x4c\xfb\xf4\x44\x03",
    53);
// The name is "brotli " twenty times, trailing space included, 140 characters.
std::string BrotliRecord() {
  std::string name;
  for (int i = 0; i < 20; ++i) name += "brotli ";
  return R"({"id":7,"name":")" + name + R"(","alias":"","category_id":0,"items":null})";
}

// Types are lowercased and lose their parameters, and a +json suffix reduces to application/json;
// a "+" inside a parameter value is not a suffix.
TEST(MediaType, ReducesStructuredSuffixAndParameters) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"application/json; charset=utf-8", "application/json"},
      {"Application/VND.api+JSON; x=y", "application/json"},
      {"text/plain; a=b+c", "text/plain"},
      {"multipart/form-data; boundary=x", "multipart/form-data"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::MediaType(c.in), c.want) << c.in;
}

// Only JSON types have a reader here: any +json suffix and text/json qualify without regard to
// case, while application/jsonp and an empty type do not.
TEST(ReadBody, ChoosesReaderByContentType) {
  const struct {
    std::string_view type;
    std::string want;
  } cases[] = {
      {"application/json; charset=utf-8", WithId(1)},
      {"application/vnd.api+json", WithId(1)},
      {"TEXT/JSON", WithId(1)},
      {"text/plain", kFails},
      {"", kFails},
      {"application/jsonp", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ExpectRead(Read(c.type, R"({"id":1})"), c.want);
  }
}

// Integers must be plain integer literals, so 5.0 and 1e2 fail though their values are whole, and
// 9223372036854775808 is one past INT64_MAX.
TEST(ReadBody, JsonMembersAndTypes) {
  const std::string name_x = R"({"id":0,"name":"x","alias":"","category_id":0,"items":null})";
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      // Matching: exact or ignoring case (including LONG S for "s"); unknown ignored.
      {R"({"id":5,"name":"x","alias":"y","category_id":3})",
       R"({"id":5,"name":"x","alias":"y","category_id":3,"items":null})"},
      {R"({"NAME":"x"})", name_x},
      {"{\"ALIA\xC5\xBF\":\"y\"}",
       R"({"id":0,"name":"","alias":"y","category_id":0,"items":null})"},
      {R"({"id":5,"extra":true,"more":{"a":[1,{"b":null}],"name":"no"}})", WithId(5)},
      // Duplicates: the later member in the document wins, null changes nothing.
      {R"({"name":"a","NAME":"x"})", name_x},
      {R"({"NAME":"a","name":"x"})", name_x},
      {R"({"name":"a","name":"b","Name":"x"})", name_x},
      {R"({"name":"x","name":null})", name_x},
      // Integers: by their text, within 64 bits.
      {R"({"id":-9223372036854775808})", WithId(INT64_MIN)},
      {R"({"id":-0})", WithId(0)},
      {R"({"id":9223372036854775808})", kFails},
      {R"({"id":"5"})", kFails},
      {R"({"id":5.5})", kFails},
      {R"({"id":5.0})", kFails},
      {R"({"id":1e2})", kFails},
      {R"({"id":true})", kFails},
      {R"({"id":[5]})", kFails},
      {R"({"name":5})", kFails},
      {R"({"name":{}})", kFails},
      {R"({"name":["x"]})", kFails},
      {R"({"items":"x"})", kFails},
      {R"({"items":{}})", kFails},
      // Top level and syntax.
      {"null", kEmpty},
      {" {} \r\n\t", kEmpty},
      {R"({"id":null,"name":null,"items":null})", kEmpty},
      {"", kFails},
      {"  ", kFails},
      {"{} x", kFails},
      {"{}{}", kFails},
      {R"([{"id":1}])", kFails},
      {R"("x")", kFails},
      {"5", kFails},
      {R"({"id":1)", kFails},
      {R"({"id":1,})", kFails},
      {"{/*c*/}", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRead(Read(kJson, c.body), c.want);
  }
}

// List entries use Item's descriptor, so case-insensitive names and ignored unknowns apply inside
// them; a null entry becomes a default Item, and a later ITEMS member replaces the whole list,
// leaving only id 2.
TEST(ReadBody, JsonLists) {
  const auto items = [](std::string_view list) {
    return R"({"id":0,"name":"","alias":"","category_id":0,"items":)" + std::string(list) + "}";
  };
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      {R"({"items":[{"id":1,"name":"a"},{"ID":2,"x":[{}]}]})",
       items(R"([{"id":1,"name":"a"},{"id":2,"name":""}])")},
      {R"({"items":[]})", items("[]")},
      {R"({"items":null})", items("null")},
      {R"({"items":[null]})", items(R"([{"id":0,"name":""}])")},
      {R"({"items":[{"id":1}],"ITEMS":[{"id":2}]})", items(R"([{"id":2,"name":""}])")},
      {R"({"items":[1]})", kFails},
      {R"({"items":[[]]})", kFails},
      {R"({"items":[{"id":"1"}]})", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRead(Read(kJson, c.body), c.want);
  }
}

TEST(ReadBody, JsonReplacesInvalidUtf8) {
  Rec rec;
  ASSERT_EQ(
      server::ReadBodyInto(server::RecordTraits<Rec>::desc, &rec, kJson, {},
                           "{\"name\":\"a\xFF\xE2\x82-\\u00e9\",\"n\xFFme\":\"no\"}", nullptr),
      std::nullopt);
  EXPECT_EQ(rec.Name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD-\xC3\xA9");
}

// A hundred thousand unclosed brackets inside a member the record ignores must still end in
// failure.
TEST(ReadBody, JsonRefusesDeepNesting) {
  const std::string deep = R"({"x":)" + std::string(100000, '[');
  EXPECT_TRUE(Read(kJson, deep).starts_with(kFails));
}

// Coding names match exactly, so GZIP counts as unknown; concatenated gzip members are joined,
// bytes after a complete stream fail, and deflate means the zlib wrapper, so a gzip stream under
// that name fails.
TEST(ReadBody, ContentCodings) {
  const std::string json = R"({"id":7})";
  const struct {
    std::string_view encoding;
    std::string body;
    std::string want;
  } cases[] = {
      {"gzip", Gzip(json), WithId(7)},
      {"deflate", Zlib(json), WithId(7)},
      {"br", kBrotliBody, BrotliRecord()},
      {"brotli", kBrotliBody, BrotliRecord()},
      {"gzip", Gzip(R"({"id")") + Gzip(":7}"), WithId(7)},  // concatenated members
      // Undone in the listed order.
      {"gzip, deflate", Gzip(Zlib(json)), WithId(7)},
      {"deflate,gzip", Gzip(Zlib(json)), kFails},
      {"gzip, br", Gzip(kBrotliBody), BrotliRecord()},
      // Bodies that do not decompress.
      {"gzip", json, kFails},
      {"gzip", "", kFails},
      {"gzip", Gzip(json).substr(0, 12), kFails},
      {"gzip", Gzip(json) + "x", kFails},
      {"deflate", Gzip(json), kFails},
      {"deflate", Zlib(json) + "x", kFails},
      {"br", json, kFails},
      {"br", kBrotliBody.substr(0, 40), kFails},
      // Other names stop the decoding: alone the body stays, first of several empties it.
      {"identity", json, WithId(7)},
      {"GZIP", json, WithId(7)},
      {"x-custom, gzip", Gzip(json), kFails},
      {"gzip, x-custom", Gzip(json), WithId(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    ExpectRead(Read(kJson, c.body, c.encoding), c.want);
  }
}

// A plain form body under Content-Encoding gzip still yields id 7, so the coding is not applied to
// forms.
TEST(ReadBody, EncodingAppliesToJsonOnly) { ExpectRead(Read(kForm, "ID=7", "gzip"), WithId(7)); }

TEST(DecodeContentCodings, CapsDecodedSize) {
  for (const std::size_t size : {server::kMaxDecodedBodySize, server::kMaxDecodedBodySize + 1}) {
    // A run of spaces compresses to a small gzip body, so only the decoded size meets the cap:
    // exactly kMaxDecodedBodySize passes, one byte more fails.
    const std::string gz = Gzip(std::string(size, ' '));
    std::string storage;
    std::string_view decoded;
    const auto failure = server::DecodeContentCodings("gzip", gz, &storage, &decoded);
    if (size <= server::kMaxDecodedBodySize) {
      ASSERT_EQ(failure, std::nullopt);
      EXPECT_EQ(decoded.size(), size);
    } else {
      EXPECT_NE(failure, std::nullopt);
    }
  }
}

TEST(ReadBody, UrlEncodedForm) {
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      {"name=a+b&ALIAS=%41%26&id=12&extra=1&categoryid=3",
       R"({"id":12,"name":"a b","alias":"A\u0026","category_id":3,"items":null})"},
      {"category_id=3&Items=1", kEmpty},  // field names only; lists are not filled from forms
      {"id=", kEmpty},
      {"id=1&Id=2", WithId(2)},  // the last of repeated names wins
      {"id=%2B2", WithId(2)},
      {"id=x", kFails},
      {"id=+2", kFails},  // "+" decodes to a space
      {"id=99999999999999999999", kFails},
      {"", kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRead(Read(kForm, c.body), c.want);
  }
}

// Around the parts sit a preamble and an epilogue; one delimiter line has trailing space and tab,
// one part has a filename and one an unquoted name; inside the first value --XyZx continues the
// boundary and -XyZ has a single dash, so neither delimits.
constexpr std::string_view kMultipartType = "multipart/form-data; boundary=XyZ";
constexpr std::string_view kMultipartBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZx and \r\n-XyZ stay\r\n"
    "--XyZ \t\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "\r\n"
    "file body\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=ID\r\n"
    "\r\n"
    "42\r\n"
    "--XyZ--\r\n"
    "epilogue";

// Only the name and ID parts come back, in body order; the part with a filename is dropped.
TEST(ParseMultipartForm, KeepsTextFields) {
  std::string error;
  const auto fields = server::ParseMultipartForm(kMultipartType, kMultipartBody, &error);
  ASSERT_TRUE(fields) << error;
  const server::FormFields want = {{"name", "line one\r\n--XyZx and \r\n-XyZ stay"}, {"ID", "42"}};
  EXPECT_EQ(*fields, want);

  // The BOUNDARY parameter is found ignoring case and read as a quoted string, the part name q\"x
  // is unescaped, and a closing delimiter without a final CRLF is accepted.
  const auto quoted = server::ParseMultipartForm(
      R"(multipart/form-data; charset=x; BOUNDARY="a \"b\"")",
      "--a \"b\"\r\nContent-Disposition: form-data; name=\"q\\\"x\"\r\n\r\nv\r\n--a \"b\"--",
      &error);
  ASSERT_TRUE(quoted) << error;
  EXPECT_EQ(*quoted, (server::FormFields{{"q\"x", "v"}}));
}

// Each body breaks one rule: missing, empty or unterminated boundary, no delimiter, no closing
// delimiter or one that continues the boundary, a cut-off header block, a header line without a
// colon or with a space in its name, an unterminated quoted name, or a disposition without a name.
TEST(ParseMultipartForm, RefusesMalformedBodies) {
  const std::string_view part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  const struct {
    std::string_view type;
    std::string body;
  } cases[] = {
      {"multipart/form-data", std::string(part) + "--b--"},
      {"multipart/form-data; boundary=", std::string(part) + "--b--"},
      {"multipart/form-data; boundary=\"b", std::string(part) + "--b--"},
      {"multipart/form-data; boundary=b", ""},
      {"multipart/form-data; boundary=b", "no boundary here"},
      {"multipart/form-data; boundary=b", std::string(part)},
      {"multipart/form-data; boundary=b", std::string(part) + "--bc--"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n"},
      {"multipart/form-data; boundary=b", "--b\r\nno colon\r\n\r\nv\r\n--b--"},
      {"multipart/form-data; boundary=b", "--b\r\nBad Name: x\r\n\r\nv\r\n--b--"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b--"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; x\r\n\r\nv\r\n--b--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " | " + c.body);
    std::string error;
    EXPECT_FALSE(server::ParseMultipartForm(c.type, c.body, &error));
    EXPECT_FALSE(error.empty());
    // ReadBodyInto reports the parser's failure too.
    EXPECT_TRUE(Read(c.type, c.body).starts_with(kFails));
  }
}

TEST(ParseMultipartForm, EveryTruncationFails) {
  // The bound is the index of the closing "--" of the last delimiter, so every prefix up to and
  // including "...42\r\n--XyZ" must fail.
  for (std::size_t n = 0; n < kMultipartBody.find("--\r\nepilogue"); ++n) {
    std::string error;
    EXPECT_FALSE(server::ParseMultipartForm(kMultipartType, kMultipartBody.substr(0, n), &error))
        << n;
  }
}

TEST(ReadBody, MultipartFillsLikeForms) {
  ExpectRead(
      Read(kMultipartType, kMultipartBody),
      R"({"id":42,"name":"line one\r\n--XyZx and \r\n-XyZ stay","alias":"","category_id":0,"items":null})");
  // Fields parsed while the request was read are used instead of the body.
  const server::FormFields parsed = {{"NAME", "a"}, {"id", "x"}};
  // NAME fills name, but id=x does not parse, so the whole read fails.
  ExpectRead(Read(kMultipartType, "", {}, &parsed), kFails);
  // Items names a list, which form fields never fill, so only alias is set.
  const server::FormFields parsed_ok = {{"alias", "a"}, {"Items", "x"}};
  ExpectRead(Read(kMultipartType, "", {}, &parsed_ok),
             R"({"id":0,"name":"","alias":"a","category_id":0,"items":null})");
}

// Children of the root, whatever its name, match the second name with exact case; integer text is
// trimmed, entities decoded, an empty element keeps the default, markup nested in a field is
// dropped with its text, fields inside other elements are ignored, a repeated element keeps the
// last, and each Items element adds one Item.
TEST(ReadBody, Xml) {
  const struct {
    std::string_view type, body;
    std::string want;
  } cases[] = {
      {"application/xml", "<r><ID> 5\n</ID><Name>a&amp;b</Name><Alias>y</Alias><CategoryID/></r>",
       R"({"id":5,"name":"a\u0026b","alias":"y","category_id":0,"items":null})"},
      {"text/xml; charset=utf-8", "<?xml version=\"1.0\"?><x><name>no</name><id>1</id></x>",
       kEmpty},
      {"text/xml", "<r><Name>a<b>skip</b>c</Name><Other><Name>no</Name></Other></r>",
       R"({"id":0,"name":"ac","alias":"","category_id":0,"items":null})"},
      {"text/xml", "<r><Name>a</Name><Name>x</Name></r>",
       R"({"id":0,"name":"x","alias":"","category_id":0,"items":null})"},
      {"text/xml", "<r><Items><ID>1</ID><Name>a</Name></Items><Items/></r>",
       R"({"id":0,"name":"","alias":"","category_id":0,"items":[{"id":1,"name":"a"},{"id":0,"name":""}]})"},
      {"text/xml", "<r><ID>x</ID></r>", kFails},
      {"text/xml", "<r><Items><ID>1 2</ID></Items></r>", kFails},
      {"text/xml", "<r><ID>5</r>", kFails},
      {"text/xml", "<r/><r/>", kFails},
      {"text/xml", "", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRead(Read(c.type, c.body), c.want);
  }
}

// Hex digits decode in either case and + becomes a space; a % not followed by two hex digits
// stays, so %%41 keeps the first % and decodes A.
TEST(Query, DecodeComponent) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"ti%74le", "title"},
      {"a+b", "a b"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::DecodeQueryComponent(c.in), c.want) << c.in;
}

// Keys are decoded, then compared case-sensitively, and the first match's decoded value is
// returned; a key without = gives an empty value, and only an absent key gives nullopt.
TEST(Query, Lookup) {
  const struct {
    std::string_view query;
    std::optional<std::string> want;
  } cases[] = {
      {"sort=", ""},
      {"sort=title&sort=date", "title"},
      {"sort=ti%74le", "title"},
      {"Sort=title", std::nullopt},
      {"so%72t=date", "date"},
      {"a=1&sort", ""},
      {"sortx=1&sor=2&sort=3", "3"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::LookupQuery(c.query, "sort"), c.want) << c.query;
  // The lone = is skipped like an empty segment, so the empty key first matches =x.
  EXPECT_EQ(server::LookupQuery("=&=x", ""), "x");
  EXPECT_EQ(server::LookupQuery("sort+by=a", "sort by"), "a");
}

// Pairs keep their order and duplicates; empty segments and a lone = are dropped, a key without =
// gets an empty value, only the first = splits, and invalid escapes stay literal.
TEST(Query, ParseUrlEncoded) {
  const server::FormFields want = {{"a", "1"}, {"b", ""}, {"", "v"}, {"c", "x=y"}, {"d e", "%zz"}};
  EXPECT_EQ(server::ParseUrlEncoded("a=1&&=&b&=v&c=x=y&d+e=%zz"), want);
}

// An optional sign and decimal digits only, within INT64_MIN to INT64_MAX; whitespace, separators,
// hex prefixes and fractions fail.
TEST(ParseInt64, AcceptsOnlyBase10Within64Bits) {
  const struct {
    std::string_view in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+15", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ParseInt64(c.in), c.want) << c.in;
}

// Beyond ASCII case, a non-ASCII character counts when it folds to an ASCII letter, as KELVIN SIGN
// to k and LONG S to s; an underscore, a missing character or an invalid byte makes strings
// differ.
TEST(EqualFold, FoldsAsciiAndTheirUnicodeFolds) {
  EXPECT_TRUE(server::EqualFold("CategoryID", "categoryid"));
  EXPECT_TRUE(
      server::EqualFold("bookmarks", "BOO\xE2\x84\xAAMARK\xC5\xBF"));  // KELVIN SIGN, LONG S
  EXPECT_FALSE(server::EqualFold("name", "nam"));
  EXPECT_FALSE(server::EqualFold("category_id", "categoryid"));
  EXPECT_FALSE(server::EqualFold("i", "\xC4\xB1"));  // dotless i folds to no ASCII letter
  EXPECT_FALSE(server::EqualFold("a", "\xFF"));
}

}  // namespace
