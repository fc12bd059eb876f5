// Writes the seed corpus of every fuzz target, one folder per target below
// the folder given, from the fixtures the tests build: discs (GDI, CUE, CHD
// through chdman, ISO9660 images, installed data), display lists, PNG files,
// settings, bindings and override files, Maple tables, GD-ROM calls and ARM
// programs. Fixtures whose outside tool is missing are left out with a line
// on standard error. Usage: fuzz_seeds OUT_DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "port/hud.h"
#include "port/settings.h"
#include "runtime/gdrom/install.h"
#include "runtime/render/input.h"
#include "runtime/render/png.h"
#include "runtime/render/vk/pipeline_cache_file.h"
#include "support/arm_toolchain.h"
#include "support/disc_builder.h"
#include "support/display_list_builder.h"
#include "tests/fuzz/fuzz_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using velt::fuzz::Part;

// Builds each fixture in a work folder, turns it into one byte string in the layout its fuzz
// target decodes, and hands it to seed, which writes it below this path. main sets the path before
// it calls the group functions, since they reach it only through seed. Inputs of several files go
// through join_parts, the inverse of the split the targets do; inputs made of 32-bit words go
// through words_of. A fixture that cannot be built costs only its own seeds, while a seed that
// cannot be written ends the run.
fs::path out_dir;

// A name used twice for one target replaces the earlier file. A failed write exits with status 1,
// so a corpus with a file missing does not pass for a finished one.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  if (!velt::fuzz::write_bytes(dir / name, bytes)) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}
// Builds the string from both iterators, so zero bytes inside the data are kept.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  seed(target, name, std::string(bytes.begin(), bytes.end()));
}

// The file is read whole; most bounds only what is returned, and a shorter file comes back
// complete.
std::string slurp(const fs::path& path, size_t most = SIZE_MAX) {
  const Bytes b = velt::test::read_file(path);
  return std::string(b.begin(), b.begin() + static_cast<long>(std::min(most, b.size())));
}

// Whole sectors up to the last one that is not all zeros.
Bytes trim_zero_sectors(Bytes b, size_t sector) {
  // After the loop end is one past the last non-zero byte, or 0 when there is none, which gives an
  // empty result.
  size_t end = b.size();
  while (end > 0 && b[end - 1] == 0) --end;
  // Rounds end up to a whole sector: with 2048-byte sectors and the last non-zero byte at 2050,
  // end is 2051 and 4096 bytes stay. The min keeps resize from growing data whose own size is not
  // a multiple of the sector. The targets fed from here see zeros past the input's end, so the cut
  // loses nothing.
  b.resize(std::min(b.size(), (end + sector - 1) / sector * sector));
  return b;
}

// A description with its track files cut to their first sectors, as one input.
std::string with_files(const fs::path& text, size_t keep) {
  // The description goes first with an empty name: join_parts writes no header for it, and the
  // targets take the first part as the description.
  std::vector<Part> parts{{"", slurp(text)}};
  // Takes every track file in the description's folder, whether or not the text names it, so each
  // fixture needs a folder of its own.
  for (const auto& entry : fs::directory_iterator(text.parent_path())) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".bin" || ext == ".iso" || ext == ".raw")
      parts.push_back({entry.path().filename().string(), slurp(entry.path(), keep)});
  }
  // Directory order is unspecified; sorting by name gives the same seed on each run. The sort
  // starts at the second part so that the description stays in front.
  std::sort(parts.begin() + 1, parts.end(), [](const Part& a, const Part& b) { return a.name < b.name; });
  return velt::fuzz::join_parts(parts);
}

