// The host profiler, sampling this test's own thread.
#include "host/profiler.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/addr2line.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Kept out of any namespace and never inlined, so that their names are plain
// in the symbol table the profile is resolved against.
__attribute__((noinline)) uint64_t velt_profiled_busy_work(uint64_t n) {
  // Volatile forces a real load and store for each addition, so the loop cannot be folded into a
  // formula and the samples land in this function's own instructions.
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < n; ++i) x = x + i * i;
  return x;
}

// The clock is read only between calls of 200000 iterations, so nearly all the time is spent in
// the callee, and the run may pass its end by one such call. Adding the result after the call
// keeps it from being a tail call, so this function stays on the stack for the frame walk to find.
__attribute__((noinline)) uint64_t velt_profiled_busy_caller(double seconds) {
  uint64_t sum = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) sum += velt_profiled_busy_work(200000);
  return sum;
}

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resolves the link to the real path of the running binary; its last component is the module name
// that the tests expect in front of each offset.
std::string self_path() { return fs::canonical("/proc/self/exe").string(); }

std::string addr2line(const std::string& offset) { return velt::test::addr2line_function(self_path(), offset); }

// A profile file read back: the three numbers of its header, then the count for each stack. The
// sum is added up from the stack lines alone, so that it can be compared with the header's own
// total.
struct Profile {
  unsigned long long samples = 0, failed = 0;
  unsigned interval = 0;
  std::map<std::string, unsigned long long> stacks;
  unsigned long long sum = 0;
  bool header_ok = false;
};

// The header pattern has to match the whole first line; if it does not, header_ok stays false and
// the header numbers stay zero, but the stack lines are still read.
Profile parse(const std::string& text) {
  Profile p;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::smatch m;
  static const std::regex kHeader(
      "# tandril host profile: ([0-9]+) samples over [0-9]+\\.[0-9]{2} s, interval ([0-9]+) us, ([0-9]+) failed");
  if (std::regex_match(line, m, kHeader)) {
    p.header_ok = true;
    p.samples = std::stoull(m[1]);
    p.interval = unsigned(std::stoul(m[2]));
    p.failed = std::stoull(m[3]);
  }
  while (std::getline(in, line)) {
    // A line such as "12 a+10;a+20" gives the count 12 and the key "a+10;a+20". A line without a
    // space is skipped, and a key seen twice has its counts added.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    unsigned long long n = std::stoull(line.substr(0, sp));
    p.stacks[line.substr(sp + 1)] += n;
    p.sum += n;
  }
  return p;
}

std::vector<std::string> split(const std::string& key, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(key);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs at the same time apart, and the removal below
    // clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("velt_prof_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProfilerTest, BusyLoopIsTheHottestStackAndCountsAddUp) {
  std::string path = (dir_ / "profile.txt").string();
  ::testing::internal::CaptureStdout();
  // Start, work and stop all happen on this thread, and the file is read only after the stop,
  // which is when the "written to" message has been printed.
  velt::host::host_profiler_start(path, 200);
  velt_profiled_busy_caller(0.4);
  velt::host::host_profiler_stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("profile: sampling the game thread every 200 us into " + path + "\n", 0), 0u) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("profile: [0-9]+ samples \\([0-9]+ per second, [0-9]+ failed\\) written to " + path + "\n")))
      << out;

  Profile p = parse(read_file(path));
  ASSERT_TRUE(p.header_ok) << read_file(path);
  EXPECT_EQ(p.interval, 200u);
  // Each sample must be counted under exactly one stack, failed ones being reported apart, so the
  // lines add up to the header's total.
  EXPECT_EQ(p.sum, p.samples);
  ASSERT_GT(p.samples, 20u);  // 0.4 s at 200 us gives up to 2000, far fewer on a loaded machine

  // The busy function's own instructions dominate the samples.
  std::string exe = fs::path(self_path()).filename().string();
  std::string hottest;
  unsigned long long best = 0;
  for (const auto& [key, n] : p.stacks) {
    // The strict comparison keeps the first key in map order when two stacks tie.
    if (n > best) best = n, hottest = key;
  }
  // Frames run from the innermost outwards, each as module name, plus sign and offset, so frame 0
  // is the busy function and frame 1 its caller.
  auto frames = split(hottest, ';');
  ASSERT_GE(frames.size(), 2u) << hottest;
  ASSERT_EQ(frames[0].rfind(exe + "+", 0), 0u) << hottest;
  // The skip leaves the test here, so the checks above, which need no outside tool, have already
  // run.
  if (access("/usr/bin/addr2line", X_OK) != 0) GTEST_SKIP() << "addr2line (binutils) is not installed";
  std::string fn0 = addr2line(frames[0].substr(exe.size() + 1));
  EXPECT_NE(fn0.find("velt_profiled_busy_work"), std::string::npos) << hottest << " -> " << fn0;
  // The frame-pointer walk reaches the caller.
  ASSERT_EQ(frames[1].rfind(exe + "+", 0), 0u) << hottest;
  std::string fn1 = addr2line(frames[1].substr(exe.size() + 1));
  EXPECT_NE(fn1.find("velt_profiled_busy_caller"), std::string::npos) << hottest << " -> " << fn1;
}

