// Every port test runs away from the player's files: APPDATA names a fresh
// temporary folder, the locale is "C", and inherited TANDRIL_ variables are
// gone. Linked into each port test program; the set-up runs before main.
#pragma once

#include <filesystem>

namespace tandril::test {

// The temporary folder APPDATA names for this test program.
const std::filesystem::path& appdata();

}  // namespace tandril::test