void disc_seeds(const fs::path& work) {
  using namespace velt::test;
  GdromFixture gd;
  CdFixture cd;
  std::string err;
  // A failure here is reported and remembered, and the later blocks test the flag, so the ISO9660
  // and small-track seeds are still made without the GD-ROM or CD fixture.
  const bool have_gd = make_gdrom_fixture(work / "gd", gd, err);
  if (!have_gd) std::fprintf(stderr, "fuzz_seeds: no GD-ROM fixture: %s\n", err.c_str());
  const bool have_cd = make_cd_fixture(work / "cd", cd, err);
  if (!have_cd) std::fprintf(stderr, "fuzz_seeds: no CD fixture: %s\n", err.c_str());

  if (have_gd) {
    // Each track file is cut to 18816 bytes, eight raw sectors of 2352, which keeps the seeds
    // small enough to mutate quickly.
    seed("fuzz_gdi", "gdrom", with_files(gd.files.gdi, 8 * 2352));
    seed("fuzz_cue", "gdrom", with_files(gd.files.cue, 8 * 2352));
  }
  if (have_cd) {
    seed("fuzz_cue", "cd", with_files(cd.files.cue, 8 * 2352));
  }
  // A small data track for the high-density area, IP.BIN naming its boot file.
  IsoOptions iso;
  // The sizes cover a file within one 2048-byte sector and one that needs two (3000 is 2048 +
  // 952), and the paths reach two folders deep.
  iso.files = {{"1ST_READ.BIN", pattern_bytes(600, 4)},
               {"DATA/LEVEL1.DAT", pattern_bytes(3000, 5)},
               {"DATA/SUB/readme.txt", pattern_bytes(40, 6)}};
  iso.ip_bin = make_ip_bin("1ST_READ.BIN");
  // The target lays the input out from this same LBA. Directory records hold block numbers, so an
  // image built for another start would point away from its own files.
  iso.start_lba = velt::gdrom::kHighDensityLba;
  iso.lowercase = true;
  Bytes image;
  if (build_iso(work / "iso", iso, image, err))
    seed("fuzz_iso9660", "hd_track", trim_zero_sectors(image, 2048));
  else
    std::fprintf(stderr, "fuzz_seeds: no ISO9660 image: %s\n", err.c_str());

  // A track layout of each kind the GDI reader knows, with small files.
  DiscFiles files;
  // Three tracks of four sectors each: 2048-byte data, audio with a pregap of 2, and 2336-byte
  // data in the high-density area. Fields not set here keep their defaults.
  std::vector<TrackImage> kinds(3);
  kinds[0].sector_size = 2048, kinds[0].bytes = pattern_bytes(4 * 2048, 1);
  kinds[1].data = false, kinds[1].bytes = audio_samples(4, 2), kinds[1].pregap = 2;
  kinds[2].sector_size = 2336, kinds[2].bytes = pattern_bytes(4 * 2048, 3), kinds[2].high_density = true;
  const bool have_kinds = write_disc(work / "kinds", "kinds", kinds, false, files, err);
  if (have_kinds) {
    seed("fuzz_gdi", "kinds", with_files(files.gdi, 4 * 2352));
    seed("fuzz_cue", "kinds", with_files(files.cue, 4 * 2352));
  }

  // CHD files of the small disc, as chdman writes them with each codec set.
  if (have_tool("chdman")) {
    // Counts the CHD seeds written, not the attempts: it advances only after chdman succeeds, so
    // the names have no gaps. A failed run's file name is used again, which the -f option
    // (overwrite) allows.
    int n = 0;
    for (const std::string& codecs : {"cdlz,cdzl,cdfl", "cdzs", "cdzl"}) {
      // An empty path stands for a description that was not written and is skipped below. With
      // both present, three codec sets and two images give up to six files.
      for (const fs::path& image : {have_kinds ? files.cue : fs::path(), have_kinds ? files.gdi : fs::path()}) {
        if (image.empty()) continue;
        const fs::path chd = work / ("seed" + std::to_string(n) + ".chd");
        // A chdman that does not know one of the codecs returns non-zero, and that combination is
        // left out without ending the run.
        if (run_tool({"chdman", "createcd", "-f", "-c", codecs, "-i", image.string(), "-o", chd.string()},
                     work / "chdman.log") == 0)
          seed("fuzz_chd", "disc" + std::to_string(n++), read_file(chd));
      }
    }
  } else {
    std::fprintf(stderr, "fuzz_seeds: no chdman; CHD seeds left out\n");
  }

  // The GD-ROM installed, as one input of the folder's files.
  if (have_gd) {
    // Installs from the full fixture on disk, not from the shortened seed made above.
    std::unique_ptr<velt::gdrom::Disc> disc = velt::gdrom::open_disc(gd.files.gdi, err);
    const fs::path dir = work / "installed";
    if (disc && velt::gdrom::install_disc(*disc, dir, err, nullptr)) {
      // The target writes the first part out as manifest.txt, so the manifest leads here and the
      // loop below skips it.
      std::vector<Part> parts{{"", slurp(dir / "manifest.txt")}};
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename() == "manifest.txt") continue;
        // The name is the path relative to the installed folder with forward slashes, such as
        // files/NAME, because the target splits with folders allowed and recreates them. Each file
        // is cut to 37632 bytes.
        parts.push_back({fs::relative(entry.path(), dir).generic_string(), slurp(entry.path(), 16 * 2352)});
      }
      std::sort(parts.begin() + 1, parts.end(), [](const Part& a, const Part& b) { return a.name < b.name; });
      seed("fuzz_manifest", "gdrom", velt::fuzz::join_parts(parts));
    } else {
      std::fprintf(stderr, "fuzz_seeds: no installed data: %s\n", err.c_str());
    }
  }
}

