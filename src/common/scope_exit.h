// Runs a clean-up on every way out of a scope, unless the scope hands what it
// guards on (release()). The one guard for the "undo unless we got this far"
// pattern, so no function rebuilds it as a local struct.
#pragma once

#include <type_traits>
#include <utility>

namespace vesk {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(ScopeExit&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(o.fn_)), armed_(std::exchange(o.armed_, false)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

  // The clean-up will not run: what it would undo now belongs elsewhere.
  void release() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }

 private:
  F fn_;
  bool armed_ = true;
};

template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace vesk
