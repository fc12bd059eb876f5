// The game description reader (TOML) on arbitrary texts.
#include <cstdint>
#include <string>

#include "host/game_config.h"

// Runs the parser once on the input as TOML text, with a fixed folder name and the result dropped;
// texts over the parser's size limit are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > velt::translator::kMaxGameConfigBytes) return 0;
  velt::translator::GameConfig config;
  std::string error;
  (void)velt::translator::parse_game_config(std::string(reinterpret_cast<const char*>(data), size), "/games/q",
                                            config, error);
  return 0;
}
