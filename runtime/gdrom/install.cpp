/*
 * Copies a disc into a folder in an order that lets the manifest vouch for the rest. The ISO9660
 * listing is read first and gives the extents of the files; then come the raw audio tracks, the
 * non-zero data sectors outside those extents, and the files themselves. Each step appends its
 * lines to a manifest held in memory, which is written under a temporary name and renamed once all
 * else has succeeded. A failure on the way leaves partial data behind but no manifest.txt.
 */
#include "runtime/gdrom/install.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/gdrom/iso9660.h"
#include "runtime/gdrom/mod_disc.h"
#include "runtime/gdrom/sparse_disc.h"

namespace velt::gdrom {

namespace {

namespace fs = std::filesystem;

// The sectors of one extracted file.
struct Extent {
  std::uint32_t lba;
  std::uint64_t count;
};

// True when a sector lies in the extent with the highest lba not above it.
bool in_extent(const std::vector<Extent>& extents, std::uint32_t lba) {
  // The extents must be sorted by lba. With extents 100 (10 sectors) and 200 (5 sectors), sector
  // 105 finds 200, steps back to 100 and gets 5 < 10, a hit; sector 150 gets 50 < 10, a miss.
  auto it = std::upper_bound(extents.begin(), extents.end(), lba,
                             [](std::uint32_t v, const Extent& e) { return v < e.lba; });
  if (it == extents.begin()) return false;
  --it;
  return lba - it->lba < it->count;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

bool write_all(std::FILE* f, const void* data, std::size_t size) {
  // A size of 0 succeeds without a call, so data may be null, as it can be for an empty vector.
  return size == 0 || std::fwrite(data, 1, size, f) == size;
}

// Closes a stream we wrote; false when the data did not reach the file.
bool close_written(FileHandle& f) {
  // Taking the stream out of the handle leaves this function to close it, once. The handle must
  // not be empty. Buffered data may fail to reach the disk only at fclose, so that result counts
  // as well, and fclose runs even after an earlier error.
  std::FILE* raw = f.release();
  const bool ok = std::ferror(raw) == 0;
  return std::fclose(raw) == 0 && ok;
}

// The installed folder a disc is read from, when it is one (also below a
// mod overlay); empty otherwise.
fs::path source_folder(Disc& disc) {
  // Mod overlays can be stacked, so they are peeled off one by one until another kind of disc is
  // reached.
  Disc* d = &disc;
  while (auto* mod = dynamic_cast<ModDisc*>(d)) d = mod->inner.get();
  if (auto* sparse = dynamic_cast<SparseDisc*>(d)) return sparse->dir;
  return {};
}

std::string sector_error(std::uint64_t lba) { return "cannot read sector " + std::to_string(lba) + " of the disc"; }

}  // namespace

namespace {

// Counts what an installation has read and tells `progress` every 64 sectors.
class ReadCounter {
 public:
  ReadCounter(const Disc& disc, const InstallProgress& progress) : progress_(progress) {
    // The total assumes that every sector of every track is read once. It is an estimate: files
    // that share sectors are read more than once, and so add() caps the count.
    for (const Track& t : disc.tracks)
      all_ += static_cast<std::uint64_t>(t.count) * (t.data ? kUserBytes : kRawSectorBytes);
  }
  void add(std::uint64_t bytes) {
    if (!progress_) return;
    done_ = std::min(all_, done_ + bytes);
    if (++sectors_ % 64 == 0) progress_(done_, all_);
  }
  void finish() {
    // Fewer than 64 sectors may have followed the last report, so the full amount is reported
    // explicitly.
    if (progress_) progress_(all_, all_);
  }

