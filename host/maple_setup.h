// Start-up of the Maple bus: port A's controller and vibration pack, and one
// memory card per card path (at most four, ports A-D in order; a port past A
// that gets a card also gets a controller and a vibration pack).
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/maple/maple.h"

namespace velt::host {

// The one function every vibration pack forwards to: (port 0-3, strength,
// milliseconds). Empty in a headless run, so nothing rumbles.
using PadRumble = std::function<void(unsigned port, float strength, unsigned milliseconds)>;

// What start-up leaves for the report and the live window.
struct MaplePorts {
  std::array<maple::Controller*, 4> pads{};  // null where a port has no controller
  std::vector<maple::MemoryCard*> cards;     // in the order they were made
};

// A vibration pack whose callback forwards to `rumble` (read at each call, so
// it may be set later) with its port.
std::unique_ptr<maple::VibrationPack> make_vibration_pack(unsigned port, const PadRumble& rumble);

// Attaches the devices. Prints each card's state on `out`; a card that cannot
// be used prints its one-line reason on `err` and returns false (exit code 2).
bool attach_maple_devices(maple::Bus& bus, const std::vector<std::string>& card_paths, bool no_create,
                          const PadRumble& rumble, MaplePorts& ports, FILE* out = stdout, FILE* err = stderr);

}  // namespace velt::host
