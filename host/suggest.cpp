/*
 * Turns what a finished run left behind into text for the game description. The two suggest
 * functions are independent: one filters the recorded untranslated call targets, the other
 * compares low RAM with the boot image. Both only read the system, and both return an empty text
 * to say there is nothing to add. The writer takes their results and relies on that convention
 * when it chooses what to put in the file and in its message.
 */
#include "host/line_format.h"
#include "host/suggest.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <unordered_map>

#include "runtime/core/file_save.h"
#include "runtime/core/system.h"

namespace velt::host {

namespace {

using ull = unsigned long long;


uint64_t load64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Key of a 16-byte block; equal blocks give equal keys.
uint64_t block_key(const uint8_t* p) {
  // Different blocks may share a key, so a hit is only a candidate: suggest_relocations compares
  // the bytes themselves. Treating the halves differently keeps a block with two equal halves from
  // cancelling to zero, as a plain XOR would.
  return (load64le(p) * 0x9E3779B97F4A7C15ull) ^ (load64le(p + 8) + 0x632BE59BD9B4E019ull);
}

// True when all four words are equal, as in zero fill. Such blocks would put long runs of offsets
// under one key and say little about where a copy came from.
bool repeated_word(const uint8_t* p) {
  return std::memcmp(p, p + 4, 4) == 0 && std::memcmp(p, p + 8, 4) == 0 && std::memcmp(p, p + 12, 4) == 0;
}

}  // namespace

std::string suggest_entries(velt::System& system, uint32_t link_address, uint64_t image_size,
                            const std::vector<uint32_t>& extra) {
  // Both sides in link-space (physical) form: the description's link address
  // may be written in any segment (0x8C010000 or 0x0C010000).
  const uint64_t begin = link_space(link_address);
  // The sum is kept in 64 bits so that a large image size cannot wrap the end below the begin.
  const uint64_t end = begin + image_size;
  std::vector<std::pair<uint32_t, uint64_t>> kept;
  for (const mem::FaultRecord& r : system.untranslated.records()) {
    const uint32_t a = link_space(r.addr);
    if (a < begin || a >= end) continue;
    bool listed = false;
    for (uint32_t e : extra) listed = listed || link_space(e) == a;
    if (!listed) kept.emplace_back(a, r.count);
  }
  if (kept.empty()) return {};
  std::sort(kept.begin(), kept.end());
  std::string text =
      "# Call targets this run reached that the translator had not found. Paste into the game's\n"
      "# TOML, rebuild, and run again: each one seeds discovery, which usually finds more than\n"
      "# the one function. Addresses are in link space, which is what [functions] expects.\n"
      "[functions]\n";
  for (size_t i = 0; i < kept.size(); ++i) {
    const bool last = i + 1 == kept.size();
    text += format_line("%s0x%08X%s  # called %llu time%s\n", i == 0 ? "extra = [" : "         ", kept[i].first,
                   last ? "]" : ",", static_cast<ull>(kept[i].second), kept[i].second == 1 ? "" : "s");
  }
  return text;
}

std::string suggest_relocations(velt::System& system, const std::vector<char>& image, uint32_t link_address,
                                uint32_t load_offset, const std::vector<uint8_t>& snapshot,
                                const std::vector<velt::translator::Relocation>& relocations) {
  const uint8_t* img = reinterpret_cast<const uint8_t*>(image.data());
  const size_t size = image.size();
  std::unordered_map<uint64_t, std::vector<uint32_t>> index;
  // Sources are indexed at word offsets only, so a copy is found only where it starts on a word
  // boundary in both image and RAM.
  for (size_t i = 0; i + 16 <= size; i += 4) {
    if (repeated_word(img + i)) continue;
    index[block_key(img + i)].push_back(static_cast<uint32_t>(i));
  }

  if (load_offset < 16) return {};
  const size_t h = std::min<uint32_t>(load_offset, 0x10000u);
  const uint8_t* ram = system.memory.main_ram.get();
  std::string text;
  size_t l = 0;
  while (l + 16 <= h) {
    size_t best_len = 0;
    size_t best_at = 0;
    auto it = index.find(block_key(ram + l));
    if (it != index.end()) {
      for (uint32_t j : it->second) {
        // Counting starts at zero, not 16, so a key collision yields a short length and fails the
        // minimum below.
        size_t n = 0;
        while (j + n < size && l + n < h && ram[l + n] == img[j + n]) ++n;
        // Offsets were stored in ascending order, so the strict comparison keeps the lowest one
        // among equally long matches.
        if (n > best_len) {
          best_len = n;
          best_at = j;
        }
      }
    }
    const uint64_t dest = 0x8C000000ull + l;
    bool reject = best_len < 48;
    // The snapshot begins at RAM offset 0x8000. A match that lies wholly inside it and still
    // equals it was already there when it was taken, so it is no copy made since.
    if (!reject && l >= 0x8000 && 0x8000 + snapshot.size() >= l + best_len &&
        std::memcmp(ram + l, snapshot.data() + (l - 0x8000), best_len) == 0)
      reject = true;
    // Only the start of the match is tested against known relocations: with dest 0x8C001000 and
    // size 0x100, a match at 0x8C0010FC is rejected and one at 0x8C001100 is kept.
    for (const velt::translator::Relocation& r : relocations)
      if (!reject && link_space(r.dest) <= link_space(static_cast<uint32_t>(dest)) &&
          link_space(static_cast<uint32_t>(dest)) < uint64_t{link_space(r.dest)} + r.size)
        reject = true;
    if (reject) {
      l += 4;
      continue;
    }
    const uint32_t source = link_address + static_cast<uint32_t>(best_at);
    text += format_line(
        "  [[relocations]]  # RAM 0x%08x reproduces image 0x%08x for %zu bytes\n  source = 0x%08X\n  size = 0x%zX\n"
        "  dest = 0x%08X\n",
        static_cast<uint32_t>(dest), source, best_len, source, (best_len + 3) & ~size_t{3}, static_cast<uint32_t>(dest));
    // The size was rounded up to whole words but the scan advances rounded down: a 50-byte match
    // is written as 0x34 and moves on by 48, so the partly matched word is examined again.
    l += best_len & ~size_t{3};
  }
  return text;
}

std::string write_suggestion_file(const std::string& path, const char* program, const char* reason,
                                  const std::string& entries, const std::string& relocations, FILE* err) {
  std::string text = format_line("# Suggested by %s from a run that stopped: %s.\n", program ? program : "",
                                 reason ? reason : "");
  if (!entries.empty())
    text += entries;
  else if (relocations.empty())
    text += "# Nothing to add: every call target this run reached was already translated.\n";
  if (!relocations.empty()) {
    text += "\n# Regions the program copied out of the image and ran from somewhere else.\n";
    text += relocations;
  }
  std::string error;
  if (!save_file(path, text.data(), text.size(), &error)) {
    std::fprintf(err, "%s; the suggestions are not saved\n", error.c_str());
    return {};
  }
  return format_line("wrote %s: %s\n", path.c_str(),
                entries.empty() && relocations.empty() ? "nothing to add"
                                                       : "config to paste into the game's TOML, then rebuild");
}

}  // namespace velt::host