// PNG files of every colour type the decoder reads, built chunk by chunk.
void put_be32(std::string& s, uint32_t v) {
  // Most significant byte first, as PNG stores its integers: 0x0102 becomes 00 00 01 02.
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// Appends length, type, data and checksum. The length counts the data alone, while the CRC covers
// type and data together, hence the joined body.
void chunk(std::string& png, const char* type, const std::string& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  put_be32(png, velt::render::png::crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0));
}
std::string png_of(uint8_t colour_type, uint32_t w, uint32_t h, const std::string& palette) {
  // Samples per pixel, indexed by PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6
  // RGBA. Types 1 and 5 do not exist and hold 0.
  const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  // Bit depth 8, the colour type, then compression, filter and interlace methods, all 0. The
  // braces build the string by element, so the zeros are kept.
  ihdr += std::string{char(8), char(colour_type), 0, 0, 0};
  Bytes raw;
  // Each row is a filter byte followed by its samples. The samples are made up as already filtered
  // bytes, so no filter has to be applied here.
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(static_cast<uint8_t>(y % 5));  // every filter type
    for (uint32_t x = 0; x < w * channels[colour_type]; ++x) raw.push_back(static_cast<uint8_t>(x * 37 + y * 11));
  }
  // Reduces the stored bytes to 0 to 3, as the palette has four entries. Bytes at multiples of w +
  // 1 are the rows' filter bytes and must stay: for w = 6 those are bytes 0 and 7.
  if (colour_type == 3)
    for (size_t i = 0; i < raw.size(); ++i)
      if (i % (w + 1)) raw[i] %= 4;
  const Bytes z = velt::render::png::zlib_compress(raw.data(), raw.size());
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  if (!palette.empty()) chunk(png, "PLTE", palette);
  // Alpha 255 and 128 for the first two palette entries; PNG treats entries beyond a short tRNS as
  // opaque. The chunk has to stand after PLTE and before IDAT.
  if (colour_type == 3) chunk(png, "tRNS", std::string("\xff\x80", 2));
  chunk(png, "IDAT", std::string(z.begin(), z.end()));
  chunk(png, "IEND", "");
  return png;
}
void png_seeds() {
  // Black, red, green and blue. The length is given because the literal starts with a zero byte
  // and would otherwise make an empty string.
  const std::string palette("\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff", 12);
  seed("fuzz_png", "grey", png_of(0, 7, 3, ""));
  seed("fuzz_png", "rgb", png_of(2, 5, 4, ""));
  seed("fuzz_png", "palette", png_of(3, 6, 2, palette));
  seed("fuzz_png", "grey_alpha", png_of(4, 3, 3, ""));
  seed("fuzz_png", "rgba", png_of(6, 4, 4, ""));
  std::vector<uint32_t> pixels(16 * 9);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 0x01030507u);
  seed("fuzz_png", "encoded", velt::render::png::encode(pixels.data(), 16, 9));
}

