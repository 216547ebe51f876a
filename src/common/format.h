// printf-style formatting with the verbs the service's messages are written in:
// %d %s %q %v %t %w %x %f (with flags, width and precision, e.g. %.1f, %02d, %-8s).
// %q quotes a text the way Go's strconv.Quote does; %v prints a flag as true/false,
// a list as "[a b]", an error as its text and a duration as "1.5s".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace vesk {

struct FmtArg {
  enum class Type { Int, Uint, Double, Bool, Str, List, Err, Dur };
  Type type = Type::Str;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  const Error* err = nullptr;
  std::chrono::nanoseconds dur{0};
};

// Go's time.Duration.String form: "0s", "250ms", "1.5s", "1m30s", "2h0m0s".
std::string goDuration(std::chrono::nanoseconds d);
// Go's strconv.Quote.
std::string quote(std::string_view s);

namespace detail {
std::string formatOne(const FmtArg& a);

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
FmtArg toArg(const T& v) {
  FmtArg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.type = FmtArg::Type::Bool;
    a.b = v;
  } else if constexpr (std::is_enum_v<T>) {
    a.type = FmtArg::Type::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.type = FmtArg::Type::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.type = FmtArg::Type::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.type = FmtArg::Type::Double;
    a.d = v;
  } else if constexpr (std::is_same_v<T, Error>) {
    a.type = FmtArg::Type::Err;
    a.err = &v;
    a.s = v.message();
  } else if constexpr (StringLike<T>) {
    a.type = FmtArg::Type::Str;
    a.s = std::string(std::string_view(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.type = FmtArg::Type::Dur;
    a.dur = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (v.has_value()) return toArg(*v);
    a.type = FmtArg::Type::Str;
    a.s = "<nil>";
  } else if constexpr (requires { v.begin(); v.end(); }) {
    a.type = FmtArg::Type::List;
    for (const auto& item : v) {
      a.list.push_back(formatOne(toArg(item)));
    }
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
  return a;
}
}  // namespace detail

// Formats with an already converted argument list; the first %w argument, if any,
// is reported through `wrapped`.
std::string formatArgs(std::string_view fmt, std::span<const FmtArg> args,
                       const Error** wrapped = nullptr);

template <class... A>
std::string strf(std::string_view fmt, const A&... a) {
  const FmtArg args[] = {detail::toArg(a)..., FmtArg{}};
  return formatArgs(fmt, std::span<const FmtArg>(args, sizeof...(A)));
}

// Like Go's fmt.Errorf: the error's text is the formatted text; an Error given for
// %w becomes the cause, so its kind, errno and tag stay visible to callers.
template <class... A>
Error errorf(std::string_view fmt, const A&... a) {
  const FmtArg args[] = {detail::toArg(a)..., FmtArg{}};
  const Error* wrapped = nullptr;
  std::string text = formatArgs(fmt, std::span<const FmtArg>(args, sizeof...(A)), &wrapped);
  if (wrapped) return wrapped->wrap(std::move(text));
  return Error(std::move(text));
}

}  // namespace vesk
