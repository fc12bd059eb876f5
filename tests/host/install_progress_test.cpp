#include "host/install_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using velt::host::InstallProgressLine;

// The line's writes to a memory stream.
struct Captured {
  char buffer[4096] = {};
  FILE* out = fmemopen(buffer, sizeof buffer, "w");
  std::string text() {
    std::fflush(out);
    return buffer;
  }
  ~Captured() { std::fclose(out); }
};

TEST(InstallProgress, TextGivesBytesOfAllAndTheRate) {
  EXPECT_EQ(velt::host::install_progress_text(512'000'000, 1'024'000'000, 25.0),
            "install: 512.0 of 1024.0 MB, 20.5 MB/s");
  EXPECT_EQ(velt::host::install_progress_text(0, 100, 0.0), "install: 0.0 of 0.0 MB, 0.0 MB/s");
}

// On a terminal: one line rewritten in place, at most four times a second but
// always at the end, ended by one line break.
TEST(InstallProgress, ATerminalGetsOneLineRewrittenInPlace) {
  Captured c;
  InstallProgressLine line(c.out, true);
  line.update(10'000'000, 40'000'000, 1.0);
  line.update(20'000'000, 40'000'000, 1.1);  // too soon: not shown
  line.update(30'000'000, 40'000'000, 2.0);
  line.update(40'000'000, 40'000'000, 2.01);  // the end: shown
  line.finish();
  EXPECT_EQ(c.text(),
            "\rinstall: 10.0 of 40.0 MB, 10.0 MB/s"
            "\rinstall: 30.0 of 40.0 MB, 15.0 MB/s"
            "\rinstall: 40.0 of 40.0 MB, 19.9 MB/s\n");
}

// Not a terminal (a log, a test's pipe): nothing at all.
TEST(InstallProgress, NoTerminalNoLine) {
  Captured c;
  InstallProgressLine line(c.out, false);
  line.update(1, 2, 1.0);
  line.update(2, 2, 2.0);
  line.finish();
  EXPECT_EQ(c.text(), "");
}

}  // namespace
