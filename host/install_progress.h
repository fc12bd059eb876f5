// The progress of --install on a terminal: one line, rewritten in place, with
// the bytes read of the disc, all of them and the rate. Nothing at all when
// standard output is not a terminal, so logs keep only the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velt::host {

// "install: 512.0 of 1024.0 MB, 20.5 MB/s" (MB of 10^6 bytes).
std::string install_progress_text(uint64_t done, uint64_t all, double seconds);

class InstallProgressLine {
 public:
  // Shows nothing unless `terminal`.
  InstallProgressLine(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  // Rewrites the line at most four times a second, and always when done
  // reaches all; `seconds` since the installation began.
  void update(uint64_t done, uint64_t all, double seconds);
  // Ends the line, when one was shown, so that the next output starts afresh.
  void finish();

 private:
  FILE* out_;
  bool terminal_;
  bool shown_ = false;
  double last_ = -1.0;
  size_t width_ = 0;  // of the line shown, to blank what a shorter one leaves
};

}  // namespace velt::host
