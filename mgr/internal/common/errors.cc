/*
 * Builds the errors that carry no manager status: a plain text, or an API answer code with an
 * optional message. The concrete kinds stay private here, so callers reach the code through
 * StatusError.
 */
#include "mgr/internal/common/errors.h"

namespace tolvamgr::common {

namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// The one StatusError kind; it has no status, so it is no ServerError.
class statusError : public StatusError {
 public:
  statusError(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  StatusCode Code() const override { return code_; }
  std::string Error() const override { return message_; }

 private:
  StatusCode code_;
  std::string message_;
};

}  // namespace

Error NewError(std::string text) {
  return Error(TextError(std::move(text)));
}

Error NewStatusError(StatusCode code) {
  // The panic is thrown before an error is built, so this code never leaves here without a
  // message.
  if (code == kGeneralErrorCode) log::RaisePanic("FIXME: general error should new with message");
  return Error(statusError(code, ""));
}

Error NewStatusErrorWithMsg(StatusCode code, std::string message) {
  return Error(statusError(code, std::move(message)));
}

}  // namespace tolvamgr::common
