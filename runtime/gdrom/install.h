// The disc installer: copies an opened disc into an installed-data folder
// (see sparse_disc.h) from which the game then runs without the image.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

// Writes the folder: audio.bin, meta.bin, files/ and manifest.txt last. True
// when the folder is complete (then *summary, when given, receives the
// one-line summary); false with a one-line reason in error.
bool install_disc(Disc& disc, const std::filesystem::path& dir, std::string& error, std::string* summary);

}  // namespace velt::gdrom
