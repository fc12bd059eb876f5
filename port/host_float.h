// The port's own arithmetic runs in the host's default floating-point mode
// (round to nearest, denormals kept), even when called from inside guest code
// that set another mode; the guest's mode comes back when the scope ends.
#pragma once

#include "runtime/core/fenv.h"

namespace tandril {

class HostFloat {
 public:
  HostFloat() : saved_(velt::fenv::current()) { velt::fenv::reset_host(); }
  ~HostFloat() { velt::fenv::apply(saved_); }
  HostFloat(const HostFloat&) = delete;
  HostFloat& operator=(const HostFloat&) = delete;

 private:
  velt::fenv::Mode saved_;
};

}  // namespace tandril
