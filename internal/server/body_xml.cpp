// XML bodies, read with expat's streaming parser straight into the record.
#include <expat.h>

#include <array>
#include <climits>

#include "internal/server/body.h"

namespace server {
namespace {

// Records nest only through list fields, a few levels at most.
constexpr std::size_t kMaxRecordFrames = 16;

std::string_view TrimXmlSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

const FieldDesc* FindXmlField(const RecordDesc& desc, std::string_view name) {
  for (const FieldDesc& f : desc.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

class XmlRecordReader {
 public:
  XmlRecordReader(const RecordDesc& desc, void* record) : desc_(desc), record_(record) {}

  std::optional<std::string> Read(std::string_view xml) {
    if (xml.size() > INT_MAX) return "XML: body too large";
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return "XML: out of memory";
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(parser, &OnText);
    XML_SetEntityDeclHandler(parser, &OnEntityDecl);
    std::optional<std::string> failure;
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
      failure = failure_.empty() ? FormatError(parser) : failure_;
    }
    XML_ParserFree(parser);
    return failure;
  }

 private:
  static std::string FormatError(XML_Parser parser) {
    return "XML: " + std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
           std::to_string(XML_GetCurrentLineNumber(parser));
  }

  static void OnStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlRecordReader*>(self)->Start(name);
  }
  static void OnEnd(void* self, const XML_Char*) { static_cast<XmlRecordReader*>(self)->End(); }
  // A document that declares entities is refused, as untrusted XML is
  // commonly read: within expat's own amplification bound, a 4 MiB body
  // whose entities expand 80-fold still fills a field with over 300 MiB.
  static void OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int,
                           const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlRecordReader*>(self)->Stop("XML: entity declarations are not accepted");
  }
  static void OnText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<XmlRecordReader*>(self);
    if (r->failure_.empty() && r->skip_ == 0 && r->scalar_ != nullptr)
      r->text_.append(s, static_cast<std::size_t>(len));
  }

  // After Stop, expat may still deliver an event or two; they are ignored.
  void Start(std::string_view name) {
    if (!failure_.empty()) return;
    // Elements inside an unknown element or inside a scalar field's element
    // are skipped with all their text.
    if (skip_ > 0 || scalar_ != nullptr) {
      ++skip_;
      return;
    }
    if (depth_ == 0) {
      Push(&desc_, record_);
      return;
    }
    const Frame& top = frames_[depth_ - 1];
    const FieldDesc* f = FindXmlField(*top.desc, name);
    if (f == nullptr) {
      skip_ = 1;
    } else if (f->kind == FieldKind::kList) {
      Push(f->list->element(), f->list->append(f->member(top.record)));
    } else {
      scalar_ = f;
      text_.clear();
    }
  }

  void End() {
    if (!failure_.empty()) return;
    if (skip_ > 0) {
      --skip_;
    } else if (scalar_ != nullptr) {
      Store();
      scalar_ = nullptr;
    } else {
      --depth_;
    }
  }

  void Store() {
    void* member = scalar_->member(frames_[depth_ - 1].record);
    if (scalar_->kind == FieldKind::kText) {
      static_cast<std::string*>(member)->swap(text_);
      return;
    }
    const std::string_view digits = TrimXmlSpace(text_);
    const std::optional<std::int64_t> v =
        digits.empty() ? std::optional<std::int64_t>(0) : ParseInt64(digits);
    if (!v) return Stop("XML: element " + std::string(scalar_->name) + " is not an integer");
    *static_cast<std::int64_t*>(member) = *v;
  }

  void Push(const RecordDesc* desc, void* record) {
    if (depth_ == kMaxRecordFrames) return Stop("XML: records nested too deeply");
    frames_[depth_++] = {desc, record};
  }

  void Stop(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  struct Frame {
    const RecordDesc* desc;
    void* record;
  };

  const RecordDesc& desc_;
  void* const record_;
  XML_Parser parser_ = nullptr;
  std::array<Frame, kMaxRecordFrames> frames_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;               // nesting depth inside a skipped element
  const FieldDesc* scalar_ = nullptr;  // the field whose element is open
  std::string text_;
  std::string failure_;
};

}  // namespace

std::optional<std::string> ReadXmlInto(const RecordDesc& desc, void* record, std::string_view xml) {
  return XmlRecordReader(desc, record).Read(xml);
}

}  // namespace server
