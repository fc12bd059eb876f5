#include "runtime/core/file_save.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

using velt::test::slurp;

size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileSave, ReplacesWholeFileAndKeepsMode) {
  velt::test::TempDir dir("file_save");
  const std::string path = dir.file("a.bin");
  { std::ofstream(path) << "old contents"; }
  ::chmod(path.c_str(), 0640);
  std::string error;
  ASSERT_TRUE(velt::save_file(path, "new", 3, &error)) << error;
  EXPECT_EQ(slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary left behind
}

TEST(FileSave, SymbolicLinkKeepsLinkAndReplacesTarget) {
  velt::test::TempDir dir("file_save");
  { std::ofstream(dir.file("real.bin")) << "x"; }
  std::filesystem::create_symlink("real.bin", dir / "link.bin");
  std::string error;
  ASSERT_TRUE(velt::save_file(dir.file("link.bin"), "yz", 2, &error)) << error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
  EXPECT_EQ(slurp(dir.file("real.bin")), "yz");
}

TEST(FileSave, PathUnderRegularFileFailsWithOneLine) {
  velt::test::TempDir dir("file_save");
  { std::ofstream(dir.file("plain")) << "x"; }
  std::string error;
  EXPECT_FALSE(velt::save_file(dir.file("plain") + "/a.ini", "x", 1, &error));
  // The file being saved is named, not the temporary.
  EXPECT_EQ(error, "cannot write " + dir.file("plain") + "/a.ini: Not a directory");
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

TEST(FileSave, NamedTemporaryIsUsedAndRemovedOnFailure) {
  velt::test::TempDir dir("file_save");
  const std::string path = dir.file("settings.ini");
  { std::ofstream(path) << "keep"; }
  std::string error;
  velt::SaveOptions options;
  options.temp_path = path + ".tmp";
  EXPECT_FALSE(velt::save_file(path, [](std::FILE*) { return false; }, &error, options));
  EXPECT_EQ(error, "cannot write " + path + ": Input/output error");
  EXPECT_EQ(slurp(path), "keep");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A folder where the file should be: named as the file, not as "settings.ini.tmp".
  const std::string folder = dir.file("dir.ini");
  std::filesystem::create_directory(folder);
  options.temp_path = folder + ".tmp";
  EXPECT_FALSE(velt::save_file(folder, "x", 1, &error, options));
  EXPECT_EQ(error, "cannot write " + folder + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
}

// Saves the bytes "new" over a file of `mode` holding "old" in a folder anyone may
// write, as the user `uid` (in a child when not root); true when the save succeeded.
// `after` gets the file's contents afterwards, `error` the save's line.
bool save_over(const velt::test::TempDir& dir, mode_t mode, uid_t uid, std::string& after, std::string& error) {
  const std::string path = dir.file("card.bin");
  std::filesystem::remove(path);
  { std::ofstream(path) << "old"; }
  ::chmod(path.c_str(), mode);
  ::chmod(dir.path().c_str(), 0777);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(3);
    std::string line;
    const bool ok = velt::save_file(path, "new", 3, &line);
    (void)!::write(pipe_fds[1], line.data(), line.size());
    _exit(ok ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  error.clear();
  char buffer[512];
  ssize_t got;
  while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, size_t(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  after = slurp(path);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file the player made read-only is never replaced, although its folder would
// allow the rename. For root, who may write anything, a file without any write bit
// is the read-only one; an ordinary user is refused whatever the bits say.
TEST(FileSave, ReadOnlyTargetIsNeverReplaced) {
  velt::test::TempDir dir("file_save");
  const std::string path = dir.file("card.bin");
  struct Case {
    mode_t mode;
    uid_t uid;
    bool saved;
  };
  const uid_t self = ::getuid();
  const uid_t other = self == 0 ? 65534 : self;  // nobody, when the tests run as root
  for (const Case& c : {Case{0444, self, false}, Case{0400, self, false}, Case{0644, self, true},
                        Case{0444, other, false}, Case{0644, other, self != 0}, Case{0666, other, true}}) {
    std::string after, error;
    const bool saved = save_over(dir, c.mode, c.uid, after, error);
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode << std::dec << " uid " << c.uid);
    EXPECT_EQ(saved, c.saved) << error;
    EXPECT_EQ(after, c.saved ? "new" : "old");
    if (!c.saved) {
      EXPECT_EQ(error, path + " is read-only");
    }
    EXPECT_EQ(entries(dir.path()), 1u);  // no temporary left behind
  }
}

// A full disk, as a file-size limit in a child: writes fail (SIGXFSZ ignored), some only
// at the final flush; the old file stays byte-identical and no temporary is left.
TEST(FileSave, FullDiskKeepsOldFile) {
  for (rlim_t limit : {rlim_t{0}, rlim_t{4096}, rlim_t{131071}}) {
    velt::test::TempDir dir("file_save");
    const std::string path = dir.file("card.bin");
    const std::string old(1000, 'o');
    { std::ofstream(path, std::ios::binary) << old; }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit r{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &r);
      std::string big(131072, 'n');
      std::string error;
      bool ok = velt::save_file(path, big.data(), big.size(), &error);
      _exit(ok ? 1 : (error.rfind("cannot write ", 0) == 0 ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "limit " << limit;
    EXPECT_EQ(slurp(path), old) << "limit " << limit;
    EXPECT_EQ(entries(dir.path()), 1u) << "limit " << limit;
  }
}

// A device or a pipe is written in place: a temporary renamed over it would
// replace the device node (as root, in /dev) with a regular file.
TEST(FileSave, DevicesAndPipesAreWrittenInPlace) {
  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  std::string error;
  EXPECT_TRUE(velt::save_file("/dev/null", "abc", 3, &error)) << error;
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A full device fails with one line, and stays the device it was.
  EXPECT_FALSE(velt::save_file("/dev/full", std::string(70000, 'x').data(), 70000, &error));
  EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));

  velt::test::TempDir dir("file_save");
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string ignored;
    _exit(velt::save_file(fifo, "through", 7, &ignored) ? 0 : 1);
  }
  EXPECT_EQ(slurp(fifo), "through");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::stat(fifo.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
