// Builds small SH-4 guest programs for tests with Debian's cross tools
// (sh4-linux-gnu-as/ld/objcopy/gcc) and runs freestanding ones under
// qemu-sh4. Every entry point reports a missing tool as a failure with a
// reason, so that a test can GTEST_SKIP when the tools are not installed.
#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velt::test {

// One linked guest program: the raw image (bytes from `base` on, as the
// loader would place them), the ELF it came from and its symbols.
struct Sh4Program {
  uint32_t base = 0;
  std::vector<uint8_t> image;
  std::vector<uint8_t> elf;
  std::map<std::string, uint32_t> symbols;  // name -> address (from nm)

  // Address of a symbol; 0 when it is absent.
  uint32_t symbol(const std::string& name) const;
};

// Empty when the tools are present, else a one-line reason naming what is
// missing. The results are cached.
std::string sh4_binutils_missing();  // as, ld, objcopy, nm, objdump
std::string sh4_gcc_missing();       // gcc plus binutils
std::string qemu_sh4_missing();      // qemu-sh4

// Assembles SH-4 assembly text (little-endian) and links it with its text
// at `base`, entry `_start` (a missing _start only warns). Returns false
// with a reason in *error on failure (including assembler diagnostics).
bool assemble_sh4(const std::string& source, uint32_t base, Sh4Program* out,
                  std::string* error);

// Compiles freestanding C (-O2 -m4 -ml -nostdlib -ffreestanding -fno-pic by
// default; `extra_flags` are added) and links it at `base`. Extra assembly
// files may be given in `asm_sources` (e.g. a _start). libgcc is linked.
bool compile_sh4_c(const std::string& c_source, uint32_t base, Sh4Program* out,
                   std::string* error, const std::vector<std::string>& extra_flags = {},
                   const std::vector<std::string>& asm_sources = {});

// Result of one program run under qemu-sh4.
struct QemuResult {
  int exit_code = -1;   // the guest's exit status, or -1 when killed/failed
  bool timed_out = false;
  std::string out;      // everything the guest wrote to standard output
  std::string err;      // qemu's and the guest's standard error
};

// Runs the program's ELF under qemu-sh4 (no arguments, standard input
// closed) with a time limit. Returns false with a reason when qemu could
// not be started; a guest that crashes still returns true with its result.
bool run_qemu_sh4(const Sh4Program& program, QemuResult* result, std::string* error,
                  int timeout_seconds = 20);

// Runs a command (argv[0] looked up in PATH, no shell), capturing standard
// output and error. Returns the exit status, or -1 when it could not run or
// was killed (timed_out set when the limit was hit).
int run_command(const std::vector<std::string>& argv, std::string* out, std::string* err,
                int timeout_seconds, bool* timed_out = nullptr);

bool write_file(const std::string& path, const void* data, size_t size, std::string* error);

// Shared by the cross-tool helpers. Whether an executable of that name is on
// PATH; "not installed: A, B (Debian PACKAGES)" for the tools that are not, or
// empty; the first lines of a text joined by " | "; a tool run to completion
// (its standard output into *output when given), false with "TOOL failed
// (status N): first lines of its output" in *error.
bool on_path(const std::string& name);
std::string missing_of(const std::vector<std::string>& tools, const std::string& packages);
std::string first_lines(const std::string& s, size_t max_lines = 8);
bool tool(const std::vector<std::string>& argv, std::string* error, std::string* output = nullptr);
bool read_file(const std::string& path, std::vector<uint8_t>* data, std::string* error);

}  // namespace velt::test
