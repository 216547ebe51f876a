/*
 * Reduces a probe error to one short word for diagnostics by testing it against an ordered list of
 * conditions, where the first match decides. One wrapped error can satisfy several tests, so
 * specific causes such as name resolution and TLS come before the generic ones.
 */
#include "core/probe/netclass.h"

#include "platform/neterr.h"

namespace vesk::core {

namespace {

// Both the kind and the text must match on the same link of the cause chain.
bool isDeadline(const Error& e) {
  for (const Error* x = &e; x; x = x->cause())
    if (x->kind() == ErrKind::Timeout && x->message() == "context deadline exceeded") return true;
  return false;
}

}  // namespace

bool isResolveError(const Error& e) { return e.has(ErrKind::Resolve); }

bool isTLSCategoryError(const Error& e) {
  return e.is(neterr::kTLSUnknownAuthority) || e.is(neterr::kTLSHostname) || e.is(neterr::kTLSCertificate) ||
         e.is(neterr::kTLSRecordHeader);
}

std::string systemHealthCategory(const std::optional<Error>& err) {
  if (!err) return "exit_mismatch";
  const Error& e = *err;
  if (isResolveError(e)) return "dns";
  if (isTLSCategoryError(e)) return "tls";
  if (e.isCanceled()) return "canceled";
  // Operation tags come before the timeouts, so a dial that also counts as a timeout reports
  // "connect".
  if (e.is(neterr::kOpDial)) return "connect";
  if (e.is(neterr::kOpRead)) return "read";
  if (e.is(neterr::kOpWrite)) return "write";
  if (isDeadline(e)) return "timeout";
  if (e.isTimeout()) return "timeout";
  return "network";
}

std::string darwinSystemVerificationCategory(const std::optional<Error>& err) {
  if (!err) return "exit_mismatch";
  const Error& e = *err;
  if (isResolveError(e)) return "dns";
  if (isTLSCategoryError(e)) return "tls";
  if (e.isCanceled()) return "canceled";
  if (isDeadline(e)) return "timeout";
  if (e.isTimeout()) return "timeout";
  return "network";
}

}  // namespace vesk::core
