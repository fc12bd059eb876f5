/*
 * Turns SH-4 source text into an in-memory program by running the cross tools as child processes,
 * and runs such a program under the emulator. assemble_sh4 and compile_sh4_c write their source
 * into a TempDir and hand a link command to link_and_extract, which runs it and reads the image,
 * ELF and symbols back. Children are started by run_command, either directly or through tool,
 * which turns a non-zero status into a reason. The only state kept between calls is the cached
 * answers about missing tools.
 */
#include "support/sh4_toolchain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace velt::test {

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Links objects at base, extracts the raw image and the symbols.
bool link_and_extract(const TempDir& dir, const std::vector<std::string>& link_argv,
                      uint32_t base, Sh4Program* out, std::string* error) {
  // link_argv must write its output to prog.elf in dir, because the steps below look for it under
  // that name.
  if (!tool(link_argv, error)) return false;
  std::string elf = dir.file("prog.elf"), bin = dir.file("prog.bin");
  if (!tool({"sh4-linux-gnu-objcopy", "-O", "binary", elf, bin}, error)) return false;
  // Filled locally and moved to *out at the end, so a failure on the way leaves the caller's
  // program as it was.
  Sh4Program p;
  p.base = base;
  if (!read_file(bin, &p.image, error) || !read_file(elf, &p.elf, error)) return false;
  std::string nm_out, nm_err;
  if (run_command({"sh4-linux-gnu-nm", "-n", elf}, &nm_out, &nm_err, 60) != 0) {
    *error = "sh4-linux-gnu-nm failed: " + first_lines(nm_err);
    return false;
  }
  std::stringstream ss(nm_out);
  std::string line;
  while (std::getline(ss, line)) {
    std::stringstream ls(line);
    std::string addr, type, name;
    // nm prints "8c010000 T _start" for a defined symbol but no address for an undefined one. Such
    // a line has two fields and is skipped here, before stoul could throw on its "U".
    if (!(ls >> addr >> type >> name)) continue;
    // When local symbols share a name the last one stays, which is the highest address because of
    // nm -n.
    p.symbols[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  *out = std::move(p);
  return true;
}

}  // namespace

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are passed over, so "/usr/local/bin::/bin" tries two directories and not
    // the current one.
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string missing_of(const std::vector<std::string>& tools, const std::string& packages) {
  std::string missing;
  for (const auto& t : tools) {
    if (!on_path(t)) missing += (missing.empty() ? "" : ", ") + t;
  }
  if (missing.empty()) return {};
  return "not installed: " + missing + " (Debian " + packages + ")";
}

// "a\nb\n" gives "a | b": after the last newline pos equals the size, so no empty entry follows. A
// last line without a newline is taken up to the end of the text.
std::string first_lines(const std::string& s, size_t max_lines) {
  std::string out;
  size_t lines = 0, pos = 0;
  while (pos < s.size() && lines < max_lines) {
    size_t e = s.find('\n', pos);
    if (e == std::string::npos) e = s.size();
    out += (out.empty() ? "" : " | ") + s.substr(pos, e - pos);
    pos = e + 1;
    ++lines;
  }
  return out;
}

bool tool(const std::vector<std::string>& argv, std::string* error, std::string* output) {
  std::string out, err;
  int rc = run_command(argv, &out, &err, 60);
  if (output) *output = out;
  if (rc == 0) return true;
  *error = argv[0] + " failed (status " + std::to_string(rc) + "): " + first_lines(err + out);
  return false;
}


uint32_t Sh4Program::symbol(const std::string& name) const {
  auto it = symbols.find(name);
  return it == symbols.end() ? 0 : it->second;
}

std::string sh4_binutils_missing() {
  // The static is set on the first call, so a later change of PATH goes unnoticed in this process.
  static const std::string r = missing_of(
      {"sh4-linux-gnu-as", "sh4-linux-gnu-ld", "sh4-linux-gnu-objcopy", "sh4-linux-gnu-nm",
       "sh4-linux-gnu-objdump"},
      "package binutils-sh4-linux-gnu");
  return r;
}

std::string sh4_gcc_missing() {
  static const std::string r = [] {
    std::string b = sh4_binutils_missing();
    if (!b.empty()) return b;
    return missing_of({"sh4-linux-gnu-gcc"}, "package gcc-sh4-linux-gnu");
  }();
  return r;
}

std::string qemu_sh4_missing() {
  static const std::string r = missing_of({"qemu-sh4"}, "package qemu-user");
  return r;
}

bool write_file(const std::string& path, const void* data, size_t size, std::string* error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

int run_command(const std::vector<std::string>& argv, std::string* out, std::string* err,
                int timeout_seconds, bool* timed_out) {
  if (timed_out) *timed_out = false;
  if (argv.empty()) return -1;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe ends at execvp; the dup2 copies on 1 and 2 stay open.
  // Without it, a child started by another thread could inherit a write end and hold back end of
  // file here.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return -1;
  }
  // Built before fork, since allocating in the child of a multi-threaded process can deadlock. The
  // pointers refer to argv's own strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return -1;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execvp(args[0], args.data());
    // _exit skips the parent's exit handlers and doesn't flush its copied stdio buffers a second
    // time.
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report end of file and the loop would
  // not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_fds = 2;
  bool killed = false;
  char buf[65536];
  // Both pipes are drained together, so a child that fills one can't block while the parent waits
  // on the other. After a kill the loop goes on, to collect what is still buffered.
  while (open_fds > 0) {
    auto now = std::chrono::steady_clock::now();
    if (!killed && now >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The cast rounds down, so with 0.4 ms left it gives 0 and poll would spin; the added 1 makes
    // it wait.
    int ms = killed ? 1000
                    : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - now).count()) + 1;
    int r = poll(fds, 2, ms);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed write end may show as POLLHUP alone, so that too leads to a read, which returns 0
      // once the data is used up.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (sinks[i]) sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe keeps its slot and sinks[i] still
        // matches.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  if (!killed && std::chrono::steady_clock::now() >= deadline) {
    kill(pid, SIGKILL);
    killed = true;
  }
  // Reaping comes after any kill, because until then the pid can't pass to another process.
  waitpid(pid, &status, 0);
  if (killed && timed_out) *timed_out = true;
  if (killed) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A guest or tool that died from a signal ends here, with timed_out left false.
  return -1;
}

