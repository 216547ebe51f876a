/*
 * Turns the verdicts of the platform's trust rules into refusals that carry a reason.
 * validateProtectedInfo judges a status its caller has already read, for instance from an open
 * descriptor, while protectedPath reads it by path; both pick the rule by `dir` and share explain.
 */
#include "service/protected_path.h"

#include "common/format.h"
#include "platform/trust.h"

namespace vesk::service {

namespace {

// The service's fixed directories are walked by its unprivileged clients too.
platform::TrustRule ruleFor(bool dir) {
  return dir ? platform::TrustRule::publicDirectory() : platform::TrustRule::file();
}

Status explain(platform::TrustBreach breach, bool dir) {
  switch (breach) {
    case platform::TrustBreach::None:
      return ok();
    case platform::TrustBreach::Ownership:
      return fail("путь должен принадлежать root и быть недоступным для записи другим", ErrKind::Refused);
    // The message for a wrong kind depends on `dir`, so it is chosen below.
    case platform::TrustBreach::Kind:
      break;
  }
  if (dir) return fail("нужен защищённый доступный каталог", ErrKind::Refused);
  return fail("нужен обычный файл без ссылок", ErrKind::Refused);
}

}  // namespace

Status validateProtectedInfo(const struct stat& st, bool dir) {
  return explain(platform::trustBreach(st, ruleFor(dir)), dir);
}

Status protectedPath(const std::string& path, bool dir) {
  auto breach = platform::trustBreachAt(path, ruleFor(dir));
  // An error reading the status is passed on as it is; only breaches get the path prefix.
  if (!breach) return fail(breach.error());
  if (auto v = explain(*breach, dir); !v) return fail(errorf("%s: %w", path, v.error()));
  return ok();
}

}  // namespace vesk::service
