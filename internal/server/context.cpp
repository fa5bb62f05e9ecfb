/*
 * Implements RequestContext's lookups and reply building. Every lookup is a linear scan of a small
 * vector, with the first match winning. Request and reply headers are tracked by a count of slots
 * in use, so Reset only zeroes the counts, and later requests reuse the slot strings and their
 * capacity. SetHeader, FindReplyHeader and AddVary all work on those reply slots.
 */
#include "internal/server/context.h"

#include <algorithm>

#include "internal/server/ascii.h"
#include "internal/server/reply.h"
#include "internal/server/router.h"

namespace server {

const RecordDesc RecordTraits<ErrorResponse>::desc{{
    Field<&ErrorResponse::Error>("error", "Error"),
}};

namespace {

// Only the space character is trimmed; tabs around a header value are kept.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view RequestContext::PathParam(std::string_view name, std::string_view def) const {
  for (const Param& p : params_) {
    if (EqualsIgnoreCaseAscii(p.name, name)) return p.value;
  }
  return def;
}

std::string RequestContext::QueryParam(std::string_view name, std::string_view def) const {
  std::optional<std::string> v = LookupQuery(query_, name);
  // An argument that is present but empty also yields `def`, so "?page=" reads the same as no page
  // argument.
  if (!v || v->empty()) return std::string(def);
  return std::move(*v);
}

std::string_view RequestContext::Header(std::string_view name) const {
  for (std::size_t i = 0; i < headers_count_; ++i) {
    // Slots from headers_count_ onward still hold headers of an earlier request and must not be
    // searched.
    if (EqualsIgnoreCaseAscii(headers_[i].first, name)) return TrimSpaces(headers_[i].second);
  }
  return {};
}

// An existing key is overwritten in place, so each key appears at most once and keeps its first
// position.
void RequestContext::SetLocal(std::string key, std::string value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string_view> RequestContext::GetLocal(std::string_view key) const {
  for (const auto& [k, v] : locals_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

boost::asio::awaitable<Error> RequestContext::Next() { return router_->Next(*this); }

Error RequestContext::ReplyStatus(int status) {
  status_ = status;
  // The reason phrase becomes the body only when nothing was written yet, so a body from an
  // earlier ReplyJson survives, and so does its content type.
  if (reply_body_.empty()) reply_body_ = ReasonPhrase(status);
  return {};
}

const std::string* RequestContext::FindReplyHeader(std::string_view name) const {
  for (std::size_t i = 0; i < reply_headers_count_; ++i) {
    if (EqualsIgnoreCaseAscii(reply_headers_[i].first, name)) return &reply_headers_[i].second;
  }
  return nullptr;
}

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < reply_headers_count_; ++i) {
    if (EqualsIgnoreCaseAscii(reply_headers_[i].first, name)) {
      reply_headers_[i].second.assign(value);
      return;
    }
  }
  // Slots past the count are reused with assign, keeping their buffers; the vector grows only when
  // every slot is in use.
  if (reply_headers_count_ == reply_headers_.size()) reply_headers_.emplace_back();
  auto& [n, v] = reply_headers_[reply_headers_count_++];
  n.assign(name);
  v.assign(value);
}

void RequestContext::AddVary(std::string_view value) {
  const std::string* vary = FindReplyHeader("Vary");
  if (vary == nullptr || vary->empty()) {
    SetHeader("Vary", value);
    return;
  }
  const std::string_view h = *vary;
  // at(pos, before, after) checks that `value` found at pos is preceded by `before` and followed
  // by `after`, where 0 means "no check" for before and "the end of h" for after.
  const auto at = [&](std::size_t pos, char before, char after) {
    return (before == 0 || (pos > 0 && h[pos - 1] == before)) &&
           (after == 0 ? pos + value.size() == h.size()
                       : pos + value.size() < h.size() && h[pos + value.size()] == after);
  };
  // With h = "Origin, Accept": "Origin" matches by starts_with followed by ','; "Accept" is found
  // at 8 with h[7] == ' ' and ends h; "Orig" fails, as h[4] is 'n'.
  bool present = h == value || (h.starts_with(value) && at(0, 0, ','));
  for (std::size_t pos = h.find(value); !present && pos != std::string_view::npos;
       pos = h.find(value, pos + 1)) {
    present = at(pos, ' ', 0) || at(pos, ' ', ',');
  }
  if (present) return;
  std::string joined(h);
  joined.append(", ").append(value);
  SetHeader("Vary", joined);
}

Error RequestContext::ReadBodyInto(const RecordDesc& desc, void* record) {
  std::optional<std::string> failure =
      server::ReadBodyInto(desc, record, Header("Content-Type"), Header("Content-Encoding"), body_,
                           multipart_ ? &*multipart_ : nullptr);
  if (failure) return Error(std::move(*failure), 400);
  return {};
}

// The counts are zeroed rather than the vectors cleared, so reused slots keep their allocations.
void RequestContext::Reset() {
  target_.clear();
  path_ = {};
  query_ = {};
  headers_count_ = 0;
  body_.clear();
  multipart_.reset();
  params_.clear();
  locals_.clear();
  status_ = 0;
  content_type_.clear();
  reply_headers_count_ = 0;
  reply_body_.clear();
}

}  // namespace server
