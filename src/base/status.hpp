#pragma once
// The result every fallible operation returns: ok, or a failure of one kind
// with a message and an optional wrapped cause that callers can still reach.
// Callers choose what to do by the kind (IsNotFound, ...), never by the
// message, which is for people.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Status {
 public:
  // What went wrong, as far as a caller needs to tell.
  enum class Code {
    kOk,
    // Something named is not there: a missing file, no editor to run.
    kNotFound,
    // Bytes that are not what they must be: a data file that is not a list
    // of records, a template that is not a valid template.
    kCorruption,
    // Input that a rule refuses: an entry that breaks a rule, an address
    // that is not host:port.
    kInvalidArgument,
    // A system call or the device failed: open, read, write, sync, rename,
    // bind, a program that could not run, a deadline that passed.
    kIOError,
  };

  // Success.
  Status() = default;

  static Status OK() { return Status(); }
  static Status NotFound(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  static Status Corruption(std::string message) { return Status(Code::kCorruption, std::move(message)); }
  static Status InvalidArgument(std::string message) {
    return Status(Code::kInvalidArgument, std::move(message));
  }
  static Status IOError(std::string message) { return Status(Code::kIOError, std::move(message)); }

  // A failure of the cause's kind whose message is `prefix` followed by the
  // cause's message (the "%w" of the formats), keeping `cause` reachable
  // through cause(). `cause` must be a failure.
  static Status Wrap(std::string prefix, const Status& cause) {
    prefix += cause.message();
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{cause.code(), std::move(prefix), std::make_shared<Status>(cause)});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsCorruption() const { return code() == Code::kCorruption; }
  bool IsInvalidArgument() const { return code() == Code::kInvalidArgument; }
  bool IsIOError() const { return code() == Code::kIOError; }

  // Empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }

  // The wrapped cause, or nullptr.
  const Status* cause() const { return rep_ ? rep_->cause.get() : nullptr; }

 private:
  struct Rep {
    Code code;
    std::string message;
    std::shared_ptr<Status> cause;
  };
  Status(Code code, std::string message)
      : rep_(std::make_shared<Rep>(Rep{code, std::move(message), nullptr})) {}

  std::shared_ptr<const Rep> rep_;
};

}  // namespace base
