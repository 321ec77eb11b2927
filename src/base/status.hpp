#pragma once
// The error value every fallible operation returns: ok, or a message with an
// optional wrapped cause that callers can still reach.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

class Status {
 public:
  // Success.
  Status() = default;

  static Status OK() { return Status(); }

  // A failure with `message` and no cause.
  static Status Error(std::string message) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr});
    return s;
  }

  // A failure whose message is `prefix` followed by the cause's message
  // (the "%w" of the formats), keeping `cause` reachable through cause().
  static Status Wrap(std::string prefix, const Status& cause) {
    Status s;
    prefix += cause.message();
    s.rep_ = std::make_shared<Rep>(
        Rep{std::move(prefix), std::make_shared<Status>(cause)});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }

  // Empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }

  // The wrapped cause, or nullptr.
  const Status* cause() const { return rep_ ? rep_->cause.get() : nullptr; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<Status> cause;
  };
  std::shared_ptr<const Rep> rep_;
};