void text_seeds(const fs::path& work, const fs::path& source) {
  seed("fuzz_game_config", "quorrel2", slurp(source / "games/quorrel2/quorrel2.toml"));
  seed("fuzz_game_config", "relocations",
       "[game]\nid = \"t\"\ntitle = \"T\"\n[disc]\nimage = \"d.gdi\"\nsha1_1st_read = \"00\"\n"
       "[binary]\npath = \"1ST_READ.BIN\"\nload_address = 0x8C010000\nentry = 0x8C010000\n"
       "[[relocations]]\nsource = 0x8C020000\nsize = 0x100\ndest = 0x8C300000\nentry = 0x8C300000\n"
       "entries = [0x8C300010]\nno_fold = true\n[functions]\nextra = [0x8C010100]\nexclude = []\n"
       "pointers = false\n[hle]\n\"0x8C001000\" = \"memcpy\"\n[hooks]\n\"0x8C002000\" = \"frame\"\n");

  tandril::Settings settings;
  // The file does not exist yet; loading comes first because save takes no path of its own.
  settings.load(work / "settings.ini");
  // The values mix the spellings a typed read may meet: words for true, a hexadecimal number, a
  // fraction, a ratio and plain text.
  const char* values[][2] = {{"fullscreen", "on"}, {"scale", "0x3"}, {"volume", "80"}, {"aspect", "16:9"},
                             {"widescreen", "yes"}, {"language", "fr"}, {"latency", "1.5"}, {"vmu", "a.bin"}};
  for (auto& kv : values) settings.set(kv[0], kv[1]);
  // A byte order mark and a comment line are put in front of the saved text, so the seed also
  // holds what a hand-edited file may begin with.
  if (settings.save()) seed("fuzz_settings", "settings", "\xEF\xBB\xBF# player\n" + slurp(work / "settings.ini"));

  tandril::hud::Overrides overrides;
  // The three entries between them use three anchors, both values of the flag, and an empty as
  // well as a two-element list.
  overrides.push_back({10, 20, 100, 60, {}, tandril::hud::Anchor::Left, false});
  overrides.push_back({500, 400, 639, 479, {0x0A001234u, 0x0A005678u}, tandril::hud::Anchor::Right, true});
  overrides.push_back({0, 0, 639, 479, {}, tandril::hud::Anchor::Stretch, false});
  if (overrides.save(work / "hud_overrides.ini", nullptr))
    seed("fuzz_hud_overrides", "overrides", "# comment\n" + slurp(work / "hud_overrides.ini"));

  velt::render::Bindings bindings = velt::render::Bindings::defaults();
  seed("fuzz_bindings", "defaults", bindings.to_text());
  velt::render::Binding axis;
  // A name that does not parse leaves the slot at its default; the seed still differs from the
  // first one through the two settings below.
  if (velt::render::Binding::parse("axis:lefty-", axis)) bindings.gamepad.secondary[3] = axis;
  bindings.deadzone = 35;
  bindings.trigger_ramp = false;
  seed("fuzz_bindings", "changed", bindings.to_text());

  // The start of Vulkan pipeline cache data: header size 32, version 1, vendor 5 and device 0 as
  // little-endian words, then the 16-byte UUID. The UUID repeats the 0x5A that the target gives
  // its device.
  std::string header(32, '\0');
  header[0] = 32, header[4] = 1, header[8] = 5;
  for (int i = 16; i < 32; ++i) header[i] = 0x5A;
  seed("fuzz_pipeline_cache", "keys_and_data",
       velt::render::vk::build_pipeline_cache_file({1, 2, 0x3FFF, 0x12345}, Bytes(header.begin(), header.end())));
  // With no driver data the target takes its null-pointer path.
  seed("fuzz_pipeline_cache", "keys_only", velt::render::vk::build_pipeline_cache_file({7}, {}));
}