bool assemble_sh4(const std::string& source, uint32_t base, Sh4Program* out,
                  std::string* error) {
  if (std::string m = sh4_binutils_missing(); !m.empty()) {
    *error = m;
    return false;
  }
  TempDir dir;
  if (dir.path().empty()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  std::string src = dir.file("prog.s"), obj = dir.file("prog.o");
  std::string text = source + "\n";
  if (!write_file(src, text.data(), text.size(), error)) return false;
  if (!tool({"sh4-linux-gnu-as", "-little", "-o", obj, src}, error)) return false;
  // A build ID would be an allocated note section, which objcopy would copy into the image.
  return link_and_extract(dir,
                          {"sh4-linux-gnu-ld", "-EL", "--no-warn-rwx-segments", "-Ttext=" + hex(base),
                           "-e", "_start", "--build-id=none", "-o", dir.file("prog.elf"), obj},
                          base, out, error);
}

bool compile_sh4_c(const std::string& c_source, uint32_t base, Sh4Program* out,
                   std::string* error, const std::vector<std::string>& extra_flags,
                   const std::vector<std::string>& asm_sources) {
  if (std::string m = sh4_gcc_missing(); !m.empty()) {
    *error = m;
    return false;
  }
  TempDir dir;
  if (dir.path().empty()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  std::string src = dir.file("prog.c");
  if (!write_file(src, c_source.data(), c_source.size(), error)) return false;
  std::vector<std::string> argv = {"sh4-linux-gnu-gcc", "-O2", "-m4", "-ml", "-nostdlib",
                                   "-ffreestanding", "-fno-pic", "-fno-builtin"};
  // Added after the defaults so that they can override them, as -O0 does for -O2.
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  argv.push_back(src);
  for (size_t i = 0; i < asm_sources.size(); ++i) {
    std::string a = dir.file("extra" + std::to_string(i) + ".s");
    std::string text = asm_sources[i] + "\n";
    if (!write_file(a, text.data(), text.size(), error)) return false;
    argv.push_back(a);
  }
  // -nostdlib drops libgcc, which gcc still calls for operations such as division. -lgcc follows
  // the sources because a library is searched only for references already seen.
  for (const char* f : {"-Wl,--build-id=none", "-Wl,--no-warn-rwx-segments", "-Wl,-z,noexecstack", "-lgcc"})
    argv.push_back(f);
  argv.push_back("-Wl,-Ttext=" + hex(base));
  argv.push_back("-o");
  argv.push_back(dir.file("prog.elf"));
  // One gcc command compiles and links, so compiler diagnostics also arrive through
  // link_and_extract.
  return link_and_extract(dir, argv, base, out, error);
}

bool run_qemu_sh4(const Sh4Program& program, QemuResult* result, std::string* error,
                  int timeout_seconds) {
  if (std::string m = qemu_sh4_missing(); !m.empty()) {
    *error = m;
    return false;
  }
  TempDir dir;
  std::string elf = dir.file("prog.elf");
  if (dir.path().empty() || !write_file(elf, program.elf.data(), program.elf.size(), error)) {
    if (error->empty()) *error = "cannot create a temporary directory";
    return false;
  }
  // The new file has no execute bit, and qemu's user mode refuses to load an ELF without one.
  chmod(elf.c_str(), 0755);
  QemuResult r;
  r.exit_code = run_command({"qemu-sh4", elf}, &r.out, &r.err, timeout_seconds, &r.timed_out);
  *result = std::move(r);
  return true;
}

}  // namespace velt::test
