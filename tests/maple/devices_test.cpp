// The Maple devices answering frames directly: controller, vibration pack,
// memory card (replies, image layout, file load and save, failed saves on a
// full disk), and the analogue conversions.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/maple/maple.h"
#include "support/temp_dir.h"

namespace velt::maple {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int code;
  std::vector<uint8_t> bytes;
};

Answer ask(Device& d, uint8_t command, std::vector<uint32_t> words = {}) {
  Payload p;
  const int code = d.handle(command, words.empty() ? nullptr : words.data(), words.size(), p);
  return {code, p.bytes};
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(MapleDevices, DeviceInformationBlocks) {
  Controller pad;
  VibrationPack pack;
  MemoryCard card;
  struct Case {
    Device* device;
    std::vector<uint8_t> head;  // function bytes and function data
    const char* name;
    std::vector<uint8_t> power;
  } cases[] = {
      {&pad, bytes_of({0, 0, 0, 1, 0x00, 0x0F, 0x06, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0}), "Dreamcast Controller",
       bytes_of({0xAE, 0x01, 0xF4, 0x01})},
      {&pack, bytes_of({0, 0, 1, 0, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Puru Puru Pack",
       bytes_of({0xC8, 0x00, 0x40, 0x06})},
      {&card, bytes_of({0, 0, 0, 0x0E, 0x7E, 0x7E, 0x3F, 0x40, 0x00, 0x05, 0x10, 0x00, 0x00, 0x0F, 0x41, 0x00}),
       "Visual Memory", bytes_of({0x7C, 0x00, 0x82, 0x00})},
  };
  std::string licence;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = ask(*c.device, 1);
    EXPECT_EQ(a.code, kReplyDeviceInfo);
    ASSERT_EQ(a.bytes.size(), 112u);
    EXPECT_EQ(std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 16), c.head);
    EXPECT_EQ(a.bytes[16], 0xFF);
    EXPECT_EQ(a.bytes[17], 0);
    std::string name(a.bytes.begin() + 18, a.bytes.begin() + 48);
    EXPECT_EQ(name, c.name + std::string(30 - std::strlen(c.name), ' '));
    const std::string lic(a.bytes.begin() + 48, a.bytes.begin() + 108);
    EXPECT_EQ(lic.substr(55), "     ");
    EXPECT_NE(lic[54], ' ');
    if (licence.empty()) licence = lic;
    EXPECT_EQ(lic, licence);
    EXPECT_EQ(std::vector<uint8_t>(a.bytes.begin() + 108, a.bytes.end()), c.power);

    const Answer b = ask(*c.device, 2);
    EXPECT_EQ(b.code, kReplyExtendedInfo);
    ASSERT_EQ(b.bytes.size(), 192u);
    EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin()));
    const std::string version(b.bytes.begin() + 112, b.bytes.end());
    EXPECT_EQ(std::count(version.begin(), version.end(), ','), 3) << version;
    for (char ch : version) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
  }
  EXPECT_EQ(pad.functions(), 0x01000000u);
  EXPECT_EQ(pack.functions(), 0x00010000u);
  EXPECT_EQ(card.functions(), 0x0E000000u);
}

TEST(MapleDevices, ControllerCondition) {
  Controller pad;
  EXPECT_EQ(ask(pad, 9, {kFunctionController}).bytes,
            bytes_of({0, 0, 0, 1, 0xFF, 0xFF, 0, 0, 0x80, 0x80, 0x80, 0x80}));
  pad.buttons = static_cast<uint16_t>(~(Controller::kA | Controller::kB | Controller::kX | Controller::kY |
                                        Controller::kStart | Controller::kUp | Controller::kDown | Controller::kLeft |
                                        Controller::kRight | Controller::kC | Controller::kZ));
  pad.right_trigger = 3;
  pad.left_trigger = 4;
  pad.stick_x = 0;
  pad.stick_y = 255;
  const Answer a = ask(pad, 9, {kFunctionController});
  EXPECT_EQ(a.code, kReplyData);
  EXPECT_EQ(a.bytes, bytes_of({0, 0, 0, 1, 0x01, 0xF9, 3, 4, 0, 255, 0x80, 0x80}));
  EXPECT_EQ(pad.polls, 2u);
  EXPECT_EQ(ask(pad, 9, {0x02000000u}).code, kReplyNoFunction);
  EXPECT_EQ(ask(pad, 9).code, kReplyNoFunction);
  EXPECT_EQ(pad.polls, 2u);
  for (int c : {3, 4}) EXPECT_EQ(ask(pad, static_cast<uint8_t>(c)).code, kReplyAck);
  for (int c : {0, 5, 8, 10, 11, 12, 14, 255}) EXPECT_EQ(ask(pad, static_cast<uint8_t>(c)).code, kReplyUnknownCommand);
}

