/*
 * Copies the kernel's interface list into strings of its own, so the names returned outlive the
 * list, which is freed before returning.
 */
#include "platform/ifnames.h"

#include <net/if.h>

#include <cerrno>

namespace vesk::platform {

Result<std::vector<std::string>> interfaceNames() {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return fail(Error::fromErrno(errno, "route ip+net: interfaces"));
  std::vector<std::string> names;
  for (auto* p = list; p->if_index != 0 || p->if_name != nullptr; ++p) names.emplace_back(p->if_name);
  ::if_freenameindex(list);
  return names;
}

}  // namespace vesk::platform
