// A procedure variable that is never empty: it starts with a safe default and
// falls back to it whenever nothing (an empty function) is installed, so a
// call through a hook that no unit filled yet is never a null call.
#pragma once
#include <functional>
#include <utility>

namespace vel {

template <class Sig> class TProcVar;

template <class R, class... A> class TProcVar<R(A...)> {
public:
  using Fn = std::function<R(A...)>;

  explicit TProcVar(Fn fallback) : fallback_(std::move(fallback)), fn_(fallback_) {}
  TProcVar(const TProcVar&) = delete;
  TProcVar& operator=(const TProcVar&) = delete;

  TProcVar& operator=(Fn fn) {
    installed_ = static_cast<bool>(fn);
    fn_ = installed_ ? std::move(fn) : fallback_;
    return *this;
  }
  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }

  void Reset() { *this = Fn(); } // back to the default
  bool Installed() const { return installed_; }
  const Fn& Get() const { return fn_; } // to save and restore around a change

private:
  Fn fallback_;
  Fn fn_;
  bool installed_ = false;
};

} // namespace vel
