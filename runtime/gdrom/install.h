// The disc installer: copies an opened disc into an installed-data folder
// (see sparse_disc.h) from which the game then runs without the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

// How far an installation is: bytes of the disc read so far and in all (raw
// audio sectors count 2352 bytes, data sectors 2048). Called now and then,
// with done never falling and never above all, and once more at the end with
// done equal to all.
using InstallProgress = std::function<void(std::uint64_t done, std::uint64_t all)>;

// Writes the folder: audio.bin, meta.bin, files/ and manifest.txt last. True
// when the folder is complete (then *summary, when given, receives the
// one-line summary); false with a one-line reason in error.
bool install_disc(Disc& disc, const std::filesystem::path& dir, std::string& error, std::string* summary,
                  const InstallProgress& progress = {});

}  // namespace velt::gdrom
