// JSON bodies are read with Boost.JSON's event parser straight into the record:
// no document tree is built, and members take effect in document order, so the
// later of two members that match one field wins whatever their letter case.
#include <array>
#include <boost/json/basic_parser_impl.hpp>

#include "internal/server/body.h"
#include "internal/server/utf8.h"

namespace server {
namespace {

using boost::json::error_code;

// Deep enough for any document a client means to send; bounds the parser's
// own stack on hostile input.
constexpr std::size_t kMaxJsonDepth = 1000;
// Records nest only through list fields, a few levels at most.
constexpr std::size_t kMaxRecordFrames = 16;

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

const FieldDesc* FindJsonField(const RecordDesc& desc, std::string_view key) {
  for (const FieldDesc& f : desc.fields) {
    if (f.json_key == key) return &f;
  }
  for (const FieldDesc& f : desc.fields) {
    if (EqualFold(f.json_key, key)) return &f;
  }
  return nullptr;
}

class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RecordHandler(const RecordDesc& desc, void* record) : desc_(desc), record_(record) {}

  // Set when the handler, not the syntax, refused the document.
  const std::string& failure() const { return failure_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (Place()) {
      case kTop:
        return Push(&desc_, record_, nullptr, ec);
      case kElement: {
        const Frame& list = Top();
        return Push(list.desc, list.list->append(list.target), nullptr, ec);
      }
      case kIgnored:
        skip_ = 1;
        return true;
      case kField:
        return Fail("an object", ec);
    }
    return true;
  }

  bool on_object_end(std::size_t, error_code&) { return EndContainer(); }

  bool on_array_begin(error_code& ec) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (Place()) {
      case kTop:
        return Fail("a top-level array", ec);
      case kElement:
        return Fail("an array as list element", ec);
      case kIgnored:
        skip_ = 1;
        return true;
      case kField:
        if (field_->kind != FieldKind::kList) return Fail("an array", ec);
        void* member = field_->member(Top().target);
        field_->list->create(member);
        return Push(field_->list->element(), member, field_->list, ec);
    }
    return true;
  }

  bool on_array_end(std::size_t, error_code&) { return EndContainer(); }

  bool on_key_part(std::string_view s, std::size_t n, error_code&) {
    if (skip_ == 0) AppendPart(&key_, s, n);
    return true;
  }

  bool on_key(std::string_view s, std::size_t n, error_code&) {
    if (skip_ > 0) return true;
    if (n != s.size()) {
      key_.append(s);
      s = key_;
    }
    field_ = FindJsonField(*Top().desc, s);
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t n, error_code& ec) {
    std::string* text;
    if (!TextTarget(&text, ec)) return false;
    if (text != nullptr) AppendPart(text, s, n);
    return true;
  }

  bool on_string(std::string_view s, std::size_t n, error_code& ec) {
    std::string* text;
    if (!TextTarget(&text, ec)) return false;
    if (text == nullptr) return true;
    AppendPart(text, s, n);
    if (!IsValidUtf8(*text)) *text = ToValidUtf8(*text);
    return true;
  }

  bool on_number_part(std::string_view s, error_code&) {
    if (skip_ == 0) number_.append(s);
    return true;
  }

  bool on_int64(std::int64_t, std::string_view s, error_code& ec) { return OnNumber(s, ec); }
  bool on_uint64(std::uint64_t, std::string_view s, error_code& ec) { return OnNumber(s, ec); }
  bool on_double(double, std::string_view s, error_code& ec) { return OnNumber(s, ec); }

  bool on_bool(bool, error_code& ec) {
    if (skip_ > 0 || Place() == kIgnored) return true;
    return Fail("a boolean", ec);
  }

  // null changes nothing, except that a null list element adds a zero element.
  bool on_null(error_code&) {
    if (skip_ == 0 && Place() == kElement) {
      const Frame& list = Top();
      list.list->append(list.target);
    }
    return true;
  }

