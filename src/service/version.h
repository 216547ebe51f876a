/*
 * Gives includers the program version as one compile-time string constant.
 */
#pragma once

namespace vesk {
inline constexpr const char* kVersion = "0.4.39";
}
