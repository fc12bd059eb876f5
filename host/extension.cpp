/*
 * Function-local statics build both objects on first use, even during another file's static
 * initialisation.
 */
#include "host/extension.h"

namespace velt::host {

std::vector<Extension*>& extensions() {
  static std::vector<Extension*> registry;
  return registry;
}

HostControls& host_controls() {
  static HostControls controls;
  return controls;
}

}  // namespace velt::host
