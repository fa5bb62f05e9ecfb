// The document walk: which title and images a page gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/pagemeta/pagemeta.h"

namespace pagemeta {
namespace {

using ::testing::ElementsAreArray;

struct WalkCase {
  const char* name;
  std::string html;
  std::string title;
  std::vector<std::string> images;
};

const WalkCase kWalkCases[] = {
    {"NoMetadata", "<p>nothing here", "", {}},
    {"TitleOnly", "<title>Plain</title>", "Plain", {}},
    {"OgTitleAfterTitle", "<title>T</title><meta property=og:title content=OG>", "OG", {}},
    {"OgTitleBeforeTitle", "<meta property=og:title content=OG><title>T</title>", "OG", {}},
    {"EmptyOgTitleFallsBack", "<meta property=og:title content=''><title>T</title>", "T", {}},
    {"LaterOgTitleWins",
     "<meta property=og:title content=one><meta property=og:title content=two>",
     "two",
     {}},
    {"EmptyOgTitleKeepsEarlier",
     "<meta property=og:title content=one><meta property=og:title content=''>",
     "one",
     {}},
    {"NameIsNotRead", "<meta name=og:title content=N>", "", {}},
    {"PropertyValueInCapitalsNotRead",
     "<meta property=OG:TITLE content=X><meta property=OG:IMAGE content=i>",
     "",
     {}},
    {"TagAndAttributeNamesInCapitals",
     "<META PROPERTY=\"og:title\" CONTENT=\"Caps\"><META Property=og:image Content=c.png>",
     "Caps",
     {"c.png"}},
    {"FirstImageEmpty",
     "<meta property=og:image content=''><meta property=og:image content=/a.png>",
     "",
     {"", "/a.png"}},
    {"MissingContentIsEmpty", "<meta property=og:image>", "", {""}},
    {"ImageUrlAndRepeatsInARow",
     "<meta property=og:image content=a><meta property=og:image:url content=a>"
     "<meta property=og:image:url content=b><meta property=og:image content=a>",
     "",
     {"a", "b", "a"}},
    {"RelativeImageStaysRelative",
     "<meta property=og:image content='../i.png?x=1&amp;y=2'>",
     "",
     {"../i.png?x=1&y=2"}},
    {"NoscriptInHeadIsText",
     "<head><noscript><meta property=og:image content=n.png></noscript></head>",
     "",
     {}},
    {"NoscriptInBodyIsText",
     "<body><noscript><meta property=og:image content=n.png><title>N</title></noscript>",
     "",
     {}},
    {"TemplateContentIsWalked",
     "<template><meta property=og:title content=Tpl><meta property=og:image content=t.png>"
     "</template>",
     "Tpl",
     {"t.png"}},
    {"SvgTitle", "<body><svg><title>Icon</title></svg><title>Later</title>", "Icon", {}},
    {"MetaInsideSvg", "<body><svg><meta property=og:image content=s.png></svg>", "", {"s.png"}},
    {"MetaFosterParentedOutOfTable",
     "<body><table><meta property=og:image content=f.png><tr><td>x</td></tr></table>",
     "",
     {"f.png"}},
    {"RepeatedAttributesLastCounts",
     "<meta property=og:image property=og:title content=first content=last>",
     "last",
     {}},
    {"TitleTextAsParsed", "<title>  Fish &amp; Chips\r\n</title>", "  Fish & Chips\n", {}},
    {"BlankTitleCountsAndLaterPassedOver", "<title>  </title><title>Second</title>", "  ", {}},
    {"EmptyTitlePassedOver", "<title></title><title>Second</title>", "Second", {}},
    {"MetaInsideTitleIsText",
     "<title><meta property=og:title content=M></title>",
     "<meta property=og:title content=M>",
     {}},
    {"TagAcrossParseChunks",
     "<p>" + std::string(4090, 'x') + "<meta property=og:image content=far.png><title>Far</title>",
     "Far",
     {"far.png"}},
    {"BytesPassUnconverted",
     "<title>\xcf\xf0\xe8\xe2\xe5\xf2</title>",
     "\xcf\xf0\xe8\xe2\xe5\xf2",
     {}},
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, GivesTitleAndImages) {
  const WalkCase& c = GetParam();
  PageMetadata meta = ParseHtml(c.html);
  EXPECT_EQ(meta.Title, c.title);
  EXPECT_THAT(meta.Images, ElementsAreArray(c.images));
}

INSTANTIATE_TEST_SUITE_P(Pages, WalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// MyHTML's time grows with the square of the nesting depth: without the
// deadline this page would take most of an hour.
TEST(ParseTest, GivesUpAtDeadline) {
  std::string html;
  for (int i = 0; i < 1000000; ++i) html += "<div>";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  EXPECT_EQ(ParseHtmlUntil(html, deadline), std::nullopt);
  EXPECT_EQ(ParseHtml("<title>After</title>").Title, "After");
}

// Parses on one thread share a cleaned tree; nothing of one page may reach the next.
TEST(ParseTest, NothingCarriesOverBetweenPages) {
  std::string big = "<meta property=og:image content=big.png>" + std::string(2 << 20, 'x');
  for (const std::string& before :
       {std::string("<title>A</title><meta property=og:image content=a>"), big}) {
    ParseHtml(before);
    PageMetadata meta = ParseHtml("<p>plain");
    EXPECT_EQ(meta.Title, "");
    EXPECT_TRUE(meta.Images.empty());
  }
}

}  // namespace
}  // namespace pagemeta
