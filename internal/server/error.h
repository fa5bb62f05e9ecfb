// server::Error: the value a handler returns. Empty means success; a non-empty
// error is turned by the server into a plain-text reply with the error's status
// (500 unless the error carries another) and its text as the body.
#pragma once

#include <string>
#include <utility>

namespace server {

class Error {
 public:
  Error() = default;  // success
  Error(std::string text, int status = 500) : failed_(true), status_(status), text_(std::move(text)) {}

  explicit operator bool() const { return failed_; }
  int status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  int status_ = 500;
  std::string text_;
};

}  // namespace server
