// The crash handler, tried in a child process that really crashes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/addr2line.h"

// These tests start the crash child in a process of its own, because a crash there ends by a real
// signal that would otherwise take the test runner down. run() prepares the child's environment
// and folder, waits for its end and hands back the wait status and its stderr. The tests then
// match stderr against kCrashLine and use reports() to find the report files left on disk. Each
// test works in its own folder, so a count of reports covers that one run.
extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Here status is the raw value from waitpid, to be read with WIFSIGNALED, WTERMSIG and the like,
// not compared directly. If the spawn fails it stays 0, which reads as a normal exit with code 0.
struct ChildResult {
  int status = 0;
  std::string err;
  pid_t pid = 0;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart. Clearing the
    // folder first removes what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("velt_crash_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "prefs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the child with stderr in a file; cwd is the test's folder.
  ChildResult run(const std::string& bindings, const std::string& mode, bool crash_env) {
    std::vector<std::string> env;
    // An inherited VELT_CRASH_TEST is dropped, so crash_env alone decides whether the child sees
    // it. rfind with position 0 is a prefix test.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("VELT_CRASH_TEST=", 0) != 0) env.push_back(*e);
    if (crash_env) env.push_back("VELT_CRASH_TEST=1");
    std::vector<char*> envp;
    // The pointers lead into the strings held by env, so they are taken only once env is complete.
    // A later push_back could move the strings and leave them dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string child = VELT_CRASH_CHILD;
    std::vector<std::string> args = {child, bindings, mode};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string err_path = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The change of folder happens before the program is executed, so a relative VELT_CRASH_CHILD
    // would be looked up inside dir_.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    ChildResult r;
    int rc = posix_spawn(&r.pid, child.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << child;
    if (rc != 0) return r;
    // The child has ended once this returns, so the stderr file read next is complete.
    waitpid(r.pid, &r.status, 0);
    r.err = read_file(err_path);
    return r;
  }

  // Looks at one folder without descending. The whole name must match: crash-123.txt counts,
  // stderr.txt does not.
  std::vector<fs::path> reports(const fs::path& where) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(where)) {
      std::string name = e.path().filename().string();
      if (std::regex_match(name, std::regex("crash-[0-9]+\\.txt"))) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
};

// "crash: signal N (NAME) at 0xPC (MODULE + 0xOFF) on thread TID[, write of 0xADDR]"
const std::regex kCrashLine(
    "\ncrash: signal ([0-9]+) \\((SIG[A-Z]+)\\) at 0x([0-9a-f]+) \\((.*) \\+ 0x([0-9a-f]+)\\) on thread ([0-9]+)"
    "(, (write|read|access) of 0x([0-9a-f]+))?\n");

TEST_F(CrashTest, NullWriteFromEnvironmentIsReportedWithModuleOffsetAndReport) {
  ChildResult r = run((dir_ / "prefs" / "bindings.txt").string(), "env", true);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);

  // Groups of kCrashLine: 1 signal number, 2 its name, 3 program counter, 4 module, 5 offset in
  // the module, 6 thread id, 7 the whole optional access part, 8 its kind, 9 its address.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, kCrashLine)) << r.err;
  EXPECT_EQ(m[1], "11");
  EXPECT_EQ(m[2], "SIGSEGV");
  // Both sides are made canonical, so a symbolic link or another spelling of the same path does
  // not fail the test.
  EXPECT_EQ(fs::canonical(m[4].str()), fs::canonical(VELT_CRASH_CHILD));
  EXPECT_EQ(m[6], std::to_string(r.pid));  // the main thread's id is the process id
  EXPECT_EQ(m[8], "write");
  EXPECT_EQ(m[9], "0");
  // The offset names the function that wrote, in the program's own symbols.
  std::string fn = velt::test::addr2line_function(VELT_CRASH_CHILD, m[5]);
  // With no function name to compare, this check is passed over and the rest of the test still
  // counts.
  if (!fn.empty()) {
    EXPECT_NE(fn.find("crash_test_if_requested"), std::string::npos) << fn;
  }

