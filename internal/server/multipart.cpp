// multipart/form-data bodies (RFC 7578 over the framing of RFC 2046): parts
// between CRLF-delimited boundary lines, each with its own header block. Only
// the text fields are kept; file parts are skipped.
#include <algorithm>

#include "internal/server/body.h"

namespace server {
namespace {

constexpr std::string_view kWhite = " \t";

std::string_view Trim(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kWhite) - begin + 1);
}

void SkipWhite(std::string_view s, std::size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

// Reads a quoted string that opens at s[*i], undoing backslash escapes.
bool ReadQuoted(std::string_view s, std::size_t* i, std::string* out) {
  for (++*i; *i < s.size(); ++*i) {
    if (s[*i] == '"') {
      ++*i;
      return true;
    }
    if (s[*i] == '\\' && *i + 1 < s.size()) ++*i;
    *out += s[*i];
  }
  return false;
}

// Calls f(key, value) for each parameter of a header value, `s` starting at
// the ";" after the value's first word. Returns false when the list is
// malformed (no "=", an unterminated quote, text after a quoted value).
template <typename F>
bool ForEachParam(std::string_view s, F&& f) {
  std::size_t i = 0;
  for (;;) {
    SkipWhite(s, &i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    SkipWhite(s, &i);
    if (i == s.size()) return true;
    const std::size_t eq = s.find_first_of("=;", i);
    if (eq == std::string_view::npos || s[eq] != '=') return false;
    const std::string_view key = Trim(s.substr(i, eq - i));
    if (key.empty()) return false;
    i = eq + 1;
    SkipWhite(s, &i);
    std::string value;
    if (i < s.size() && s[i] == '"') {
      if (!ReadQuoted(s, &i, &value)) return false;
    } else {
      const std::size_t end = std::min(s.find(';', i), s.size());
      value = Trim(s.substr(i, end - i));
      i = end;
    }
    f(key, std::move(value));
  }
}

std::optional<std::string> BoundaryOf(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string> boundary;
  const bool ok =
      ForEachParam(content_type.substr(semi), [&](std::string_view key, std::string value) {
        if (!boundary && EqualFold(key, "boundary")) boundary = std::move(value);
      });
  if (!ok || !boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

// What a part's headers say about it.
struct PartHeaders {
  std::optional<std::string> name;  // set for a named form-data part
  bool file = false;
};

bool ParseDisposition(std::string_view value, PartHeaders* part) {
  const std::size_t semi = std::min(value.find(';'), value.size());
  const bool form_data = EqualFold(Trim(value.substr(0, semi)), "form-data");
  return ForEachParam(value.substr(semi), [&](std::string_view key, std::string v) {
    if (!form_data) return;
    if (EqualFold(key, "name") && !part->name) {
      part->name = std::move(v);
    } else if (EqualFold(key, "filename") || EqualFold(key, "filename*")) {
      part->file = true;
    }
  });
}

// Reads the header block at body[*i] up to and including its empty line.
std::optional<std::string> ReadPartHeaders(std::string_view body, std::size_t* i,
                                           PartHeaders* part) {
  bool seen_disposition = false;
  for (;;) {
    const std::size_t eol = body.find("\r\n", *i);
    if (eol == std::string_view::npos) return "multipart: part headers not terminated";
    const std::string_view line = body.substr(*i, eol - *i);
    *i = eol + 2;
    if (line.empty()) return std::nullopt;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        line.substr(0, colon).find_first_of(" \t\r\n") != std::string_view::npos ||
        line.find('\n') != std::string_view::npos) {
      return "multipart: malformed part header line";
    }
    if (!seen_disposition && EqualFold(line.substr(0, colon), "Content-Disposition")) {
      seen_disposition = true;
      if (!ParseDisposition(Trim(line.substr(colon + 1)), part)) {
        return "multipart: malformed Content-Disposition";
      }
    }
  }
}

// A boundary line: where it starts and where the text after it starts.
struct Delimiter {
  std::size_t begin;
  std::size_t next;
  bool last;  // the closing "--boundary--"
};

// Checks what follows "--boundary" at body[at]: "--" closes the body; else
// spaces or tabs and CRLF end the line. Anything else means the text was not
// a boundary line after all.
std::optional<Delimiter> CompleteDelimiter(std::string_view body, std::size_t begin,
                                           std::size_t at) {
  if (body.substr(at, 2) == "--") return Delimiter{begin, at + 2, true};
  SkipWhite(body, &at);
  if (body.substr(at, 2) == "\r\n") return Delimiter{begin, at + 2, false};
  return std::nullopt;
}

// The first boundary line at or after `from`; `crlf_dash` is "\r\n--boundary".
std::optional<Delimiter> FindDelimiter(std::string_view body, std::string_view crlf_dash,
                                       std::size_t from) {
  for (std::size_t at = body.find(crlf_dash, from); at != std::string_view::npos;
       at = body.find(crlf_dash, at + 1)) {
    if (auto d = CompleteDelimiter(body, at, at + crlf_dash.size())) return d;
  }
  return std::nullopt;
}

// The boundary line that opens the first part: at the very start of the body,
// or after a preamble that is ignored.
std::optional<Delimiter> FindOpening(std::string_view body, std::string_view crlf_dash) {
  const std::string_view dash = crlf_dash.substr(2);
  if (body.starts_with(dash)) {
    if (auto d = CompleteDelimiter(body, 0, dash.size())) return d;
  }
  return FindDelimiter(body, crlf_dash, 0);
}

}  // namespace

std::optional<FormFields> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                             std::string* error) {
  const std::optional<std::string> boundary = BoundaryOf(content_type);
  if (!boundary) {
    *error = "multipart: missing boundary parameter";
    return std::nullopt;
  }
  const std::string crlf_dash = "\r\n--" + *boundary;
  std::optional<Delimiter> d = FindOpening(body, crlf_dash);
  if (!d) {
    *error = "multipart: no opening boundary";
    return std::nullopt;
  }
  FormFields fields;
  while (!d->last) {
    std::size_t i = d->next;
    PartHeaders part;
    if (std::optional<std::string> failure = ReadPartHeaders(body, &i, &part)) {
      *error = std::move(*failure);
      return std::nullopt;
    }
    d = FindDelimiter(body, crlf_dash, i);
    if (!d) {
      *error = "multipart: missing closing boundary";
      return std::nullopt;
    }
    if (part.name && !part.name->empty() && !part.file) {
      fields.emplace_back(std::move(*part.name), std::string(body.substr(i, d->begin - i)));
    }
  }
  return fields;
}

}  // namespace server
