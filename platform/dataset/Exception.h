// Exception, EDatabaseError: the root of the class library's exceptions.
//
// Exception carries one message text; what() returns it. EDatabaseError is the general
// failure of the data-access layer: every refusal of the component layer raises it with a
// fixed English message, and the engine's own EVellumEngineError derives from it.
// Ownership: plain values, copied freely. Thread use: none shared.
#pragma once

#include <exception>
#include <string>

namespace kelvane {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// The silent exception: it ends an operation without a message for the user (an error
// handler that answers daAbort raises it).
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

// Raises EDatabaseError with `message`. Never returns.
[[noreturn]] void DatabaseError(const std::string& message);

}  // namespace kelvane