TEST(MapleDevices, AnalogueBytes) {
  struct {
    float neg, pos;
    int want;
  } axes[] = {{0, 0, 128}, {1, 0, 0}, {0, 1, 255}, {0, 0.5f, 191}, {0.3f, 0.3f, 128}, {5, 0, 0}, {0, 9, 255},
              {NAN, 0, 128}, {0, INFINITY, 255}};
  for (auto& c : axes) EXPECT_EQ(axis_byte(c.neg, c.pos), c.want) << c.neg << " " << c.pos;
  struct {
    float v;
    int want;
  } triggers[] = {{-0.2f, 0}, {0.5f, 128}, {2, 255}, {0, 0}, {1, 255}, {NAN, 0}};
  for (auto& c : triggers) EXPECT_EQ(trigger_byte(c.v), c.want) << c.v;
}

TEST(MapleDevices, VibrationPack) {
  std::vector<std::pair<float, unsigned>> calls;
  VibrationPack pack([&](float s, unsigned ms) { calls.emplace_back(s, ms); });
  EXPECT_EQ(ask(pack, 11).bytes, bytes_of({0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 19, 0}));
  EXPECT_EQ(ask(pack, 10).bytes, bytes_of({0, 0, 1, 0, 0x10, 0xE0, 0x07, 0x3B}));
  EXPECT_EQ(ask(pack, 12, {kFunctionVibration, 0}).code, kReplyAck);  // short: nothing changes
  EXPECT_EQ(pack.auto_stop_ms, 5000u);
  EXPECT_EQ(ask(pack, 12, {kFunctionVibration, 0, 0x00000000u}).code, kReplyAck);
  EXPECT_EQ(pack.auto_stop_ms, 250u);
  EXPECT_EQ(ask(pack, 11).bytes[10], 0);
  ask(pack, 12, {kFunctionVibration, 0, 0x00130000u});
  EXPECT_EQ(pack.auto_stop_ms, 5000u);
  EXPECT_EQ(ask(pack, 11).bytes[10], 19);

  // Set condition: p1 bits 8-10, plus 11, p2 12-14, minus 15, f 16-23, r 24-31.
  auto word = [](unsigned p1, unsigned p2, unsigned f, unsigned r, bool plus, bool minus, bool hold) {
    return p1 << 8 | p2 << 12 | f << 16 | r << 24 | (plus ? 0x800u : 0) | (minus ? 0x8000u : 0) | (hold ? 1u : 0);
  };
  struct Case {
    uint32_t w;
    float strength;
    unsigned ms;
  } cases[] = {
      {word(7, 0, 0, 0, false, false, false), 1.0f, 5000},
      {word(0, 0, 0, 0, false, false, false), 0.0f, 0},
      {word(3, 4, 10, 0, false, false, false), 1.0f, 100},
      {word(3, 4, 10, 2, true, false, false), 1.0f, 800},
      {word(3, 4, 10, 2, true, true, false), 1.0f, 800},   // minus wins, same magnitude
      {word(3, 4, 10, 0, false, false, true), 1.0f, 5000},  // hold, no step: not shortened
      {word(3, 4, 0, 9, true, false, false), 1.0f, 5000},   // f = 0 ignores the step
      {word(2, 0, 0, 0, false, false, false), 2.0f / 7.0f, 5000},
      {word(1, 1, 1, 255, true, false, false), 2.0f / 7.0f, 5000},  // 255000 ms pulse capped by auto-stop
  };
  for (const Case& c : cases) {
    calls.clear();
    EXPECT_EQ(ask(pack, 14, {kFunctionVibration, c.w}).code, kReplyAck);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FLOAT_EQ(calls[0].first, c.strength) << std::hex << c.w;
    EXPECT_EQ(calls[0].second, c.ms) << std::hex << c.w;
    EXPECT_EQ(pack.condition, c.w);
    EXPECT_EQ(ask(pack, 9).bytes, bytes_of({0, 0, 1, 0, int(c.w & 0xFF), int((c.w >> 8) & 0xFF),
                                            int((c.w >> 16) & 0xFF), int(c.w >> 24)}));
  }
  const uint64_t set = pack.conditions_set;
  calls.clear();
  EXPECT_EQ(ask(pack, 14, {kFunctionVibration}).code, kReplyAck);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(pack.conditions_set, set);
  for (int c : {3, 4}) EXPECT_EQ(ask(pack, static_cast<uint8_t>(c)).code, kReplyAck);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::make_pair(0.0f, 0u));
  for (int c : {0, 5, 8, 13, 15}) EXPECT_EQ(ask(pack, static_cast<uint8_t>(c)).code, kReplyUnknownCommand);
  VibrationPack quiet;  // no callback
  EXPECT_EQ(ask(quiet, 14, {0, word(7, 7, 0, 0, false, false, false)}).code, kReplyAck);
}

