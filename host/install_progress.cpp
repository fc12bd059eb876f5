/*
 * Formats install progress and redraws it over itself on one terminal line; call update() as bytes
 * arrive, then finish() once.
 */
#include "host/install_progress.h"

namespace velt::host {

std::string install_progress_text(uint64_t done, uint64_t all, double seconds) {
  const double rate = seconds > 0.0 ? static_cast<double>(done) / 1e6 / seconds : 0.0;
  char line[128];
  std::snprintf(line, sizeof line, "install: %.1f of %.1f MB, %.1f MB/s", static_cast<double>(done) / 1e6,
                static_cast<double>(all) / 1e6, rate);
  return line;
}

void InstallProgressLine::update(uint64_t done, uint64_t all, double seconds) {
  if (!terminal_) return;
  // The first call passes because last_ starts below zero; after a draw at 1.00 s, one at 1.20 s
  // is dropped unless done has reached all.
  if (done < all && last_ >= 0.0 && seconds - last_ < 0.25) return;
  last_ = seconds;
  const std::string text = install_progress_text(done, all, seconds);
  const size_t blank = width_ > text.size() ? width_ - text.size() : 0;
  std::fprintf(out_, "\r%s%*s", text.c_str(), static_cast<int>(blank), "");
  std::fflush(out_);
  width_ = text.size();
  shown_ = true;
}

void InstallProgressLine::finish() {
  if (!shown_) return;
  std::fputc('\n', out_);
  shown_ = false;
}

}  // namespace velt::host