  auto found = reports(dir_ / "prefs");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(r.err.find("crash: report written to " + found[0].string() + "\n"), std::string::npos) << r.err;
  std::string report = read_file(found[0]);
  EXPECT_EQ(report.rfind("crash: signal 11 (SIGSEGV)", 0), 0u) << report;
  EXPECT_NE(report.find("registers:"), std::string::npos);
  // Frame 0 must be the same program counter as in the crash line, so the backtrace starts at the
  // fault and not inside the handler.
  EXPECT_NE(report.find("backtrace (frame pointers):\n  #0 0x" + m[3].str()), std::string::npos) << report;
  EXPECT_NE(report.find("memory map:"), std::string::npos);
}

// A bindings folder far longer than 1 KiB still takes the report, and the
// line naming it is whole.
TEST_F(CrashTest, ALongBindingsFolderTakesTheReport) {
  fs::path folder = dir_ / "prefs";
  // Six parts of 250 characters plus a separator each add 6 * 251 = 1506 characters, while each
  // part stays under the usual limit of 255 for one file name.
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) folder /= std::string(250, c);
  fs::create_directories(folder);
  ASSERT_GT(folder.string().size(), 1500u);
  ChildResult r = run((folder / "bindings.txt").string(), "env", true);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  auto found = reports(folder);
  ASSERT_EQ(found.size(), 1u) << r.err;
  EXPECT_NE(r.err.find("crash: report written to " + found[0].string() + "\n"), std::string::npos) << r.err;
}

TEST_F(CrashTest, WithoutTheVariableNothingHappens) {
  ChildResult r = run((dir_ / "prefs" / "bindings.txt").string(), "env", false);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(reports(dir_ / "prefs").empty());
}

TEST_F(CrashTest, BindingsPathWithoutFolderPutsReportInCurrentDirectory) {
  ChildResult r = run("bindings.txt", "env", true);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  // run() made dir_ the child's current folder, so that is where a bare file name must lead.
  EXPECT_EQ(reports(dir_).size(), 1u) << r.err;
  EXPECT_TRUE(reports(dir_ / "prefs").empty());
}

TEST_F(CrashTest, StackOverflowIsCaughtOnTheSignalStack) {
  // The recursion faults by itself, so the variable is left out. The handler cannot run on the
  // stack that has just been used up.
  ChildResult r = run((dir_ / "prefs" / "bindings.txt").string(), "overflow", false);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, kCrashLine)) << r.err;
  EXPECT_EQ(m[2], "SIGSEGV");
  EXPECT_EQ(reports(dir_ / "prefs").size(), 1u);
}

TEST_F(CrashTest, FaultOnAnotherThreadNamesThatThread) {
  ChildResult r = run((dir_ / "prefs" / "bindings.txt").string(), "thread", true);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, kCrashLine)) << r.err;
  // On Linux only the main thread's id equals the process id, so a different number shows that the
  // second thread was named.
  EXPECT_NE(m[6], std::to_string(r.pid));
  EXPECT_EQ(m[8], "write");
}

TEST_F(CrashTest, AbortIsReportedAndEndsByItsSignal) {
  ChildResult r = run((dir_ / "prefs" / "bindings.txt").string(), "abort", false);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, kCrashLine)) << r.err;
  EXPECT_EQ(m[2], "SIGABRT");
  EXPECT_FALSE(m[7].matched);  // no memory access to name
}

TEST_F(CrashTest, OnlyTheFirstOfSimultaneousCrashesIsReported) {
  ChildResult r = run((dir_ / "prefs" / "bindings.txt").string(), "many", true);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  size_t lines = 0;
  // Starting again at at + 1 steps past the match just counted, so the loop moves on and ends at
  // npos.
  for (size_t at = r.err.find("crash: signal"); at != std::string::npos; at = r.err.find("crash: signal", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << r.err;
  EXPECT_EQ(reports(dir_ / "prefs").size(), 1u);
}

}  // namespace
