// Parse and walk of a large page, the CPU part of every page fetch.
//
// The page is generated to look like a long news or shop page: a head full of
// meta, link, style and JSON-LD script elements, then navigation, articles
// with inline markup and entities, figures, tables, lists, inline SVG icons,
// templates, comments and a footer, at ordinary nesting depths.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/pagemeta/pagemeta.h"

namespace {

// Appends pieces to `out`. (g++ 12 warns falsely on chains of string
// operator+ at -O3, and this reads as well.)
void Add(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) out.append(piece);
}

// A small deterministic generator, so that every run parses the same page.
class Words {
 public:
  // Steps a 64-bit linear congruential generator, wrapping mod 2^64 through unsigned overflow. It
  // picks the word from bits 33 and up, because the low bits of such a generator repeat with short
  // periods; the modulo keeps the index within the 21 words.
  std::string_view Next() {
    static constexpr std::string_view kWords[] = {
        "market",  "quarterly", "résumé", "data", "policy",  "city",   "growth",
        "council", "the",       "of",     "and",  "weather", "energy", "report",
        "über",    "analysis",  "a",      "to",   "in",      "said",   "new"};
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return kWords[(state_ >> 33) % std::size(kWords)];
  }
  // Joins `words` picks with single spaces and no leading space, so Sentence(0) is empty and
  // Sentence(3) consumes exactly three Next() calls.
  std::string Sentence(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) Add(out, {i ? " " : "", Next()});
    return out;
  }

 private:
  // A fixed seed. Page builds a fresh Words for every page, so equal sizes always give
  // byte-identical pages.
  uint64_t state_ = 42;
};

// Every Sentence and Next call advances the shared generator, so adding or reordering a call here
// changes every word generated after it, articles included.
void AddHead(std::string& page, Words& words) {
  Add(page,
      {"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>",
       words.Sentence(8), " &mdash; Example News</title>\n<meta property=\"og:title\" content=\"",
       words.Sentence(8), "\">\n"});
  // Four image indices, each emitted twice (og:image and og:image:url), giving eight meta
  // elements.
  for (int i = 0; i < 4; ++i) {
    std::string n = std::to_string(i);
    Add(page, {"<meta property=\"og:image\" content=\"https://cdn.example.com/img/", n,
               ".jpg\"><meta property=\"og:image:url\" content=\"https://cdn.example.com/img/", n,
               ".jpg\">\n"});
  }
  // Thirty twitter meta elements, each paired with a preload link, give the head its bulk.
  for (int i = 0; i < 30; ++i) {
    std::string n = std::to_string(i);
    Add(page, {"<meta name=\"twitter:field", n, "\" content=\"", words.Sentence(5),
               "\">\n<link rel=\"preload\" href=\"/static/chunk.", n, ".js\" as=\"script\">\n"});
  }
  Add(page, {"<style>body{margin:0;font:16px/1.5 sans-serif}.nav a{color:#333}"
             ".card>img{width:100%}@media(max-width:600px){.grid{display:block}}</style>\n"
             "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\","
             "\"@type\":\"NewsArticle\",\"headline\":\"",
             words.Sentence(6),
             "\"}</script>\n<noscript><img src=\"/pixel.gif\" alt=\"\"></noscript></head>\n"});
}

// `n` becomes the article's id in its element id, links and image paths, and seeds the table
// values: for n=2, row r=3 shows 2*7+3=17.
void AddArticle(std::string& page, Words& words, int n) {
  std::string id = std::to_string(n);
  Add(page, {"<article class=\"card\" id=\"a", id, "\"><header><h2><a href=\"/story/", id,
             "?utm_source=home&amp;ref=top\">", words.Sentence(7),
             "</a></h2><div class=\"byline\"><span>By ", words.Sentence(2),
             "</span> <time datetime=\"2024-05-01T10:00:00Z\">1 May</time></div></header>\n"
             "<figure><picture><source srcset=\"/img/",
             id, ".webp 1x, /img/", id, "@2x.webp 2x\" type=\"image/webp\"><img src=\"/img/", id,
             ".jpg\" alt=\"", words.Sentence(4), "\" loading=\"lazy\"></picture><figcaption>",
             words.Sentence(9), "</figcaption></figure>\n"});
  // Each paragraph draws 18+3+1+2+14 = 38 words, with inline em, an entity and a link.
  for (int p = 0; p < 4; ++p) {
    Add(page, {"<p>", words.Sentence(18), " <em>", words.Sentence(3), "</em> &amp; <a href=\"/t/",
               words.Next(), "\">", words.Sentence(2), "</a>, ", words.Sentence(14), ".</p>\n"});
  }
  page += "<ul class=\"tags\">";
  for (int t = 0; t < 5; ++t) {
    Add(page, {"<li><a href=\"/tag/", words.Next(), "\">", words.Next(), "</a></li>"});
  }
  page +=
      "</ul>\n<table class=\"stats\"><thead><tr><th>Item</th><th>Value</th></tr></thead><tbody>";
  for (int r = 0; r < 4; ++r) {
    Add(page, {"<tr><td>", words.Next(), "</td><td>", std::to_string(n * 7 + r), "</td></tr>"});
  }
  Add(page, {"</tbody></table>\n<button class=\"share\"><svg viewBox=\"0 0 24 24\" width=\"16\">"
             "<title>Share</title><path d=\"M18 16.08c-.76 0-1.44.3-1.96.77L8.91 12.7\"/></svg>"
             "</button>\n<!-- ad slot ",
             id, " --><template><div class=\"ad\">", words.Sentence(5),
             "</div></template>\n</article>\n"});
}

std::string Page(size_t size) {
  Words words;
  std::string page;
  AddHead(page, words);
  page += "<body><div id=\"app\"><nav class=\"nav\"><ul>";
  for (int i = 0; i < 12; ++i) {
    Add(page, {"<li><a href=\"/s/", std::to_string(i), "\">", words.Next(), "</a></li>"});
  }
  page += "</ul></nav><main class=\"grid\">\n";
  // Whole articles are appended while the page is under `size`, so the result exceeds it by up to
  // one article plus the footer. A size below the head and nav gives no articles at all.
  for (int n = 0; page.size() < size; ++n) AddArticle(page, words, n);
  page +=
      "</main><footer><p>&copy; 2024 Example News</p></footer></div>"
      "<script>window.__STATE__={\"page\":1};</script></body></html>\n";
  return page;
}

void BM_ParseAndWalk(benchmark::State& state) {
  // The page is built once, outside the timed loop, so only ParseHtml is measured.
  std::string page = Page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pagemeta::PageMetadata meta = pagemeta::ParseHtml(page);
    // Keeps the parse result alive, so the optimizer cannot discard the call.
    benchmark::DoNotOptimize(meta);
  }
  // Uses the generated page's real size rather than the requested argument, so the reported
  // throughput matches the bytes actually parsed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
}
// Pages of at least 64 KiB, 512 KiB and 5 MiB, with times reported in milliseconds.
BENCHMARK(BM_ParseAndWalk)
    ->Arg(64 << 10)
    ->Arg(512 << 10)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