// Copies the words in host byte order. The targets decode them as little-endian, so the tool has
// to run on a little-endian machine.
std::string words_of(const std::vector<uint32_t>& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4);
}

void display_list_seeds() {
  using namespace velt::test;
  DisplayListBuilder a;
  a.strip({.list = 0}, {{.x = 0, .y = 0}, {.x = 64, .y = 0}, {.x = 0, .y = 64}, {.x = 64, .y = 64}}).end_list();
  // Vertex fields not named keep the builder's defaults; this strip adds floating-point colours,
  // texture coordinates and an offset colour to what the first one covers.
  a.strip({.list = 2, .colour = ColourType::floating, .textured = true, .offset = true},
          {{.x = 1, .y = 2, .z = 0.5f, .u = 0.25f}, {.x = 300, .y = 2}, {.x = 1, .y = 200}})
      .end_list();
  seed("fuzz_ta", "strips", words_of(a.words()));
  DisplayListBuilder b;
  b.user_clip(1, 1, 10, 8).sprite_header({.list = 0, .textured = true});
  b.sprite({.ax = 0, .ay = 0, .bx = 32, .by = 0, .cx = 32, .cy = 32, .dx = 0, .dy = 32}).end_list();
  b.modifier_volume(1, 0, true).modifier_triangle({{0, 10, 0}, {0, 0, 10}, {1, 1, 1}}).end_list();
  seed("fuzz_ta", "sprites_volumes", words_of(b.words()));
  DisplayListBuilder c;
  c.strip({.list = 4, .colour = ColourType::intensity, .textured = true, .uv16 = true, .two_volumes = true},
          {{.x = 5, .y = 5}, {.x = 50, .y = 5}, {.x = 5, .y = 50}})
      .end_list();
  seed("fuzz_ta", "intensity_two_volumes", words_of(c.words()));

  // The same lists sent to the PowerVR core as ten-word records: list
  // initialisation, the FIFO bursts, a render, then the YUV converter.
  std::vector<uint32_t> records;
  // Pads the data with zeros to eight words, which makes each record exactly ten. The target steps
  // by ten words, so one short record would shift all that follow.
  auto record = [&](uint32_t op, uint32_t address, std::vector<uint32_t> data) {
    data.resize(8);
    records.push_back(op);
    records.push_back(address);
    records.insert(records.end(), data.begin(), data.end());
  };
  record(1, 0x128, {0x100000});     // TA_ISP_BASE
  record(1, 0x144, {0x80000000u});  // TA_LIST_INIT
  // Sends both lists as 32-byte bursts, eight words each, after the list initialisation above and
  // before the render that uses them.
  for (const DisplayListBuilder* list : {&a, &b})
    for (size_t i = 0; i + 8 <= list->words().size(); i += 8)
      record(0, 0, std::vector<uint32_t>(list->words().begin() + i, list->words().begin() + i + 8));
  // The same address as TA_ISP_BASE above, so the render reads its parameters from where the TA
  // was told to store them.
  record(1, 0x020, {0x100000});           // PARAM_BASE
  // The low bits still pick a register write; the upper half, 0x1000, lets 4096 cycles pass after
  // it. The other records leave it 0 and take no time.
  record(1 | 0x10000000u, 0x014, {1});    // STARTRENDER, time passes
  record(1, 0x148, {0x200000});           // TA_YUV_TEX_BASE
  record(1, 0x14C, {0x0000});             // TA_YUV_TEX_CTRL: one 16x16 macroblock
  // A 16x16 macroblock in YUV 4:2:0 is 384 bytes (256 of Y, 64 each of U and V), which makes
  // twelve bursts of 32.
  for (int i = 0; i < 12; ++i)
    record(2, 0, {0x80808080u, 0x40404040u, 0xC0C0C0C0u, 0x10203040u, 0x50607080u, 0x90A0B0C0u, 0xD0E0F000u, 0x11223344u});
  record(3, 0x1000, {1, 2, 3, 4, 5, 6, 7, 8});
  seed("fuzz_ta", "core_records", words_of(records));
}