 private:
  // A reference: the callback must outlive the counter.
  const InstallProgress& progress_;
  std::uint64_t all_ = 0, done_ = 0, sectors_ = 0;
};

}  // namespace

bool install_disc(Disc& disc, const fs::path& dir, std::string& error, std::string* summary,
                  const InstallProgress& progress) {
  ReadCounter counter(disc, progress);
  std::vector<IsoEntry> entries;
  // Done before anything in the folder is touched, so a disc without a file system leaves an
  // earlier installation as it was.
  if (!list_iso9660(disc, entries)) {
    error = "the disc has no readable ISO9660 filesystem";
    return false;
  }

  std::error_code ec;
  // Writing a folder over itself would truncate the files it is read from.
  const fs::path from = source_folder(disc);
  // Compares the folders themselves, not their spelling. A target that does not exist yet gives an
  // error and false, and the installation goes on.
  if (!from.empty() && fs::equivalent(from, dir, ec)) {
    error = "refusing to install into " + dir.string() + ", the folder the disc is read from";
    return false;
  }

  const fs::path files_dir = dir / "files";
  fs::create_directories(files_dir, ec);
  if (ec || !fs::is_directory(files_dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    error = "cannot create " + files_dir.string() + ": " + ec.message();
    return false;
  }
  // A manifest of an earlier installation would describe the files this one
  // overwrites; it goes first, so a folder is complete only once the new
  // manifest is in place.
  const fs::path manifest_path = dir / "manifest.txt";
  // A manifest that does not exist is not an error here.
  fs::remove(manifest_path, ec);
  if (ec) {
    error = "cannot remove the old " + manifest_path.string() + ": " + ec.message();
    return false;
  }

  std::vector<Extent> extents;
  for (const IsoEntry& e : entries) {
    // Rounds up to whole sectors: 2048 bytes take 1, 2049 take 2. Empty files own no sectors and
    // are left out.
    if (!e.is_dir && e.size > 0) extents.push_back({e.lba, (static_cast<std::uint64_t>(e.size) + 2047) / 2048});
  }
  // in_extent searches by halves and needs this order.
  std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.lba < b.lba; });

  std::string manifest = "sparse-disc 1\ntype " + std::to_string(disc.disc_type) + "\n";
  std::uint64_t audio_bytes = 0, meta_bytes = 0, file_bytes = 0;

  // Audio tracks, as raw sectors.
  {
    FileHandle audio(std::fopen((dir / "audio.bin").c_str(), "wb"));
    if (!audio) {
      error = "cannot write audio.bin";
      return false;
    }
    std::uint8_t raw[kRawSectorBytes];
    for (std::size_t pos = 0; pos < disc.tracks.size(); ++pos) {
      const Track t = disc.tracks[pos];
      manifest += "track " + std::to_string(t.number) + " " + std::to_string(t.start) + " " +
                  std::to_string(t.count) + " " + std::to_string(t.sector_size) + " " +
                  (t.data ? "data" : "audio") + "\n";
      if (t.data) continue;
      // Names the track by its position in the list, not by its number, and gives the byte in
      // audio.bin where it starts.
      manifest += "audiooffset " + std::to_string(pos) + " " + std::to_string(audio_bytes) + "\n";
      // Counted in 64 bits, since start + count can pass the 32-bit range and a 32-bit counter
      // would wrap before reaching it.
      for (std::uint64_t lba = t.start; lba < static_cast<std::uint64_t>(t.start) + t.count; ++lba) {
        // read_raw may fill only part of the buffer when sectors are shorter; the rest must be
        // zeros, not bytes of the previous sector.
        std::memset(raw, 0, sizeof raw);
        if (lba > 0xFFFFFFFFu || !disc.read_raw(static_cast<std::uint32_t>(lba), raw)) {
          error = sector_error(lba);
          return false;
        }
        counter.add(sizeof raw);
        if (!write_all(audio.get(), raw, sizeof raw)) {
          error = "cannot write audio.bin";
          return false;
        }
        audio_bytes += sizeof raw;
      }
    }
    if (!close_written(audio)) {
      error = "cannot write audio.bin";
      return false;
    }
  }

