// End-to-end fixtures: the program's tests run the real program binary on a
// tiny SH-4 boot program, given as a file or on a disc image (GDI, CUE/BIN or
// CHD) built here, with a game description pointing at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velt::test::e2e {

namespace fs = std::filesystem;

// What the boot program does, chosen by its mode word (see
// e2e_fixture_boot.cpp).
enum Mode : uint32_t {
  kReturn = 0,    // returns from the entry function at once
  kSpin = 1,      // loops forever
  kUnmapped = 2,  // reads an unmapped address, then loops forever
  kFault = 3,     // runs an instruction the SH-4 does not have
  kHello = 4,     // sends "Hello from the guest\n" to the serial port, returns
  // Send the list of e2e_display_list.h to the tile accelerator, start a
  // render, wait for its end and return (interpreted runs only).
  kTaStoreQueues = 5,  // through the store queues
  kTaDma = 6,          // by channel-2 DMA
  // Maple programs (compiled from C; interpreter only):
  kPad = 7,   // reports each change of port A's buttons to the serial port, loops
  kCard = 8,  // writes and reads back a block of port A's card, asks ports B-D
};

inline constexpr uint32_t kEntry = 0x8C010000u;

// The boot program with its mode word set, assembled once per process by the
// boot maker program. False with a reason when the SH-4 tools are missing.
bool boot_image(const std::string& maker, uint32_t mode, std::vector<uint8_t>& out, std::string& why);

struct Result {
  int exit_code = -1;  // -1: did not start, was killed or timed out
  std::string out;
  std::string err;
};

// Runs a program with arguments. Its environment is this process's without
// the VELT_ variables, plus `env` ("NAME=VALUE" entries).
Result run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           int timeout_seconds = 60);

// A game description for the boot program at kEntry: the boot file's path,
// and optionally its SHA-1 and a disc image.
std::string game_toml(const std::string& binary_path, const std::string& sha1 = "", const std::string& image = "");

enum class DiscForm { gdi, cue, chd };

// A one-track data disc whose ISO9660 file system holds 1ST_READ.BIN (the
// boot bytes) with an IP.BIN naming it, written into dir in the given form.
// False with a reason (a missing tool among them) in err.
bool make_disc(const fs::path& dir, const std::vector<uint8_t>& boot, DiscForm form, fs::path& image, std::string& err);

// The stop reason from a --suggest-config file's first line ("# Suggested by
// PROGRAM from a run that stopped: REASON."); empty when there is none.
std::string reason_from_suggestion(const fs::path& file);

// Writes text to a file, creating its folders. Throws on failure.
void write_text(const fs::path& path, const std::string& text);

}  // namespace velt::test::e2e