// Maple descriptor tables: one frame a descriptor (last flag, port, length;
// receive address; command, recipient, sender, length; payload).
void maple_seeds() {
  // One megabyte above the address where the target puts the table, so replies do not overwrite
  // descriptors still to be walked.
  constexpr uint32_t kReplies = 0x0C200000u;
  auto frame = [](std::vector<uint32_t>& t, bool last, uint32_t port, uint8_t command, uint8_t recipient,
                  std::vector<uint32_t> payload, uint32_t receive) {
    // The payload's word count appears twice: in the low bits here and in the top byte of the
    // frame header. Command 9 to 0x20 with one payload word gives 0x00000001, the receive address,
    // then 0x01002009. The sender byte stays 0.
    t.push_back((last ? 0x80000000u : 0) | port << 16 | static_cast<uint32_t>(payload.size()));
    t.push_back(receive);
    t.push_back(static_cast<uint32_t>(payload.size()) << 24 | uint32_t{recipient} << 8 | command);
    t.insert(t.end(), payload.begin(), payload.end());
  };
  std::vector<uint32_t> info;
  // The recipients come out as 0x20, 0x60, 0xA0 and 0xE0, the port in the top two bits. Only the
  // final frame carries the last flag, which ends the table.
  for (uint32_t port = 0; port < 4; ++port) frame(info, port == 3, port, 1, uint8_t(port << 6 | 0x20), {}, kReplies + 0x400 * port);
  seed("fuzz_maple", "device_info", words_of(info));
  std::vector<uint32_t> pad;
  // Recipient 0x20 is the controller itself, 0x01 the card in its first slot and 0x02 the
  // vibration pack in its second, as the target attaches them.
  frame(pad, false, 0, 9, 0x20, {0x01000000u}, kReplies);
  frame(pad, false, 0, 2, 0x01, {}, kReplies + 0x100);
  frame(pad, true, 0, 14, 0x02, {0x00010000u, 0x10E0F000u}, kReplies + 0x200);
  seed("fuzz_maple", "condition_vibration", words_of(pad));
  std::vector<uint32_t> card;
  frame(card, false, 0, 10, 0x01, {0x02000000u, 0}, kReplies);
  // A block read answers with 512 bytes behind a short header, so the next frame's reply address
  // is 0x300 further on.
  frame(card, false, 0, 11, 0x01, {0x02000000u, 0x000000FFu}, kReplies + 0x100);
  // Two words of function and block number, then 32 words of data, 128 bytes: a quarter of a
  // block, the amount one write carries.
  std::vector<uint32_t> block{0x02000000u, 0x000000FEu};
  for (int i = 0; i < 32; ++i) block.push_back(0x11111111u * (i & 15));
  frame(card, false, 0, 12, 0x01, block, kReplies + 0x400);
  frame(card, false, 0, 13, 0x01, {0x02000000u, 0x000000FEu}, kReplies + 0x500);
  // The same write command with a different function word and no data beyond the second word.
  frame(card, true, 0, 12, 0x01, {0x04000000u, 0}, kReplies + 0x600);
  seed("fuzz_maple", "card", words_of(card));
}

