#include "service/protected_path.h"

#include <cerrno>

#include "common/format.h"

namespace vesk::service {

Status validateProtectedInfo(const struct stat& st, bool dir) {
  if (st.st_uid != 0 || (st.st_mode & 022) != 0 || S_ISLNK(st.st_mode))
    return fail("путь должен принадлежать root и быть недоступным для записи другим");
  if (dir) {
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 001) == 0) return fail("нужен защищённый доступный каталог");
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return fail("нужен обычный файл без ссылок");
  }
  return ok();
}

Status protectedPath(const std::string& path, bool dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  if (auto v = validateProtectedInfo(st, dir); !v) return fail(errorf("%s: %w", path, v.error()));
  return ok();
}

}  // namespace vesk::service
