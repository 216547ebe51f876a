#pragma once

#include <string>
#include <string_view>

namespace vesk::logx {

// Replaces addresses, host names, identifiers and secrets by placeholders so that
// log lines and diagnostics can be shown or sent without leaking where the user
// connects or with which credentials. The patterns are compiled once.
std::string Redact(std::string_view text);

}  // namespace vesk::logx
