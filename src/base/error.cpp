/*
 * An error is a pointer to an immutable node with a text and a link to its cause; wrapping puts a
 * new node in front and shares the rest of the chain, which identity checks walk.
 */
#include "base/error.h"

namespace base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_}));
}

Error Error::Step(std::string_view step, const Error& cause) {
  std::string m(step);
  m += ": ";
  // Step "read" over cause "timeout" gives "read: timeout"; an empty cause leaves "read: ".
  m += cause.Message();
  return Wrap(std::move(m), cause);
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, not the end of a chain.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrCanceled() {
  static const Error e = Error::New("操作已取消");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("操作超时");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("已关闭");
  return e;
}

}  // namespace base
