// Sequential read throughput of a CHD disc (each codec chdman writes) beside
// the same disc as a CUE sheet with a BIN file. The disc: a Mode-1 data track
// of 6000 sectors and an audio track of 2000, made once per run with chdman.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "runtime/gdrom/cd_ecc.h"
#include "runtime/gdrom/disc.h"

namespace {

namespace fs = std::filesystem;
using velt::gdrom::Disc;

// These counts fix the size of the BIN file, the start of track 2 in the CUE sheet and the byte
// total of the throughput, so all three follow a change here.
constexpr uint32_t kDataSectors = 6000;
constexpr uint32_t kAudioSectors = 2000;

// Runs a program found on PATH and waits for it. Returns its exit status, 127 when it could not be
// started, or -1 when fork or waitpid fails or a signal ended it.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) && std::freopen("/dev/null", "w", stderr)) execvp(args[0], args.data());
    // _exit skips static destructors. A plain exit in the child would run the destructor of the
    // static Fixture and delete the parent's folder.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns a temporary folder with the disc image and the CHDs made from it. The process id in the
// folder name keeps simultaneous runs apart.
class Fixture {
 public:
  Fixture() : dir_(fs::temp_directory_path() / ("velt-chd-bench-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    std::ofstream bin(dir_ / "disc.bin", std::ios::binary);
    // The fixed seed gives the same disc contents on each run, so compression results can be
    // compared.
    std::mt19937 rng(1);
    uint8_t user[2048], raw[2352];
    for (uint32_t lba = 0; lba < kDataSectors; ++lba) {
      // Game data compresses some: runs of small values with noise.
      for (int i = 0; i < 2048; ++i) user[i] = uint8_t((i / 16 + lba) % 32 + (rng() % 4 == 0 ? rng() % 64 : 0));
      velt::gdrom::cd_build_mode1_sector(lba, user, raw);
      bin.write(reinterpret_cast<char*>(raw), sizeof raw);
    }
    // One audio sector holds 588 stereo samples of 4 bytes, which is 2352 bytes.
    for (uint32_t s = 0; s < kAudioSectors * 588; ++s) {
      int16_t l = int16_t(9000 * std::sin(s * 0.031) + int(rng() % 200)), r = int16_t(7000 * std::sin(s * 0.017));
      bin.write(reinterpret_cast<char*>(&l), 2);
      bin.write(reinterpret_cast<char*>(&r), 2);
    }
    // Closing flushes the last sectors to disk before chdman or the disc reader opens the file.
    bin.close();
    std::ofstream cue(dir_ / "disc.cue");
    // The index is minutes, seconds and frames at 75 frames a second. For 6000 sectors it is 6000
    // / 4500 = 1, 80 % 60 = 20 and 6000 % 75 = 0, written as 1:20:0.
    cue << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
        << "  TRACK 02 AUDIO\n    INDEX 01 " << (kDataSectors / 4500) << ":" << (kDataSectors / 75 % 60) << ":"
        << (kDataSectors % 75) << "\n";
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(dir_, ec);
  }

  fs::path cue() const { return dir_ / "disc.cue"; }

  // The CHD written with `codecs` ("" for chdman's defaults); empty when chdman fails.
  fs::path chd(const std::string& codecs) {
    auto it = made_.find(codecs);
    if (it != made_.end()) return it->second;
    fs::path out = dir_ / ("disc-" + (codecs.empty() ? std::string("default") : codecs) + ".chd");
    std::vector<std::string> argv = {"chdman", "createcd", "-f", "-i", cue().string(), "-o", out.string()};
    if (!codecs.empty()) argv.insert(argv.end(), {"-c", codecs});
    // A failure is remembered as an empty path, so later calls with the same codecs do not start
    // chdman again.
    if (run(argv) != 0) out.clear();
    made_[codecs] = out;
    return out;
  }

 private:
  fs::path dir_;
  std::map<std::string, fs::path> made_;
};

// Built on first use, so the disc is written only once a benchmark asks for it, and removed at
// normal exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reads every sector of the disc in order: user data of the data track, the
// raw sectors of the audio track.
void read_all(benchmark::State& state, const fs::path& path) {
  std::string err;
  std::unique_ptr<Disc> disc = path.empty() ? nullptr : velt::gdrom::open_disc(path, err);
  if (!disc) {
    state.SkipWithError(path.empty() ? "chdman could not make the CHD (is mame-tools installed?)" : err.c_str());
    return;
  }
  uint8_t buf[2352];
  for (auto _ : state) {
    for (const auto& t : disc->tracks) {
      for (uint32_t lba = t.start; lba < t.start + t.count; ++lba) {
        // The buffer has room for a raw sector, the larger of the two kinds.
        bool ok = t.data ? disc->read_user(lba, buf) : disc->read_raw(lba, buf);
        if (!ok) {
          state.SkipWithError("a sector read failed");
          return;
        }
        benchmark::DoNotOptimize(buf);
      }
    }
  }
  // One iteration counts 6000 * 2048 + 2000 * 2352 = 16,992,000 bytes, whichever container is
  // read.
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(kDataSectors) * 2048 + int64_t(kAudioSectors) * 2352));
}

void BM_CueBin(benchmark::State& state) { read_all(state, fixture().cue()); }
BENCHMARK(BM_CueBin)->Unit(benchmark::kMillisecond);

void BM_Chd(benchmark::State& state, const std::string& codecs) { read_all(state, fixture().chd(codecs)); }
BENCHMARK_CAPTURE(BM_Chd, default_cdlz_cdzl_cdfl, std::string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chd, cdlz, std::string("cdlz"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chd, cdzl, std::string("cdzl"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chd, cdfl, std::string("cdfl"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chd, zlib, std::string("zlib"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chd, none, std::string("none"))->Unit(benchmark::kMillisecond);

}  // namespace
