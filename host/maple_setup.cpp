/*
 * Fills a Maple bus at start-up. Port 0 gets a controller and a vibration pack even without a
 * card; then each of the first four card paths is checked against the earlier ones, loaded or
 * created, and plugged into its port. Devices are handed to the bus as unique_ptrs, while
 * MaplePorts keeps raw pointers to the pads and cards, which stay usable only while those devices
 * live. The first card that cannot be used ends the work with false, leaving what was attached
 * before it on the bus.
 */
#include "host/maple_setup.h"

#include <filesystem>
#include <system_error>

namespace velt::host {

// The lambda holds a reference to `rumble`, not a copy, so the caller's function object must
// outlive the pack.
std::unique_ptr<maple::VibrationPack> make_vibration_pack(unsigned port, const PadRumble& rumble) {
  return std::make_unique<maple::VibrationPack>([&rumble, port](float strength, unsigned milliseconds) {
    if (rumble) rumble(port, strength, milliseconds);
  });
}

namespace {

void attach_pad(maple::Bus& bus, unsigned port, const PadRumble& rumble, MaplePorts& ports) {
  auto pad = std::make_unique<maple::Controller>();
  // Taken before the move: afterwards `pad` is null.
  ports.pads[port] = pad.get();
  bus.attach(port, std::move(pad));
  bus.attach_expansion(port, 1, make_vibration_pack(port, rumble));
}

// The file a path names, for telling two spellings of one card apart.
std::string identity(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and accepts a missing
  // rest, so a card that is still to be created can be compared too.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::absolute(path, ec).lexically_normal().string() : canonical.string();
}

// Two paths of one card: the same resolved path, or two names of one file (a
// hard link, a bind mount), which resolving the paths cannot tell.
bool same_card(const std::string& a, const std::string& b) {
  if (identity(a) == identity(b)) return true;
  std::error_code ec;
  // When neither file exists yet, equivalent sets an error and the answer is false, so only the
  // path comparison above can match them.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool attach_maple_devices(maple::Bus& bus, const std::vector<std::string>& card_paths, bool no_create,
                          const PadRumble& rumble, MaplePorts& ports, FILE* out, FILE* err) {
  attach_pad(bus, 0, rumble, ports);
  std::vector<std::string> earlier;
  for (unsigned i = 0; i < card_paths.size() && i < 4; ++i) {
    const std::string& path = card_paths[i];
    if (i > 0 && !ports.pads[i]) attach_pad(bus, i, rumble, ports);

    // Two cards on one file would overwrite each other's saves.
    for (size_t j = 0; j < earlier.size(); ++j) {
      // Tested before the card is loaded or made. `earlier` gains one path per port, so j is the
      // port: for a.bin, b.bin, a.bin the third path stops at j = 0 and the message names port A.
      if (same_card(earlier[j], path)) {
        std::fprintf(err, "%s is already the memory card of port %c\n", path.c_str(), static_cast<char>('A' + j));
        return false;
      }
    }
    earlier.push_back(path);

    auto card = std::make_unique<maple::MemoryCard>();
    std::string reason;
    switch (card->load(path, &reason)) {
      case 0:
        std::fprintf(out, "memory card %s: %s\n", path.c_str(),
                     card->formatted() ? "formatted" : "present but not formatted");
        break;
      case 1: {
        if (no_create) {
          std::fprintf(err, "no memory card at %s (drop --no-create-vmu to make one)\n", path.c_str());
          return false;
        }
        card->format();
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (!card->save_as(path)) {
          std::fprintf(err, "cannot create a memory card at %s\n", path.c_str());
          return false;
        }
        std::fprintf(out, "memory card %s: created, formatted and empty\n", path.c_str());
        break;
      }
      case 2:
        std::fprintf(err,
                     "%s is not a memory card image: a card is exactly %zu bytes.\nRefusing to touch it. Point --vmu "
                     "at a card, or at a path that does not exist yet and one will be made.\n",
                     path.c_str(), maple::MemoryCard::kImageBytes);
        return false;
      default:
        std::fprintf(err, "cannot read the memory card image %s: %s\n", path.c_str(), reason.c_str());
        return false;
    }
    ports.cards.push_back(card.get());
    bus.attach_expansion(i, 0, std::move(card));
  }
  // The console has four ports: a card past the fourth is named, not dropped unseen.
  for (size_t i = 4; i < card_paths.size(); ++i)
    std::fprintf(err, "memory card %s: not used: the console has four ports, A to D\n", card_paths[i].c_str());
  return true;
}

}  // namespace velt::host
