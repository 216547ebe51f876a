// Errors are values. An Error carries the exact text that callers show or log,
// plus a classification and an optional cause so that code several layers up can
// still ask "was this a time-out / EADDRINUSE / cancellation" after wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

enum class ErrKind {
  Generic,
  Errno,     // an OS call failed; code() holds the errno value
  Timeout,   // a deadline passed
  Canceled,  // the operation's context was cancelled
  Resolve,   // host name resolution failed
  TLS,       // TLS handshake or certificate failure
  Eof,       // the peer closed before the expected data arrived
  // Classes callers act on without reading the text:
  Refused,    // input or a path broke a rule and is not used (untrusted path, malformed record, redirect)
  Integrity,  // content failed its verification (signature, digest, size, release mismatch)
  NotReady,   // the operation's precondition has not been reached yet; the same call may succeed later
  Transient,  // a remote answered but not usefully (a status other than the expected one); another try or mirror may do
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrKind kind = ErrKind::Generic, int code = 0);

  // "op: strerror(err)", classified as Errno with that code.
  static Error fromErrno(int err, std::string_view op = {});
  static Error timeout(std::string message = "timeout");
  static Error canceled(std::string message = "context canceled");
  // A sentinel: a named error that callers recognise with is(tag) after wrapping.
  static Error sentinel(std::string tag, std::string message, ErrKind kind = ErrKind::Generic);

  // Wraps this error: the new text is `message` (already formatted, normally
  // containing this error's text), and the chain keeps this error as the cause.
  Error wrap(std::string message) const;
  // Prefix form: "prefix: <this text>".
  Error context(std::string_view prefix) const;

  const std::string& message() const { return message_; }
  const std::string& str() const { return message_; }
  ErrKind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& tag() const { return tag_; }
  const Error* cause() const { return cause_.get(); }

  // Searches this error and its causes.
  bool has(ErrKind kind) const;
  bool hasErrno(int err) const;
  bool is(std::string_view tag) const;
  bool isTimeout() const { return has(ErrKind::Timeout); }
  bool isCanceled() const { return has(ErrKind::Canceled); }
  // The first errno in the chain, 0 if none.
  int errnoValue() const;
  // The first error of the given kind in the chain, or nullptr.
  const Error* find(ErrKind kind) const;

  Error& setTag(std::string tag) { tag_ = std::move(tag); return *this; }

 private:
  std::string message_;
  ErrKind kind_ = ErrKind::Generic;
  int code_ = 0;
  std::string tag_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, ErrKind kind) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline Status ok() { return {}; }

}  // namespace vesk
