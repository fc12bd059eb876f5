// The game port's version, kept by the port layer for a front end to show.
#include "port/port.h"

namespace {
const bool g_version_set = [] {
  tandril::set_port_version("0.23.0");
  return true;
}();
}  // namespace