 private:
  // A record object being filled, or (with `list`) the list field whose
  // array is being read.
  struct Frame {
    const RecordDesc* desc;
    void* target;
    const ListOps* list;
  };

  // Where the value now being read goes.
  enum PlaceKind { kTop, kElement, kField, kIgnored };

  PlaceKind Place() const {
    if (depth_ == 0) return kTop;
    if (Top().list != nullptr) return kElement;
    return field_ != nullptr ? kField : kIgnored;
  }

  const Frame& Top() const { return frames_[depth_ - 1]; }

  bool Push(const RecordDesc* desc, void* target, const ListOps* list, error_code& ec) {
    if (depth_ == kMaxRecordFrames) {
      failure_ = "JSON: records nested too deeply";
      ec = make_error_code(boost::system::errc::invalid_argument);
      return false;
    }
    frames_[depth_++] = {desc, target, list};
    return true;
  }

  bool EndContainer() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  // Parts of one text arrive with `n`, the length so far; the first part
  // replaces what an earlier member left.
  static void AppendPart(std::string* out, std::string_view s, std::size_t n) {
    if (n == s.size()) {
      out->assign(s);
    } else {
      out->append(s);
    }
  }

  // The text field a string goes to, or nullptr when it is ignored.
  bool TextTarget(std::string** text, error_code& ec) {
    *text = nullptr;
    if (skip_ > 0) return true;
    switch (Place()) {
      case kTop:
        return Fail("a top-level string", ec);
      case kElement:
        return Fail("a string as list element", ec);
      case kIgnored:
        return true;
      case kField:
        if (field_->kind != FieldKind::kText) return Fail("a string", ec);
        *text = static_cast<std::string*>(field_->member(Top().target));
        return true;
    }
    return true;
  }

  bool OnNumber(std::string_view last_part, error_code& ec) {
    std::string_view text = last_part;
    if (!number_.empty()) {
      number_.append(last_part);
      text = number_;
    }
    const bool ok = StoreNumber(text, ec);
    number_.clear();
    return ok;
  }

  // Integers are taken by their text, so 5.0, 1e2 and out-of-range numbers fail.
  bool StoreNumber(std::string_view text, error_code& ec) {
    if (skip_ > 0) return true;
    switch (Place()) {
      case kTop:
        return Fail("a top-level number", ec);
      case kElement:
        return Fail("a number as list element", ec);
      case kIgnored:
        return true;
      case kField: {
        if (field_->kind != FieldKind::kInt64) return Fail("a number", ec);
        const std::optional<std::int64_t> v = ParseInt64(text);
        if (!v) return Fail("a number that is not a 64-bit integer", ec);
        *static_cast<std::int64_t*>(field_->member(Top().target)) = *v;
        return true;
      }
    }
    return true;
  }

  bool Fail(std::string_view what, error_code& ec) {
    failure_ = "JSON: cannot store ";
    failure_ += what;
    if (depth_ > 0 && Top().list == nullptr && field_ != nullptr) {
      failure_ += " in field \"";
      failure_ += field_->json_key;
      failure_ += '"';
    }
    ec = make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  const RecordDesc& desc_;
  void* const record_;
  std::array<Frame, kMaxRecordFrames> frames_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;              // nesting depth inside an ignored member's value
  const FieldDesc* field_ = nullptr;  // the field of the member being read
  std::string key_;
  std::string number_;
  std::string failure_;
};

}  // namespace

std::optional<std::string> ReadJsonInto(const RecordDesc& desc, void* record,
                                        std::string_view json) {
  if (json.empty()) return "JSON: empty body";
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<RecordHandler> parser(options, desc, record);
  error_code ec;
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (ec) {
    if (!parser.handler().failure().empty()) return parser.handler().failure();
    return "JSON: " + ec.message();
  }
  if (used != json.size()) return "JSON: data after the top-level value";
  return std::nullopt;
}

}  // namespace server
