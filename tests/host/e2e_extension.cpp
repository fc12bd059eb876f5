// A test extension linked into a test build of the program: it rewrites
// "--test-frames N" into "--max-frames N", takes "--test-word" as its own
// option, and prints what the entry hands it at start, at each vertical blank
// (counted) and at the stop.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/extension.h"
#include "runtime/core/system.h"

namespace {

class TestExtension : public velt::host::Extension {
 public:
  const char* name() const override { return "e2e-test"; }

  void adjust_args(std::vector<std::string>& args) override {
    for (std::string& arg : args)
      if (arg == "--test-frames") arg = "--max-frames";
  }

  int parse_arg(int index, int argc, char** argv) override {
    if (std::strcmp(argv[index], "--test-word") != 0 || index + 1 >= argc) return 0;
    word = argv[index + 1];
    return 2;
  }

  void usage(FILE* out) override { std::fputs("  --test-word W          the test extension's option\n", out); }

  void on_start(velt::System& system) override {
    std::printf("ext: start at pc 0x%08x, frame %" PRIu64 ", word '%s'\n", system.ctx.pc, system.spg.frames,
                word.c_str());
  }

  void on_vblank(velt::System& system) override {
    ++vblanks;
    last_frame = system.spg.frames;
  }

  void on_stop(velt::System&, const char* reason) override {
    std::printf("ext: stop (%s) after %" PRIu64 " vertical blanks, the last at frame %" PRIu64 "\n", reason, vblanks,
                last_frame);
  }

  bool wants_overlay() override { return false; }

 private:
  std::string word;
  uint64_t vblanks = 0;
  uint64_t last_frame = 0;
};

TestExtension g_extension;
const bool g_registered = (velt::host::extensions().push_back(&g_extension), true);

}  // namespace
