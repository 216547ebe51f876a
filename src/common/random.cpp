/*
 * Fills buffers from getrandom and renders such bytes as hex text, passing a failed read up as an
 * error.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace vesk {

Status randBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at the unfilled part.
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "getrandom"));
    }
    got += static_cast<size_t>(r);
  }
  return ok();
}

Result<std::string> randHex(size_t n) {
  std::vector<unsigned char> b(n);
  if (auto st = randBytes(b.data(), n); !st) return fail(st.error());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vesk
