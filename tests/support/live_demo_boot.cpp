// Writes the windowed demo program (tests/support/live_demo.h) to the file
// named by the first argument: C compiled at -O0 with the SH-4 cross gcc,
// the display list's words embedded. Exit status 77 (the reason on standard
// error) when the tools are missing, so that callers can skip.
#include <cstdio>
#include <string>

#include "tests/support/live_demo.h"
#include "tests/support/sh4_toolchain.h"

namespace {

// Registers as the program uses them (uncached P2 addresses).
const char kSource[] = R"(
#define R(a) (*(volatile unsigned int *)(a))
#define SOFTRESET R(0xA05F8008)
#define STARTRENDER R(0xA05F8014)
#define PARAM_BASE R(0xA05F8020)
#define FB_R_CTRL R(0xA05F8044)
#define FB_W_CTRL R(0xA05F8048)
#define FB_W_LINESTRIDE R(0xA05F804C)
#define FB_R_SOF1 R(0xA05F8050)
#define FB_R_SIZE R(0xA05F805C)
#define FB_W_SOF1 R(0xA05F8060)
#define FB_X_CLIP R(0xA05F8068)
#define FB_Y_CLIP R(0xA05F806C)
#define SPG_HBLANK_INT R(0xA05F80C8)
#define SPG_VBLANK_INT R(0xA05F80CC)
#define SPG_CONTROL R(0xA05F80D0)
#define SPG_HBLANK R(0xA05F80D4)
#define SPG_LOAD R(0xA05F80D8)
#define SPG_VBLANK R(0xA05F80DC)
#define SPG_WIDTH R(0xA05F80E0)
#define TA_ISP_BASE R(0xA05F8128)
#define TA_LIST_INIT R(0xA05F8144)
#define ISTNRM R(0xA05F6900)
#define MDSTAR R(0xA05F6C04)
#define MDTSEL R(0xA05F6C10)
#define MDEN R(0xA05F6C14)
#define QACR0 R(0xFF000038)
#define MAPLE_TABLE ((volatile unsigned int *)0xAC200000)
#define MAPLE_REPLY ((volatile unsigned int *)0xAC201000)

static void put(const char *s);
static void hex4(unsigned v);
static void send_list(void);
static void draw_top(unsigned buttons);
static void redraw(unsigned buttons);

void _start(void) {
  volatile unsigned int *texture = (volatile unsigned int *)(0xA4000000u + TEXTURE);
  for (unsigned i = 0; i < 32; ++i) texture[i] = (TEXEL << 16) | TEXEL;
  FB_R_SOF1 = FRAMEBUFFER;
  FB_R_SIZE = (WIDTH / 2 - 1) | ((HEIGHT - 1) << 10) | (1u << 20);
  FB_R_CTRL = 1u | (1u << 2) | (1u << 23);
  // VGA 640x480 at 60 Hz, as a game sets it: 858 pixel clocks a line at
  // 27 MHz, 525 lines, not interlaced; vertical blank from line 520 to 40,
  // its interrupts at lines 520 (in) and 21 (out); no line interrupt.
  SPG_CONTROL = 0x100u;
  SPG_HBLANK_INT = 0x03450000u;
  SPG_VBLANK_INT = 0x00150208u;
  SPG_HBLANK = 0x007E0345u;
  SPG_VBLANK = 0x00280208u;
  SPG_WIDTH = 0x03F1933Fu;
  SPG_LOAD = 0x020C0359u;
  FB_W_SOF1 = FRAMEBUFFER;
  FB_W_CTRL = 1u;
  FB_W_LINESTRIDE = WIDTH * 2 / 8;
  FB_X_CLIP = (WIDTH - 1) << 16;
  FB_Y_CLIP = (HEIGHT - 1) << 16;

  volatile unsigned int *t = MAPLE_TABLE;
  volatile unsigned int *rep = MAPLE_REPLY;
  MDSTAR = 0x0C200000u;
  t[0] = 0x80000001u;
  t[1] = 0x0C201000u;
  t[2] = 0x01002009u;
  t[3] = 0x01000000u;
  MDTSEL = 1;
  MDEN = 1;

  unsigned last = 0xFFFFFFFFu;
  unsigned first = 1;
  for (;;) {
    while (!(ISTNRM & 0x1000u)) {
    }
    ISTNRM = 0x1000u;
    unsigned buttons = rep[2] & 0xFFFFu;
    if (buttons != last) {
      put("buttons ");
      hex4(buttons);
      put("\n");
      last = buttons;
    }
    send_list();
    if (first) {
      draw_top(buttons);
      first = 0;
    } else {
      redraw(buttons);
    }
  }
}

static void send_list(void) {
  TA_ISP_BASE = PARAM_BASE_VALUE;
  TA_LIST_INIT = 0x80000000u;
  QACR0 = 0x10;
  volatile unsigned int *sq = (volatile unsigned int *)0xE0000000u;
  for (unsigned b = 0; b < LIST_BLOCKS; ++b) {
    for (unsigned i = 0; i < 8; ++i) sq[i] = list[b * 8 + i];
    __asm__ volatile("pref @%0" : : "r"(sq) : "memory");
  }
  PARAM_BASE = PARAM_BASE_VALUE;
  STARTRENDER = 1;
  while (!(ISTNRM & 4u)) {
  }
  ISTNRM = 4u;
}

static unsigned short pixel(unsigned x, unsigned y, unsigned buttons) {
  for (unsigned k = 0; k < BLOCK_COUNT; ++k) {
    const unsigned short *b = blocks[k];
    if (x >= b[0] && x < b[0] + b[2] && y >= b[1] && y < b[1] + b[3]) return b[4];
  }
  if (x >= BUTTONS_X && x < BUTTONS_X + BUTTONS_W && y >= BUTTONS_Y && y < BUTTONS_Y + BUTTONS_H)
    return (unsigned short)buttons;
  return 0;
}

// Rows depend only on which blocks cover them: each band of equal rows is
// built once and copied.
static unsigned row[WIDTH / 2];

static unsigned cover(unsigned y) {
  unsigned key = 0;
  for (unsigned k = 0; k < BLOCK_COUNT; ++k)
    if (y >= blocks[k][1] && y < blocks[k][1] + blocks[k][3]) key |= 1u << k;
  if (y >= BUTTONS_Y && y < BUTTONS_Y + BUTTONS_H) key |= 1u << BLOCK_COUNT;
  return key;
}

static void draw_top(unsigned buttons) {
  volatile unsigned int *fb = (volatile unsigned int *)(0xA5000000u + FRAMEBUFFER);
  unsigned last = 0xFFFFFFFFu;
  for (unsigned y = 0; y < CPU_ROWS; ++y) {
    unsigned key = cover(y);
    if (key != last) {
      for (unsigned x = 0; x < WIDTH; x += 2) row[x / 2] = pixel(x, y, buttons) | (pixel(x + 1, y, buttons) << 16);
      last = key;
    }
    volatile unsigned int *line = fb + y * (WIDTH / 2);
    const unsigned *from = row;
    for (unsigned i = 0; i < WIDTH / 2; i += 8, line += 8, from += 8) {
      line[0] = from[0];
      line[1] = from[1];
      line[2] = from[2];
      line[3] = from[3];
      line[4] = from[4];
      line[5] = from[5];
      line[6] = from[6];
      line[7] = from[7];
    }
  }
}

// After the first frame: the buttons block again, and every other 4 KB of the
// top half stored over with what it holds, so that the whole top half stays
// the CPU's drawing over each new render.
static void redraw(unsigned buttons) {
  volatile unsigned int *fb = (volatile unsigned int *)(0xA5000000u + FRAMEBUFFER);
  unsigned colour = (buttons & 0xFFFFu) | (buttons << 16);
  for (unsigned y = BUTTONS_Y; y < BUTTONS_Y + BUTTONS_H; ++y) {
    volatile unsigned int *line = fb + (y * WIDTH + BUTTONS_X) / 2;
    for (unsigned i = 0; i < BUTTONS_W / 2; ++i) line[i] = colour;
  }
  for (unsigned offset = 0; offset < CPU_ROWS * WIDTH * 2; offset += 4096) fb[offset / 4] = fb[offset / 4];
}

static void put(const char *s) {
  while (*s) *(volatile unsigned char *)0xFFE8000C = (unsigned char)*s++;
}

static void hex4(unsigned v) {
  char text[5];
  for (int i = 3; i >= 0; --i) {
    text[i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  text[4] = 0;
  put(text);
}
)";

// Turns the constants and the display list into C text that goes in front of kSource, so the guest
// program draws from the same numbers as the code that includes live_demo.h. Each name defined
// here has to match its use in kSource letter for letter; the host compiler sees only strings and
// can't notice a mismatch.
std::string definitions() {
  namespace d = velt::test::live_demo;
  // LIST_BLOCKS and the list array both come from this one builder, so that count and data agree.
  // send_list copies eight words for each block, which means words() must hold blocks() * 8 of
  // them.
  const velt::test::DisplayListBuilder list = d::display_list();
  std::string s;
  // Values are written in decimal with a u suffix to keep the guest's arithmetic unsigned. kTexel
  // becomes "#define TEXEL 2016u", and (TEXEL << 16) | TEXEL then packs two texels into one word.
  const auto def = [&s](const char* name, unsigned long value) {
    s += "#define " + std::string(name) + " " + std::to_string(value) + "u\n";
  };
  def("TEXTURE", d::kTexture);
  def("TEXEL", d::kTexel);
  def("FRAMEBUFFER", d::kFramebuffer);
  // The guest stores two pixels to a word and draw_top copies eight words at a time, so the width
  // has to be a multiple of 16. 640 gives rows of 320 words, or 40 such steps.
  def("WIDTH", d::kWidth);
  def("HEIGHT", d::kHeight);
  // redraw walks CPU_ROWS * WIDTH * 2 bytes in steps of 4096: 240 * 640 * 2 = 307200, so 75 words
  // are stored back.
  def("CPU_ROWS", d::kCpuRows);
  def("PARAM_BASE_VALUE", d::kParamBase);
  def("LIST_BLOCKS", list.blocks());
  // cover gives block k bit k of its key and the buttons block bit BLOCK_COUNT. With four blocks,
  // row 50 has key 15, row 130 key 0 and row 160 key 16. The count must stay below 31, so that the
  // shift is defined and no key equals draw_top's starting value 0xFFFFFFFF.
  def("BLOCK_COUNT", sizeof d::kBlocks / sizeof d::kBlocks[0]);
  // redraw stores whole words, so the x and width of the buttons block must be even: row 150
  // starts at word (150 * 640 + 40) / 2 = 48020 and takes 100 words. The block's colour isn't
  // passed on, since the guest fills it with the button word.
  def("BUTTONS_X", d::kButtonsBlock.x);
  def("BUTTONS_Y", d::kButtonsBlock.y);
  def("BUTTONS_W", d::kButtonsBlock.w);
  def("BUTTONS_H", d::kButtonsBlock.h);
  s += "static const unsigned int list[] = {";
  for (uint32_t w : list.words()) s += std::to_string(w) + "u,";
  // A row is five unsigned shorts, so each coordinate, size and colour has to fit in 16 bits.
  s += "};\nstatic const unsigned short blocks[][5] = {";
  // pixel and cover read the entries by index, which fixes the order x, y, w, h, colour; the first
  // block becomes {40,40,100,80,63488}. Where blocks overlap the earlier one wins, as in
  // cpu_pixel. The comma after the last row is valid C.
  for (const auto& b : d::kBlocks)
    s += "{" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.w) + "," +
         std::to_string(b.h) + "," + std::to_string(b.colour) + "},";
  s += "};\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  // Asked here although compile_sh4_c checks the same thing, because a failure from there ends in
  // status 1, which callers could not tell from a broken build.
  const std::string missing = velt::test::sh4_gcc_missing();
  if (!missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 77;
  }
  // _start first: the definitions hold only macros and data.
  const std::string source = definitions() + kSource;
  velt::test::Sh4Program program;
  std::string error;
  // compile_sh4_c puts these flags after its own -O2, and gcc obeys the last -O it is given.
  // -fno-toplevel-reorder keeps the functions in source order, so that _start, the first one
  // defined in kSource, lands at the link address.
  bool built = velt::test::compile_sh4_c(source, 0x8C010000u, &program, &error,
                                         {"-O0", "-fno-toplevel-reorder", "-fno-inline"});
  // The raw image carries no entry point, so _start has to sit at its base. symbol returns 0 for a
  // name it lacks, so a program without _start is caught here too.
  if (built && program.symbol("_start") != 0x8C010000u) {
    error = "unexpected layout: _start at " + std::to_string(program.symbol("_start"));
    built = false;
  }
  // The || stops at a failed build, so OUT is opened only for a complete program, and error holds
  // the reason from whichever step failed.
  if (!built || !velt::test::write_file(argv[1], program.image.data(), program.image.size(), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