TEST_F(ProfilerTest, ShortIntervalIsRaisedAndSecondStartIsIgnored) {
  std::string path = (dir_ / "p.txt").string();
  ::testing::internal::CaptureStdout();
  velt::host::host_profiler_stop();  // nothing runs: does nothing
  // An interval of 50 us is raised to 100, which must show both in the message and in the file's
  // header.
  velt::host::host_profiler_start(path, 50);
  // This start comes while the first is still running, so it may neither change the path or
  // interval nor create its own file.
  velt::host::host_profiler_start((dir_ / "other.txt").string(), 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  velt::host::host_profiler_stop();
  velt::host::host_profiler_stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("profile: sampling the game thread every 100 us into " + path + "\n", 0), 0u) << out;
  EXPECT_EQ(out.find("other.txt"), std::string::npos) << out;
  Profile p = parse(read_file(path));
  ASSERT_TRUE(p.header_ok);
  EXPECT_EQ(p.interval, 100u);
  EXPECT_EQ(p.sum, p.samples);
  EXPECT_FALSE(fs::exists(dir_ / "other.txt"));
}

TEST_F(ProfilerTest, UnwritableFileLosesTheSamplesWithAMessage) {
  std::ofstream(dir_ / "plain") << "x";
  // Opening a path below a regular file fails for every user, root included, which a directory
  // without write permission would not ensure.
  std::string path = (dir_ / "plain" / "profile.txt").string();  // under a regular file
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  velt::host::host_profiler_start(path, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  velt::host::host_profiler_stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A full match, not a search: the message has to be all that went to stderr.
  EXPECT_TRUE(std::regex_match(err, std::regex("profile: cannot write " + path + " \\([0-9]+ samples lost\\)\n")))
      << err;
  EXPECT_EQ(out.find("written to"), std::string::npos) << out;
}

TEST(FrameNamer, NamesModuleOffsetsAndAddressesOutsideModules) {
  velt::host::FrameNamer namer;
  std::string key;
  namer.append(key, reinterpret_cast<uintptr_t>(&velt_profiled_busy_work));
  std::string exe = fs::path(self_path()).filename().string();
  ASSERT_EQ(key.rfind(exe + "+", 0), 0u) << key;
  if (access("/usr/bin/addr2line", X_OK) == 0) {
    EXPECT_NE(addr2line(key.substr(exe.size() + 1)).find("velt_profiled_busy_work"), std::string::npos);
  }

  auto heap = std::make_unique<int>(1);
  // The namer appends to the string it is given, so the earlier name has to be cleared first.
  key.clear();
  namer.append(key, reinterpret_cast<uintptr_t>(heap.get()));
  char expect[32];
  // A heap address lies in no loaded module, so the expected name is a question mark followed by
  // the absolute address instead of an offset.
  std::snprintf(expect, sizeof expect, "?+%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(heap.get())));
  EXPECT_EQ(key, expect);
}

TEST(ThreadCpuCycles, CountsThisThreadsWorkOnly) {
  // Work on this thread counts, and never more than the time that passed.
  auto t0 = Clock::now();
  uint64_t a = velt::host::thread_cpu_cycles();
  velt_profiled_busy_caller(0.02);
  uint64_t b = velt::host::thread_cpu_cycles();
  // The wall time starts before the first counter reading and ends after the second, so it
  // encloses the measured work and the upper bound holds without a tolerance.
  uint64_t wall = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  EXPECT_GT(b - a, 0u);
  EXPECT_LE(b - a, wall);
  // Another thread's work and this thread's sleep do not.
  std::thread other([] { velt_profiled_busy_caller(0.05); });
  other.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The limit of 10000000 is 10 ms in the nanoseconds used above, well under the 50 ms of the
  // other thread's work and the 20 ms sleep, so counting either one would fail.
  EXPECT_LT(velt::host::thread_cpu_cycles() - b, 10000000u);
}

}  // namespace
