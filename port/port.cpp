/*
 * Holds the process's port record, version text and icon in file-level state that setters
 * overwrite and getters hand back, without a lock.
 */
#include "port/port.h"

namespace tandril {

namespace {

const PortInfo* g_port = nullptr;
const unsigned char* g_icon = nullptr;
size_t g_icon_size = 0;

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed string.
std::string& port_version_ref() {
  static std::string version;
  return version;
}

}  // namespace

RegisterPort::RegisterPort(const PortInfo& info) { g_port = &info; }

const PortInfo* port() { return g_port; }

void set_port_version(const char* version) { port_version_ref() = version ? version : ""; }

const std::string& port_version() { return port_version_ref(); }

void set_port_icon(const unsigned char* data, size_t size) {
  g_icon = data;
  g_icon_size = size;
}

bool port_icon(const unsigned char** data, size_t* size) {
  if (!g_icon || g_icon_size == 0) return false;
  if (data) *data = g_icon;
  if (size) *size = g_icon_size;
  return true;
}

}  // namespace tandril
