// Reading and validating the status the desktop application hands over on standard
// input. Far stricter than the widget's reader: anything doubtful is refused.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "snapshot/snapshot.h"

namespace vesk::widgets {

struct WidgetBridgeInput {
  static constexpr size_t maximumBytes = 4096;

  // read(2)-like: bytes read, 0 at end of input, -1 with errno on error.
  using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

  // At most maximumBytes + 1 bytes in chunks of at most 1024; nothing read or more
  // than maximumBytes held is an `input` error; a read error is passed on.
  static Result<std::string> read(int fd);
  static Result<std::string> read(const ReadFn& readSome);

  // Validates and builds the snapshot as it must be written at `now`.
  static Result<VeskMacWidgetSnapshot> decode(std::string_view bytes, Date now = Date::now());
};

}  // namespace vesk::widgets
