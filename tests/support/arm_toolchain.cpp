/*
 * Builds small ARM programs with the arm-linux-gnueabi tools and runs them under qemu-arm.
 * build_arm compiles the sources with a start-up stub and links the objects twice at the same
 * addresses: once with a vector table, as a flat memory image, and once without, as a Linux
 * program. run_qemu_arm takes the second form from the resulting ArmProgram. assemble_arm is a
 * shorter path for one assembly source, with no stub or vectors. Failures return false with a text
 * in *error, and intermediate files live in a temporary folder that goes away on return.
 */
#include "support/arm_toolchain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace velt::test {

namespace {

// Adds to the map from nm lines such as "00010000 T _start". An undefined symbol has no address,
// so its line yields two words instead of three and is skipped.
bool read_symbols(const std::string& elf, std::map<std::string, uint32_t>* symbols,
                  std::string* error) {
  std::string nm_out;
  if (!tool({"arm-linux-gnueabi-nm", "-n", elf}, error, &nm_out)) return false;
  std::stringstream ss(nm_out);
  std::string line;
  while (std::getline(ss, line)) {
    std::stringstream ls(line);
    std::string addr, type, name;
    if (!(ls >> addr >> type >> name)) continue;
    (*symbols)[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  return true;
}

// ARMv4 without Thumb has no bx, but it does have ldrh and strh, so the flags alone do not keep
// those out; build_arm searches the disassembly for them.
const char* const kCompileFlags[] = {"-marm", "-march=armv4", "-O2", "-ffreestanding", "-nostdlib",
                                     "-fno-pic", "-fno-builtin", "-fno-stack-protector",
                                     "-fno-unwind-tables", "-fno-asynchronous-unwind-tables"};

// Both links place code, data and bss from kArmCodeBase on; only the
// wave-RAM link has a vector table at 0.
// One writable load segment: the stub keeps two words beside its code.
const char kLinkerScript[] = R"(ENTRY(_start)
PHDRS { all PT_LOAD FLAGS(7); }
SECTIONS {
  .vectors 0 : { KEEP(*(.vectors)) } :all
  . = 0x10000;
  .text : { *(.text.start) *(.text .text.*) } :all
  .rodata : { *(.rodata .rodata.*) } :all
  .data : { *(.data .data.*) } :all
  .bss : { *(.bss .bss.*) *(COMMON) } :all
  .results 0x1F0000 (NOLOAD) : { *(.results) } :all
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
)";

// The reset entry at 0 jumps to _start and the other seven loop in place. With this table, the
// stub's first swi in the memory image ends in the loop at address 8, after result_buffer has been
// filled.
const char kDefaultVectors[] = R"(
  .section .vectors, "ax"
  .arm
  b _start
  b .
  b .
  b .
  b .
  b .
  b .
  b .
)";

// The shared stub: a stack of its own and cleared registers and flags (so
// that both runs start alike),
// then test_main, then the register store and the exit.
const char kStub[] = R"(
  .section .text.start, "ax"
  .arm
  .global _start
  .global result_store
_start:
  ldr sp, =stub_stack_top
  mov r0, #0
  mov r1, #0
  mov r2, #0
  mov r3, #0
  mov r4, #0
  mov r5, #0
  mov r6, #0
  mov r7, #0
  mov r8, #0
  mov r9, #0
  mov r10, #0
  mov r11, #0
  mov r12, #0
  msr cpsr_f, #0
  bl test_main
result_store:
  str r0, stub_r0
  mrs r0, cpsr
  str r0, stub_psr
  ldr r0, =result_buffer + 4
  stmia r0, {r1-r14}
  ldr r0, =result_buffer
  ldr r1, stub_r0
  str r1, [r0]
  ldr r1, stub_psr
  and r1, r1, #0xF0000000
  str r1, [r0, #60]
  mov r0, #1
  ldr r1, =result_buffer
  mov r2, #1024
  mov r7, #4
  swi 0
  mov r0, #0
  mov r7, #1
  swi 0
  b .
stub_r0: .word 0
stub_psr: .word 0
  .ltorg
  .section .results, "aw", %nobits
  .global result_buffer
result_buffer: .space 1024
stub_stack: .space 8192
stub_stack_top:
)";

}  // namespace

// Zero means the name is unknown; the linked sections begin at 0x10000.
uint32_t ArmProgram::symbol(const std::string& name) const {
  auto it = symbols.find(name);
  return it == symbols.end() ? 0 : it->second;
}

// Empty when the tools are present. The answer is worked out once per process, so a tool installed
// later goes unnoticed.
std::string arm_tools_missing() {
  static const std::string r = missing_of(
      {"arm-linux-gnueabi-gcc", "arm-linux-gnueabi-as", "arm-linux-gnueabi-ld",
       "arm-linux-gnueabi-objcopy", "arm-linux-gnueabi-nm", "arm-linux-gnueabi-objdump"},
      "packages gcc-arm-linux-gnueabi, binutils-arm-linux-gnueabi");
  return r;
}

std::string qemu_arm_missing() {
  static const std::string r = missing_of({"qemu-arm"}, "package qemu-user");
  return r;
}

// Returns the first offending line whole, for the error message, or an empty string. The leading
// tab ties the match to a column start, so a label that merely contains "bx" does not count.
std::string arm_forbidden_line(const std::string& disassembly) {
  // objdump lines: "   10040:\te1d030b0 \tldrh\tr3, [r0]"
  static const std::regex kForbidden(R"(\t(ldrh|strh|bx|blx|clz)[a-z]*\b)", std::regex::icase);
  std::stringstream ss(disassembly);
  std::string line;
  while (std::getline(ss, line)) {
    if (std::regex_search(line, kForbidden)) return line;
  }
  return {};
}

// *out is assigned only after every step has succeeded, so a failed build leaves the caller's
// program as it was.
bool build_arm(const std::vector<std::string>& c_sources, const std::vector<std::string>& asm_sources,
               ArmProgram* out, std::string* error, const std::string& vectors) {
  if (std::string m = arm_tools_missing(); !m.empty()) {
    *error = m;
    return false;
  }
  TempDir dir;
  if (dir.path().empty()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  std::vector<std::string> objects;
  // Gives back the path, or an empty string once write_file has failed and reported through
  // `error`.
  auto add_file = [&](const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    return write_file(path, text.data(), text.size(), error) ? path : std::string();
  };
  std::vector<std::pair<std::string, std::string>> sources = {{"stub.s", kStub}};
  for (size_t i = 0; i < c_sources.size(); ++i) sources.push_back({"c" + std::to_string(i) + ".c", c_sources[i]});
  // The numbered c and a prefixes keep file names apart, and the added newline ends a last line
  // that lacks one.
  for (size_t i = 0; i < asm_sources.size(); ++i) sources.push_back({"a" + std::to_string(i) + ".s", asm_sources[i] + "\n"});
  for (const auto& [name, text] : sources) {
    const std::string path = add_file(name, text);
    if (path.empty()) return false;
    std::vector<std::string> argv = {"arm-linux-gnueabi-gcc", "-c"};
    argv.insert(argv.end(), std::begin(kCompileFlags), std::end(kCompileFlags));
    const std::string obj = path + ".o";
    argv.insert(argv.end(), {path, "-o", obj});
    if (!tool(argv, error)) return false;
    objects.push_back(obj);
  }
  // Assembled apart from the other objects because only one link takes it. Custom text is used as
  // it stands, so it has to open the .vectors section itself.
  const std::string vec = add_file("vectors.s", vectors.empty() ? std::string(kDefaultVectors) : vectors + "\n");
  const std::string script = add_file("link.ld", kLinkerScript);
  if (vec.empty() || script.empty()) return false;
  const std::string vec_obj = vec + ".o";
  if (!tool({"arm-linux-gnueabi-as", "-march=armv4", vec, "-o", vec_obj}, error)) return false;

  // Without the vector object nothing is placed at address 0, a page that Linux normally does not
  // let a process map.
  auto link = [&](const std::string& elf, bool with_vectors) {
    std::vector<std::string> argv = {"arm-linux-gnueabi-ld", "-static", "--build-id=none",
                                     "--no-warn-rwx-segments", "-T", script, "-o", elf};
    if (with_vectors) argv.push_back(vec_obj);
    argv.insert(argv.end(), objects.begin(), objects.end());
    return tool(argv, error);
  };
  const std::string wave_elf = dir.file("wave.elf"), linux_elf = dir.file("linux.elf");
  const std::string bin = dir.file("wave.bin");
  if (!link(wave_elf, true) || !link(linux_elf, false)) return false;
  ArmProgram p;
  // The flat image starts at the lowest loaded address. With vectors at 0, a byte's offset equals
  // its address, so _start is at offset 0x10000. The .results section is NOLOAD and takes no space
  // in it.
  if (!tool({"arm-linux-gnueabi-objcopy", "-O", "binary", wave_elf, bin}, error)) return false;
  if (!read_file(bin, &p.image, error) || !read_file(linux_elf, &p.elf, error)) return false;
  // Code and data have the same addresses in both links, so these symbols hold for the memory
  // image too.
  if (!read_symbols(linux_elf, &p.symbols, error)) return false;
  if (!tool({"arm-linux-gnueabi-objdump", "-d", wave_elf}, error, &p.disassembly)) return false;
  if (std::string bad = arm_forbidden_line(p.disassembly); !bad.empty()) {
    *error = "the program uses an instruction the sound CPU does not execute: " + bad;
    return false;
  }
  if (p.image.size() > 0x200000) {
    *error = "the program does not fit in 2 MB of wave RAM";
    return false;
  }
  *out = std::move(p);
  return true;
}

// `symbols` may be null when the caller needs only the bytes.
bool assemble_arm(const std::string& source, uint32_t base, std::vector<uint8_t>* image,
                  std::map<std::string, uint32_t>* symbols, std::string* error) {
  if (std::string m = arm_tools_missing(); !m.empty()) {
    *error = m;
    return false;
  }
  TempDir dir;
  if (dir.path().empty()) {
    *error = "cannot create a temporary directory";
    return false;
  }
  const std::string src = dir.file("prog.s"), obj = dir.file("prog.o"), elf = dir.file("prog.elf"),
                    bin = dir.file("prog.bin");
  // The added first line shifts the line numbers in assembler messages by one.
  const std::string text = "  .arm\n" + source + "\n";
  if (!write_file(src, text.data(), text.size(), error)) return false;
  char base_text[16];
  std::snprintf(base_text, sizeof base_text, "0x%x", base);
  if (!tool({"arm-linux-gnueabi-as", "-march=armv4", src, "-o", obj}, error)) return false;
  // -N drops page alignment and leaves the text writable, so .text can sit at exactly `base`. The
  // explicit entry spares the source a _start label.
  if (!tool({"arm-linux-gnueabi-ld", "-N", "--build-id=none", "--no-warn-rwx-segments",
             std::string("-Ttext=") + base_text, "-e", "0", "-o", elf, obj},
            error)) {
    return false;
  }
  // Only .text is copied, so byte 0 of the image belongs at `base`; anything the source puts in
  // another section is left out.
  if (!tool({"arm-linux-gnueabi-objcopy", "-O", "binary", "-j", ".text", elf, bin}, error)) return false;
  if (!read_file(bin, image, error)) return false;
  if (symbols) return read_symbols(elf, symbols, error);
  return true;
}

// True means that the run was carried out, not that the program succeeded: a non-zero exit code or
// a timeout is reported in *result.
bool run_qemu_arm(const ArmProgram& program, QemuResult* result, std::string* error,
                  int timeout_seconds) {
  if (std::string m = qemu_arm_missing(); !m.empty()) {
    *error = m;
    return false;
  }
  TempDir dir;
  const std::string elf = dir.file("prog.elf");
  if (dir.path().empty() || !write_file(elf, program.elf.data(), program.elf.size(), error)) {
    // When the folder is missing, write_file is never reached and has set no message.
    if (error->empty()) *error = "cannot create a temporary directory";
    return false;
  }
  chmod(elf.c_str(), 0755);
  QemuResult r;
  // The stub writes the 1024 bytes of result_buffer to stdout, so r.out is binary: r0 to r14 as
  // words, then the flags at byte 60. It then exits with 0.
  r.exit_code = run_command({"qemu-arm", "-cpu", "sa1110", elf}, &r.out, &r.err, timeout_seconds,
                            &r.timed_out);
  *result = std::move(r);
  return true;
}

}  // namespace velt::test