// GD-ROM calls: eight-word records (function and flags, r4, r5, four
// parameters, cycles to let pass).
void gdrom_seeds() {
  constexpr uint32_t kDest = 0x8C010000u;
  auto rec = [](std::vector<uint32_t>& t, uint32_t fn, uint32_t r4, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0,
                uint32_t p3 = 0, uint32_t wait = 0) {
    // The third word, r5, stays 0 and unused, since no record here sets flag 0x100 and the target
    // then passes the parameter block's address.
    t.insert(t.end(), {fn, r4, 0, p0, p1, p2, p3, wait});
  };
  std::vector<uint32_t> read;
  rec(read, 3, 0);                                        // init
  // Sector 45150 is LBA 45000 plus the 150 frames before a disc's first sector, so the three
  // sectors lie among the four that the target fills with a pattern.
  rec(read, 0, 17, 45150, 3, kDest, 0);                   // queue a PIO read
  // A queued command moves on only when the main loop function is called, so each check comes
  // after one. The waits fit the target's 21-bit mask (at most 2097151).
  rec(read, 2, 0, 0, 0, 0, 0, 1000000);                   // main loop, time passes
  rec(read, 1, 1, 0, 0, 0, 0, 0);                         // check
  rec(read, 0, 16, 45150, 2, kDest, 0);                   // DMA read
  rec(read, 2, 0, 0, 0, 0, 0, 2000000);
  rec(read, 1, 2);
  seed("fuzz_gdrom_hle", "reads", words_of(read));
  std::vector<uint32_t> info;
  // Each command is queued, given one pass of the main loop and checked with r4 = 0. Only command
  // 19 gets 1 as its first parameter.
  for (uint32_t cmd : {19u, 24u, 27u, 30u, 31u, 34u, 35u, 40u, 20u, 21u, 22u, 23u, 32u, 33u}) {
    rec(info, 0, cmd, cmd == 19 ? 1u : 0u, 0x408, kDest, 0);
    rec(info, 2, 0);
    rec(info, 1, 0);
  }
  rec(info, 4, 0);
  rec(info, 6, 0);
  // Flag 0x200 makes the target set r6 to -1 for this call of function 1.
  rec(info, 0x200 | 1, 0);
  seed("fuzz_gdrom_hle", "commands", words_of(info));
}

// ARM programs for the sound CPU, as the tests build them (cross compiler).
void arm_seeds() {
  using namespace velt::test;
  if (std::string missing = arm_tools_missing(); !missing.empty()) {
    std::fprintf(stderr, "fuzz_seeds: ARM seeds left out: %s\n", missing.c_str());
    return;
  }
  // The first program stores a running CRC to eight words from 0x00802800, so register writes
  // reach the bus. The second works with 64-bit multiplies, a buffer in memory and signed byte
  // loads.
  const char* const programs[] = {
      "typedef unsigned int u32;\n"
      "int test_main(void) { volatile u32* reg = (volatile u32*)0x00802800; u32 crc = ~0u;\n"
      "  for (u32 i = 0; i < 64; ++i) { crc ^= i; for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1)); reg[i & 7] = crc; }\n"
      "  return (int)crc; }\n",
      "typedef unsigned long long u64; typedef unsigned int u32;\n"
      "static u32 buf[32];\n"
      "int test_main(void) { u64 acc = 1; for (u32 i = 1; i < 32; ++i) { acc = acc * 0x9E3779B97F4A7C15ull + i; buf[i] = (u32)(acc >> 17) ^ i; }\n"
      "  signed char* p = (signed char*)buf; int s = 0; for (int i = 0; i < 64; ++i) s += p[i];\n"
      "  return s + (int)(buf[5] & 7); }\n",
  };
  int n = 0;
  for (const char* c : programs) {
    ArmProgram program;
    std::string error;
    if (build_arm({c}, {}, &program, &error))
      seed("fuzz_arm7", "program" + std::to_string(n++), trim_zero_sectors(program.image, 4));
    else
      std::fprintf(stderr, "fuzz_seeds: ARM program not built: %s\n", error.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR SOURCE_DIR\n");
    return 2;
  }
  // Set before the group functions run, as seed builds its paths from it.
  out_dir = argv[1];
  const fs::path source = argv[2];
  std::error_code ec;
  // Deletes the given folder with everything in it, so that seeds of an earlier run do not linger;
  // it must not be a folder that holds anything else.
  fs::remove_all(out_dir, ec);
  // Fixtures are built inside the output folder, and the removal at the end leaves only the
  // targets' folders. A run that exits early leaves it behind, and the next run clears it.
  const fs::path work = out_dir / ".work";
  fs::create_directories(work);
  disc_seeds(work);
  png_seeds();
  text_seeds(work, source);
  display_list_seeds();
  maple_seeds();
  gdrom_seeds();
  arm_seeds();
  fs::remove_all(work, ec);
  return 0;
}
