/*
 * Builds classified errors and searches them after wrapping. Wrapping creates a new Generic error
 * that points to an immutable copy of the old one, so the lookups walk from the outermost error
 * inward and stop at the first match.
 */
#include "common/error.h"

#include <cstring>

namespace vesk {

Error::Error(std::string message, ErrKind kind, int code)
    : message_(std::move(message)), kind_(kind), code_(code) {}

Error Error::fromErrno(int err, std::string_view op) {
  std::string text = std::strerror(err);
  if (!op.empty()) text = std::string(op) + ": " + text;
  return Error(std::move(text), ErrKind::Errno, err);
}

Error Error::timeout(std::string message) { return Error(std::move(message), ErrKind::Timeout); }
Error Error::canceled(std::string message) { return Error(std::move(message), ErrKind::Canceled); }

Error Error::sentinel(std::string tag, std::string message, ErrKind kind) {
  Error e(std::move(message), kind);
  e.tag_ = std::move(tag);
  return e;
}

// Kind, code and tag stay with the cause: a wrapped time-out has kind() Generic, yet isTimeout()
// still finds it.
Error Error::wrap(std::string message) const {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::context(std::string_view prefix) const {
  return wrap(std::string(prefix) + ": " + message_);
}

const Error* Error::find(ErrKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return e;
  return nullptr;
}

bool Error::has(ErrKind kind) const { return find(kind) != nullptr; }

// Compares every errno in the chain, whereas errnoValue() reports only the outermost one.
bool Error::hasErrno(int err) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == ErrKind::Errno && e->code_ == err) return true;
  return false;
}

int Error::errnoValue() const {
  const Error* e = find(ErrKind::Errno);
  return e ? e->code_ : 0;
}

bool Error::is(std::string_view tag) const {
  // Untagged errors are passed over, so asking for an empty tag matches nothing.
  for (const Error* e = this; e; e = e->cause_.get())
    if (!e->tag_.empty() && e->tag_ == tag) return true;
  return false;
}

}  // namespace vesk