  // Data sectors outside every file that hold anything but zeros.
  {
    FileHandle meta(std::fopen((dir / "meta.bin").c_str(), "wb"));
    if (!meta) {
      error = "cannot write meta.bin";
      return false;
    }
    // Runs are written in pieces of this size as they grow.
    constexpr std::size_t kFlushBytes = 4u << 20;
    // Holds only the bytes not yet written, while run_first and run_count describe the whole run,
    // including pieces already flushed.
    std::vector<std::uint8_t> run;
    std::uint32_t run_first = 0, run_count = 0;
    bool write_failed = false;
    auto flush = [&] {
      if (!write_all(meta.get(), run.data(), run.size())) write_failed = true;
      run.clear();
    };
    auto close_run = [&] {
      if (run_count == 0) return;
      flush();
      // Uses meta_bytes before it grows, so the line gives the start of the run in meta.bin. A
      // first run of sectors 100 to 102 gives "meta 100 3 0", and the next run starts at 3 * 2048
      // = 6144.
      manifest += "meta " + std::to_string(run_first) + " " + std::to_string(run_count) + " " +
                  std::to_string(meta_bytes) + "\n";
      meta_bytes += static_cast<std::uint64_t>(run_count) * kUserBytes;
      run_count = 0;
    };
    std::uint8_t user[kUserBytes];
    for (const Track& t : disc.tracks) {
      if (!t.data) continue;
      for (std::uint64_t lba = t.start; lba < static_cast<std::uint64_t>(t.start) + t.count; ++lba) {
        const std::uint32_t at = static_cast<std::uint32_t>(lba);
        bool keep = false;
        // Sectors of files are skipped here, as the last copying pass stores them under files/.
        if (lba <= 0xFFFFFFFFu && !in_extent(extents, at)) {
          std::memset(user, 0, sizeof user);
          if (!disc.read_user(at, user)) {
            error = sector_error(lba);
            return false;
          }
          counter.add(sizeof user);
          keep = !all_zero(user, sizeof user);
        }
        // A meta line covers consecutive sectors only, so each gap ends the run.
        if (!keep) {
          close_run();
          continue;
        }
        if (run_count == 0) run_first = at;
        ++run_count;
        run.insert(run.end(), user, user + sizeof user);
        if (run.size() >= kFlushBytes) flush();
      }
      // A run does not continue into the next track.
      close_run();
      if (write_failed) break;
    }
    if (write_failed || !close_written(meta)) {
      error = "cannot write meta.bin";
      return false;
    }
  }

  // The file system's files, whole.
  {
    std::uint8_t user[kUserBytes];
    for (const IsoEntry& e : entries) {
      // Directories get no manifest line, and only those that hold a non-empty file are created.
      if (e.is_dir || e.size == 0) continue;
      // The manifest is line-based: a control character (a line feed above
      // all) in a name would split or forge its lines.
      if (has_control_character(e.path)) {
        error = "refusing a file name with a control character: " + printable_path(e.path);
        return false;
      }
      if (!is_safe_relative_path(e.path)) {
        error = "refusing an unsafe path: " + e.path;
        return false;
      }
      const fs::path target = files_dir / e.path;
      // The error code is not checked: if the folder is missing, opening the file below fails and
      // reports it.
      fs::create_directories(target.parent_path(), ec);
      FileHandle out(std::fopen(target.c_str(), "wb"));
      if (!out) {
        error = "cannot write " + target.string();
        return false;
      }
      std::uint64_t lba = e.lba;
      for (std::uint64_t left = e.size; left > 0; ++lba) {
        std::memset(user, 0, sizeof user);
        if (lba > 0xFFFFFFFFu || !disc.read_user(static_cast<std::uint32_t>(lba), user)) {
          error = sector_error(lba);
          return false;
        }
        counter.add(sizeof user);
        // The last sector is cut to the file's length: 5000 bytes are written as 2048, 2048 and
        // 904.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kUserBytes));
        // The failed write marks the stream, so close_written below reports it.
        if (!write_all(out.get(), user, n)) break;
        left -= n;
      }
      if (!close_written(out)) {
        error = "cannot write " + target.string();
        return false;
      }
      manifest += "file " + std::to_string(e.lba) + " " + std::to_string(e.size) + " " + e.path + "\n";
      file_bytes += e.size;
    }
  }

  // The manifest last, whole or not at all.
  {
    const fs::path partial = dir / "manifest.txt.partial";
    FileHandle out(std::fopen(partial.c_str(), "wb"));
    bool ok = out && write_all(out.get(), manifest.data(), manifest.size());
    // close_written stands first so that the stream is closed even when the write failed.
    if (out) ok = close_written(out) && ok;
    if (ok) {
      // Both names are in the same folder, so the rename puts the finished file in place without
      // copying it.
      fs::rename(partial, manifest_path, ec);
      ok = !ec;
    }
    if (!ok) {
      fs::remove(partial, ec);
      error = "cannot write manifest.txt";
      return false;
    }
  }

  counter.finish();
  if (summary) {
    std::uintmax_t meta_size = fs::file_size(dir / "meta.bin", ec);
    // The installation is already complete, so an unknown size only shows as 0 in the summary.
    if (ec) meta_size = 0;
    *summary = "installed " + std::to_string(entries.size()) + " entries, " + std::to_string(file_bytes) +
               " bytes of files, " + std::to_string(meta_size) + " bytes of metadata, " +
               std::to_string(audio_bytes) + " bytes of audio";
  }
  return true;
}

}  // namespace velt::gdrom
