// The multipart/form-data reader. The input's first line is the Content-Type
// (free text, so boundary parameters of every shape are tried); the rest is
// the body. A parsed field's value is always a run of the body's own bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/server/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);

  std::string error;
  const std::optional<server::FormFields> fields = server::ParseMultipartForm(type, body, &error);
  if (!fields) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *fields) {
    if (name.empty() || body.find(value) == std::string_view::npos) std::abort();
  }
  return 0;
}
