/*
 * Runs programs as child processes with a controlled environment and captured output, and prepares
 * their inputs: a boot image, a game description and a disc. Boot images come from a maker program
 * started through the same process runner, and are cached in function-local statics, failures
 * included, so each maker outcome is reused for the rest of the process. The bytes from
 * boot_image() can then go to make_disc(), while game_toml() only formats text around paths the
 * caller already has. Temporary folders last only for one call, so results are read into memory
 * before returning.
 */
#include "tests/support/e2e_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/support/disc_builder.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace velt::test::e2e {

void write_text(const fs::path& path, const std::string& text) {
  // A bare file name has no parent path, so there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Output goes to files rather than pipes, so a child that prints a lot cannot block on a full pipe
// while this function only polls for its exit. The exit code keeps its initial -1 on every early
// return.
Result run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
           int timeout_seconds) {
  Result result;
  TempDir dir("e2e-run");
  const fs::path out_path = dir / "stdout";
  const fs::path err_path = dir / "stderr";

  // execve() takes mutable char pointers, so the strings are copied here. The pointers in argv
  // refer into these copies, which must not be changed or resized afterwards.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // No run touches a player's files or depends on the desktop's language:
  // the port's per-user folder and the data folder that holds the bindings file
  // (and the crash reports) are under this run's temporary folder, the
  // locale is "C", and inherited VELT_ and TANDRIL_ variables are dropped.
  // An entry of `env` replaces a variable of the same name.
  std::vector<std::string> variables;
  auto named = [](const std::string& entry, const std::string& prefix) { return entry.rfind(prefix, 0) == 0; };
  // The compared prefix includes the '=': an entry LANG=de replaces LANG=C but leaves LANGUAGE=en
  // alone.
  auto overridden = [&](const std::string& entry) {
    for (const std::string& e : env)
      if (named(entry, e.substr(0, e.find('=') + 1))) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (named(entry, "VELT_") || named(entry, "TANDRIL_") || named(entry, "LC_ALL=") ||
        named(entry, "LC_MESSAGES=") || named(entry, "LANG=") || named(entry, "APPDATA=") || overridden(entry))
      continue;
    variables.push_back(entry);
  }
  for (const std::string& fixed : {"APPDATA=" + (dir / "appdata").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                   std::string("LANG=C")})
    if (!overridden(fixed)) variables.push_back(fixed);
  variables.insert(variables.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  // Close-on-exec drops the original descriptors in the child; the duplicates that dup2() makes on
  // 1 and 2 do not inherit the flag and stay open.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve() fails. _exit() skips the exit handlers and stdio buffers copied
    // from the parent, and the caller sees exit code 127.
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline between
    // polls.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.out = slurp(out_path);
      result.err = slurp(err_path) + "\n(killed after the time limit)";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  // A child ended by a signal has no exit status and reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// With "# Suggested by p from a run that stopped: timeout." the mark starts at 16 and is 26 long,
// so the reason starts at 42; of the 50 characters, 50 - 16 - 26 - 1 = 7 remain, giving "timeout"
// without the final full stop.
std::string reason_from_suggestion(const fs::path& file) {
  const std::string text = slurp(file);
  const std::string line = text.substr(0, text.find('\n'));
  const std::string mark = " from a run that stopped: ";
  const size_t at = line.find(mark);
  if (at == std::string::npos || line.size() < at + mark.size() + 1 || line.back() != '.') return {};
  return line.substr(at + mark.size(), line.size() - at - mark.size() - 1);
}

bool boot_image(const std::string& maker, uint32_t mode, std::vector<uint8_t>& out, std::string& why) {
  if (mode == kPad || mode == kCard) {
    // A program of its own, made once per mode.
    static std::map<uint32_t, std::pair<std::vector<uint8_t>, std::string>> made;
    auto& [bytes, reason] = made[mode];
    // Both empty means this mode has not been tried yet; afterwards one of them is always filled,
    // so a failed build is not repeated.
    if (bytes.empty() && reason.empty()) {
      TempDir dir("e2e-boot");
      const fs::path file = dir / "boot.bin";
      const Result r = run(maker, {file.string(), std::to_string(mode)});
      if (r.exit_code == 0)
        bytes = read_file(file);
      else
        reason = r.err.empty() ? "the boot maker failed" : r.err;
      if (bytes.empty() && reason.empty()) reason = "the Maple boot program came out empty";
    }
    why = reason;
    out = bytes;
    return reason.empty();
  }
  static std::vector<uint8_t> image;
  static std::string missing;
  if (image.empty() && missing.empty()) {
    TempDir dir("e2e-boot");
    const fs::path file = dir / "boot.bin";
    const Result made = run(maker, {file.string()});
    if (made.exit_code == 0)
      image = read_file(file);
    else
      missing = made.err.empty() ? "the boot maker failed" : made.err;
    // The mode word occupies bytes 0x70 to 0x73, so the image needs at least 0x74 bytes before it
    // can be patched.
    if (image.size() < 0x74 && missing.empty()) missing = "the boot program came out too short";
  }
  if (!missing.empty()) {
    why = missing;
    return false;
  }
  out = image;
  // Writes the mode in little-endian order into the caller's copy, leaving the cached image
  // unchanged: mode 5 becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) out[0x70 + i] = static_cast<uint8_t>(mode >> (8 * i));
  return true;
}

// Empty optional values leave their key out altogether. Strings are inserted between quotes
// without escaping, so they must already be valid there.
std::string game_toml(const std::string& binary_path, const std::string& sha1, const std::string& image) {
  std::string text =
      "[game]\n"
      "id = \"e2e\"\n"
      "title = \"End to end\"\n"
      "\n"
      "[disc]\n";
  if (!image.empty()) text += "image = \"" + image + "\"\n";
  if (!sha1.empty()) text += "sha1_1st_read = \"" + sha1 + "\"\n";
  text +=
      "\n"
      "[binary]\n"
      "path = \"" + binary_path + "\"\n"
      "load_address = 0x8c010000\n"
      "entry = 0x8c010000\n";
  return text;
}

bool make_disc(const fs::path& dir, const std::vector<uint8_t>& boot, DiscForm form, fs::path& image, std::string& err) {
  fs::create_directories(dir);
  IsoOptions iso;
  iso.volume_id = "VELT_E2E";
  iso.ip_bin = make_ip_bin("1ST_READ.BIN");
  iso.files = {{"1ST_READ.BIN", boot}};
  std::vector<uint8_t> iso_image;
  if (!build_iso(dir / "work-iso", iso, iso_image, err)) return false;
  std::vector<TrackImage> tracks(1);
  // The ISO image becomes the only track; its buffer is moved, so iso_image is not to be used
  // after this.
  tracks[0].bytes = std::move(iso_image);
  DiscFiles files;
  if (!write_disc(dir, "e2e", tracks, false, files, err)) return false;
  switch (form) {
    case DiscForm::gdi:
      image = files.gdi;
      return true;
    case DiscForm::cue:
      image = files.cue;
      return true;
    case DiscForm::chd:
      if (!have_tool("chdman")) {
        err = "chdman is not installed";
        return false;
      }
      image = dir / "e2e.chd";
      // The CHD is converted from the CUE form just written, and -f lets it replace an existing
      // file.
      if (run_tool({"chdman", "createcd", "-f", "-i", files.cue.string(), "-o", image.string()}, dir / "chdman.log") !=
          0) {
        err = "chdman failed: " + slurp(dir / "chdman.log");
        return false;
      }
      return true;
  }
  return false;
}

}  // namespace velt::test::e2e