uint16_t fat_entry(const MemoryCard& c, unsigned n) {
  const uint8_t* fat = c.image.data() + 254 * 512;
  return static_cast<uint16_t>(fat[2 * n] | fat[2 * n + 1] << 8);
}

TEST(MapleDevices, CardFormatAndMediaInfo) {
  MemoryCard card;
  EXPECT_FALSE(card.formatted());
  Answer info = ask(card, 10, {kFunctionStorage});
  EXPECT_EQ(info.code, kReplyData);
  EXPECT_EQ(info.bytes, bytes_of({0, 0, 0, 2, 0xFF, 0, 0, 0, 0xFF, 0, 0xFE, 0, 0x01, 0, 0xFD, 0, 0x0D, 0, 0, 0, 0xC8, 0,
                                  0x1F, 0, 0, 0, 0, 0}));
  card.format();
  EXPECT_TRUE(card.formatted());
  info = ask(card, 10, {kFunctionStorage});
  EXPECT_EQ(info.bytes, bytes_of({0, 0, 0, 2, 0xFF, 0, 0, 0, 0xFF, 0, 0xFE, 0, 0x01, 0, 0xFD, 0, 0x0D, 0, 5, 0, 0xC8, 0,
                                  0x1F, 0, 0, 0, 0x80, 0}));
  EXPECT_EQ(card.media_info_reads, 2u);
  const uint8_t* root = card.image.data() + 255 * 512;
  EXPECT_EQ(std::vector<uint8_t>(root + 0x10, root + 0x15), bytes_of({1, 0xFF, 0xFF, 0xFF, 0x64}));
  EXPECT_EQ(std::vector<uint8_t>(root + 0x30, root + 0x38), bytes_of({0x19, 0x98, 0x11, 0x27, 0, 0, 0x59, 0x04}));
  for (unsigned n = 0; n < 256; ++n) {
    const uint16_t want = n <= 240 ? 0xFFFC : (n == 241 || n >= 254) ? 0xFFFA : static_cast<uint16_t>(n - 1);
    ASSERT_EQ(fat_entry(card, n), want) << n;
  }
  size_t nonzero = 0;
  for (size_t i = 0; i < 254 * 512; ++i) nonzero += card.image[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  // The game rewrites the root block: its words are reported as written.
  card.image[255 * 512 + 0x4E] = 9;
  ask(card, 10, {kFunctionStorage});
  info = ask(card, 10, {kFunctionStorage});
  EXPECT_EQ(info.bytes[4 + 0x0E], 9);
  card.image[255 * 512 + 0x40] = 254;  // the word at 0x40 is no longer 255: defaults
  EXPECT_EQ(ask(card, 10, {kFunctionStorage}).bytes[4 + 0x0E], 0);
  EXPECT_EQ(ask(card, 10).code, kReplyRefused);
  EXPECT_EQ(ask(card, 10, {kFunctionCard}).code, kReplyNoFunction);
}

TEST(MapleDevices, CardBlockCommands) {
  test::TempDir dir("card");
  MemoryCard card;
  card.format();
  ASSERT_TRUE(card.save_as(dir.file("a.bin")));

  Answer read = ask(card, 11, {kFunctionStorage, 0xFF000300u});  // phase byte 3: still the whole block
  EXPECT_EQ(read.code, kReplyData);
  ASSERT_EQ(read.bytes.size(), 520u);
  EXPECT_EQ(std::vector<uint8_t>(read.bytes.begin(), read.bytes.begin() + 8), bytes_of({0, 0, 0, 2, 0, 3, 0, 0xFF}));
  EXPECT_EQ(std::count(read.bytes.begin() + 8, read.bytes.begin() + 24, 0x55), 16);
  EXPECT_EQ(ask(card, 11, {kFunctionStorage, 0x00010000u}).code, kReplyRefused);  // block 256 and up
  EXPECT_EQ(ask(card, 11, {kFunctionStorage}).code, kReplyRefused);
  EXPECT_EQ(ask(card, 11, {kFunctionCard, 0}).code, kReplyNoFunction);
  EXPECT_EQ(card.block_reads, 1u);

  // Block 255, phase 3, 32 words ends exactly at the end of the image.
  std::vector<uint32_t> write = {kFunctionStorage, 0xFF000300u};
  for (uint32_t i = 0; i < 32; ++i) write.push_back(0x03020100u + 0x04040404u * i);
  EXPECT_EQ(ask(card, 12, write).code, kReplyAck);
  EXPECT_EQ(card.image[131072 - 128], 0);
  EXPECT_EQ(card.image[131071], 127);
  write[1] = 0xFF000400u;  // phase 4: past the end
  EXPECT_EQ(ask(card, 12, write).code, kReplyRefused);
  EXPECT_EQ(ask(card, 12, {kFunctionStorage, 0xFF000400u}).code, kReplyAck);  // no data at 131,072
  EXPECT_EQ(ask(card, 12, {kFunctionStorage, 0x00010000u, 1}).code, kReplyRefused);  // block 256
  EXPECT_EQ(card.block_writes, 2u);
  std::vector<char> file(131072);
  std::ifstream(dir.file("a.bin"), std::ios::binary).read(file.data(), 131072);
  EXPECT_TRUE(std::equal(card.image.begin(), card.image.end(), reinterpret_cast<uint8_t*>(file.data())));

  const std::vector<uint8_t> before = card.image;
  EXPECT_EQ(ask(card, 12, {kFunctionScreen, 0, 0xFFFFFFFFu}).code, kReplyAck);
  EXPECT_EQ(card.screen_writes, 1u);
  EXPECT_EQ(card.image, before);
  EXPECT_EQ(ask(card, 12, {kFunctionStorage}).code, kReplyRefused);
  EXPECT_EQ(ask(card, 12, {kFunctionCard, 0}).code, kReplyNoFunction);
  for (int c : {13, 14}) EXPECT_EQ(ask(card, static_cast<uint8_t>(c)).code, kReplyAck);
  for (int c : {0, 3, 4, 9, 15}) EXPECT_EQ(ask(card, static_cast<uint8_t>(c)).code, kReplyUnknownCommand);

  // No path: the write lands in the image and is refused.
  MemoryCard loose;
  EXPECT_EQ(ask(loose, 12, {kFunctionStorage, 0x01000000u, 0xAABBCCDDu}).code, kReplyRefused);
  EXPECT_EQ(loose.image[512], 0xDD);
}

void write_bytes(const std::string& path, size_t size, uint8_t fill) {
  std::ofstream out(path, std::ios::binary);
  std::string bytes(size, static_cast<char>(fill));
  out.write(bytes.data(), static_cast<std::streamsize>(size));
}

TEST(MapleDevices, CardLoad) {
  test::TempDir dir("card");
  write_bytes(dir.file("short.bin"), 131071, 1);
  write_bytes(dir.file("long.bin"), 131073, 1);
  write_bytes(dir.file("good.bin"), 131072, 7);
  write_bytes(dir.file("plain"), 4, 0);
  fs::create_directory(dir / "folder.bin");
  fs::create_symlink("loop.bin", dir / "loop.bin");  // its status cannot be read: not "no file"
  ASSERT_EQ(::mkfifo(dir.file("pipe.bin").c_str(), 0600), 0);  // opening it would wait for a writer
  struct {
    std::string path;
    int result;
    std::string reason;  // of result 3
  } cases[] = {{dir.file("short.bin"), 2, ""},
               {dir.file("long.bin"), 2, ""},
               {dir.file("folder.bin"), 3, "a folder, not a file"},
               {dir.file("missing.bin"), 1, ""},
               {dir.file("plain/under.bin"), 1, ""},
               {dir.file("good.bin"), 0, ""},
               {dir.file("loop.bin"), 3, "Too many levels of symbolic links"},
               {dir.file("pipe.bin"), 3, "not a regular file"},
               {"/dev/zero", 3, "not a regular file"}};
  for (auto& c : cases) {
    MemoryCard card;
    card.image[5] = 42;
    card.path = "old";
    std::string reason;
    EXPECT_EQ(card.load(c.path, &reason), c.result) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
    EXPECT_EQ(card.path, c.result == 0 ? c.path : "");
    EXPECT_EQ(card.image[5], c.result == 0 ? 7 : 42);
  }
  // A path under a regular file cannot be created.
  MemoryCard card;
  card.format();
  EXPECT_FALSE(card.save_as(dir.file("plain/under.bin")));
}

// A card the player made read-only (no write bit: read-only even for root) takes
// no save: every block write answers -5 and the file stays as it was.
TEST(MapleDevices, ReadOnlyCardRefusesWrites) {
  test::TempDir dir("card");
  const std::string path = dir.file("card.bin");
  MemoryCard original;
  original.format();
  ASSERT_TRUE(original.save_as(path));
  const std::string before = test::slurp(path);
  ::chmod(path.c_str(), 0444);
  MemoryCard card;
  ASSERT_EQ(card.load(path), 0);
  std::vector<uint32_t> w = {kFunctionStorage, 0x05000000u, 0x11111111u};
  Payload reply;
  EXPECT_EQ(card.handle(12, w.data(), w.size(), reply), kReplyRefused);
  EXPECT_EQ(card.handle(12, w.data(), w.size(), reply), kReplyRefused);
  EXPECT_EQ(test::slurp(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST(MapleDevices, CardSaveKeepsModeAndLinks) {
  test::TempDir dir("card");
  MemoryCard card;
  card.format();
  const std::string target = dir.file("real.bin");
  write_bytes(target, 131072, 0);
  ::chmod(target.c_str(), 0640);
  fs::create_symlink("real.bin", dir / "link.bin");
  ASSERT_TRUE(card.save_as(dir.file("link.bin")));
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(test::slurp(target), std::string(card.image.begin(), card.image.end()));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += 1, (void)e;
  EXPECT_EQ(entries, 2u);  // no temporary left behind
}

// A save on a full disk (RLIMIT_FSIZE in a child): the old file stays whole
// and still loads, with SIGXFSZ ignored (-5 and one line) or fatal.
TEST(MapleDevices, CardSaveOnFullDisk) {
  test::TempDir dir("card");
  const std::string path = dir.file("card.bin");
  MemoryCard original;
  original.format();
  original.image[100] = 0x5A;
  ASSERT_TRUE(original.save_as(path));
  const std::string before = test::slurp(path);

  for (rlim_t limit : {rlim_t{0}, rlim_t{65536}, rlim_t{131071}}) {
    for (bool ignore : {true, false}) {
      SCOPED_TRACE(std::to_string(limit) + (ignore ? " ignored" : " fatal"));
      // Standard error goes to a pipe: the size limit covers every file.
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        MemoryCard card;
        if (card.load(path) != 0) _exit(91);
        std::signal(SIGXFSZ, ignore ? SIG_IGN : SIG_DFL);
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::vector<uint32_t> w = {kFunctionStorage, 0x05000000u, 0x11111111u};
        Payload p1, p2;
        const int first = card.handle(12, w.data(), w.size(), p1);
        const int second = card.handle(12, w.data(), w.size(), p2);
        std::fflush(stderr);
        _exit(first == kReplyRefused && second == kReplyRefused ? 0 : 92);
      }
      ::close(fds[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      std::string err;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<size_t>(n));
      ::close(fds[0]);
      if (ignore) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(err.rfind("memory card " + path + ": cannot save: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // once until a save succeeds
      } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      }
      EXPECT_EQ(test::slurp(path), before);
      MemoryCard again;
      EXPECT_EQ(again.load(path), 0);
      // A killed save may leave its temporary, never a second ".bin".
      for (auto& e : fs::directory_iterator(dir.path())) {
        if (e.path() != path) {
          EXPECT_NE(e.path().extension(), ".bin") << e.path();
        }
      }
    }
  }
}

}  // namespace
}  // namespace velt::maple
