// The document walk: MyHTML builds the tree, and one depth-first pass over it
// collects the Open Graph title and images and the fallback title.

#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pagemeta/pagemeta.h"

namespace pagemeta {
namespace {

struct TreeDeleter {
  void operator()(myhtml_tree_t* tree) const { myhtml_tree_destroy(tree); }
};
using Tree = std::unique_ptr<myhtml_tree_t, TreeDeleter>;

// MyHTML state of one thread: a myhtml_t must not serve two parses at once.
// The tree is kept between parses and cleaned, because a fresh tree pays in
// page faults for every pool it grows: on this machine a 64 KiB page took
// 12 ms with a fresh tree and under 2 ms with a kept one. A tree that grew
// on a large page is dropped, so that one big page does not pin its memory
// (about 30 bytes per byte of HTML) for the life of the thread.
class ThreadParser {
 public:
  ThreadParser() : myhtml_(myhtml_create()) {
    // Single mode with one thread keeps MyHTML from starting threads of its own.
    if (myhtml_ != nullptr &&
        myhtml_init(myhtml_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyCORE_STATUS_OK) {
      myhtml_destroy(myhtml_);
      myhtml_ = nullptr;
    }
  }
  ~ThreadParser() {
    tree_.reset();
    if (myhtml_ != nullptr) myhtml_destroy(myhtml_);
  }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;

  // Parses with the scripting flag set, so that noscript content stays text
  // as in a browser that runs scripts. The input goes in chunks, because
  // MyHTML's time grows with the square of the nesting depth (5 MiB of nested
  // divs would take most of an hour): between chunks the parse gives up once
  // `deadline` has passed. Returns null then, or when MyHTML cannot allocate.
  // The tree stays valid until Release.
  myhtml_tree_t* Parse(std::string_view html, std::chrono::steady_clock::time_point deadline);
  void Release(size_t parsed_size);

 private:
  static constexpr size_t kChunk = 16 * 1024;
  static constexpr size_t kKeepTreeUpTo = 1024 * 1024;

  myhtml_tree_t* CleanTree();

  myhtml_t* myhtml_;
  Tree tree_;
};

myhtml_tree_t* ThreadParser::CleanTree() {
  if (myhtml_ == nullptr) return nullptr;
  if (tree_) {
    myhtml_tree_clean(tree_.get());
    return tree_.get();
  }
  tree_.reset(myhtml_tree_create());
  if (!tree_ || myhtml_tree_init(tree_.get(), myhtml_) != MyCORE_STATUS_OK) {
    tree_.reset();
    return nullptr;
  }
  return tree_.get();
}

myhtml_tree_t* ThreadParser::Parse(std::string_view html,
                                   std::chrono::steady_clock::time_point deadline) {
  myhtml_tree_t* tree = CleanTree();
  if (tree == nullptr) return nullptr;
  tree->flags = static_cast<myhtml_tree_flags>(tree->flags | MyHTML_TREE_FLAGS_SCRIPT);
  // Pages are read as UTF-8 whatever they declare: bytes pass through as they are.
  myhtml_encoding_set(tree, MyENCODING_UTF_8);
  bool ok = true;
  for (size_t at = 0; ok && at < html.size(); at += kChunk) {
    ok = std::chrono::steady_clock::now() <= deadline &&
         myhtml_parse_chunk(tree, html.data() + at, std::min(kChunk, html.size() - at)) ==
             MyCORE_STATUS_OK;
  }
  if (ok && myhtml_parse_chunk_end(tree) == MyCORE_STATUS_OK) return tree;
  tree_.reset();  // a parse left half-way is not cleaned for reuse
  return nullptr;
}

void ThreadParser::Release(size_t parsed_size) {
  if (parsed_size > kKeepTreeUpTo) tree_.reset();
}

bool EqualsLower(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// MyHTML hands out text as a pointer plus a length written through an
// out-parameter; the two must be read in that order.
template <typename Object>
std::string_view Text(const char* (*get)(Object*, size_t*), Object* object) {
  size_t size = 0;
  const char* data = get(object, &size);
  return data == nullptr ? std::string_view() : std::string_view(data, size);
}

void ReadMeta(myhtml_tree_node_t* node, PageMetadata& meta) {
  // A repeated attribute stays on the element; the last occurrence counts.
  std::string_view property;
  std::string_view content;
  for (myhtml_tree_attr_t* attr = myhtml_node_attribute_first(node); attr != nullptr;
       attr = myhtml_attribute_next(attr)) {
    std::string_view key = Text(myhtml_attribute_key, attr);
    std::string_view value = Text(myhtml_attribute_value, attr);
    if (EqualsLower(key, "property")) property = value;
    if (EqualsLower(key, "content")) content = value;
  }
  if (property == "og:title") {
    if (!content.empty()) meta.Title.assign(content);
  } else if (property == "og:image" || property == "og:image:url") {
    // A page often gives the same image as og:image and og:image:url in a row.
    if (meta.Images.empty() || meta.Images.back() != content) meta.Images.emplace_back(content);
  }
}

void ReadTitle(myhtml_tree_node_t* node, PageMetadata& meta) {
  if (!meta.Title.empty()) return;
  myhtml_tree_node_t* child = myhtml_node_child(node);
  if (child == nullptr || myhtml_node_tag_id(child) != MyHTML_TAG__TEXT) return;
  meta.Title.assign(Text(myhtml_node_text, child));
}

// The node after `node` in document order, skipping its subtree unless
// `descend`; null at the end of the document below `root`.
myhtml_tree_node_t* Following(myhtml_tree_node_t* node, myhtml_tree_node_t* root, bool descend) {
  if (descend) {
    if (myhtml_tree_node_t* child = myhtml_node_child(node)) return child;
  }
  for (; node != nullptr && node != root; node = myhtml_node_parent(node)) {
    if (myhtml_tree_node_t* sibling = myhtml_node_next(node)) return sibling;
  }
  return nullptr;
}

}  // namespace

std::optional<PageMetadata> ParseHtmlUntil(std::string_view html,
                                           std::chrono::steady_clock::time_point deadline) {
  // MyHTML dereferences a null buffer when a parse that never received a
  // chunk is ended; an empty page has neither title nor images anyway.
  if (html.empty()) return PageMetadata();
  thread_local ThreadParser parser;
  myhtml_tree_t* tree = parser.Parse(html, deadline);
  if (tree == nullptr) return std::nullopt;
  PageMetadata meta;
  // Iterative, because a hostile page can nest elements deeper than a stack allows.
  // Tag names arrive lower-cased from MyHTML in every namespace, so the ids
  // match meta and title inside SVG too; template contents are plain children.
  myhtml_tree_node_t* root = myhtml_tree_get_document(tree);
  for (myhtml_tree_node_t* node = root; node != nullptr;) {
    bool descend = true;
    switch (myhtml_node_tag_id(node)) {
      case MyHTML_TAG_META:
        ReadMeta(node, meta);
        descend = false;
        break;
      case MyHTML_TAG_TITLE:
        ReadTitle(node, meta);
        descend = false;
        break;
      default:
        break;
    }
    node = Following(node, root, descend);
  }
  parser.Release(html.size());
  return meta;
}

PageMetadata ParseHtml(std::string_view html) {
  std::optional<PageMetadata> meta =
      ParseHtmlUntil(html, std::chrono::steady_clock::time_point::max());
  return meta ? std::move(*meta) : PageMetadata();
}

}  // namespace pagemeta
