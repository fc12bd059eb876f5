/*
 * Turns a CHD's track metadata and hunks into a disc of tracks and sectors. Opening gathers the
 * metadata texts, has chd_layout_tracks assign disc addresses and frame offsets, then copies the
 * result into the shared track table and completes it with finish_tracks. A sector read goes from
 * lba to track, to frame, to hunk, reusing the last decompressed hunk when it can.
 */
#include "runtime/gdrom/chd_disc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "runtime/gdrom/chd.h"
#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

namespace {

// One track metadata entry.
struct Meta {
  uint32_t track = 0;
  std::string type;
  std::string pgtype;
  uint32_t frames = 0;
  uint32_t pad = 0;
  uint32_t pregap = 0;
  uint32_t postgap = 0;
};

bool parse_u32(const std::string& text, uint32_t& out) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; the range check below
  // then refuses 4294967296.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_meta(const std::string& raw, Meta& m, std::string& error) {
  const std::string text = raw.substr(0, raw.find('\0'));
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    const std::string word = text.substr(i, j - i);
    i = j;
    const std::size_t colon = word.find(':');
    // Words without a colon and unlisted keys are ignored; a repeated key keeps its last value.
    if (colon == std::string::npos) continue;
    const std::string key = word.substr(0, colon), value = word.substr(colon + 1);
    uint32_t* number = nullptr;
    if (key == "TRACK") number = &m.track;
    else if (key == "FRAMES") number = &m.frames;
    else if (key == "PAD") number = &m.pad;
    else if (key == "PREGAP") number = &m.pregap;
    else if (key == "POSTGAP") number = &m.postgap;
    else if (key == "TYPE") m.type = value;
    else if (key == "PGTYPE") m.pgtype = value;
    if (number && !parse_u32(value, *number)) {
      error = "CHD track metadata has a bad " + key + " value: " + value;
      return false;
    }
  }
  return true;
}

// Sector form of a track type as the CHD tools name them. A "MODE2" track
// (and MODE2_FORM_MIX) keeps 2336 bytes of each sector: subheader and data.
void sector_form(const std::string& type, bool& data, uint32_t& sector_size) {
  // The order of the tests matters: MODE2_RAW matches RAW and gets 2352 bytes, plain MODE2 gets
  // 2336, and MODE1 falls through to 2048.
  data = true;
  if (type == "AUDIO") {
    data = false;
    sector_size = 2352;
  } else if (type.find("RAW") != std::string::npos || type.find("2352") != std::string::npos) {
    sector_size = 2352;
  } else if (type.find("2336") != std::string::npos || type == "MODE2" || type == "MODE2_FORM_MIX") {
    sector_size = 2336;
  } else {
    sector_size = 2048;
  }
}

// A CD image stored in a CHD: sectors come from the CHD's 2448-byte frames,
// one decompressed hunk kept at a time.
class ChdDisc final : public Disc {
 public:
  bool open(std::string& error) {
    std::string why;
    if (!chd.open(image_path, why)) {
      error = "chd_open: " + why;
      return false;
    }
    hunk_bytes = chd.header().hunk_bytes;
    frames_per_hunk = hunk_bytes / kChdCdFrameBytes;
    // Refusing smaller hunks keeps frames_per_hunk at 1 or more, since read_raw divides by it.
    if (hunk_bytes < kChdCdFrameBytes) {
      error = "CHD hunk smaller than one CD frame";
      return false;
    }
    hunk.assign(hunk_bytes, 0);
    return parse_tracks(error);
  }

  bool parse_tracks(std::string& error) {
    std::vector<std::string> texts;
    for (uint32_t tag : {chd_tag("CHTR"), chd_tag("CHT2"), chd_tag("CHGT"), chd_tag("CHGD")}) {
      for (uint32_t index = 0;; ++index) {
        uint8_t buf[512] = {};
        uint32_t length = 0;
        if (!chd.metadata(tag, index, buf, 511, &length, nullptr)) break;
        // The returned length is that of the whole entry, so it is capped at the bytes requested.
        texts.emplace_back(reinterpret_cast<const char*>(buf), std::min<uint32_t>(length, 511));
      }
    }
    if (!chd_layout_tracks(texts, chd_tracks, error)) return false;
    for (const ChdTrack& t : chd_tracks) tracks.push_back(Track{t.number, t.start, t.count, t.sector_size, t.data});
    finish_tracks();
    return true;
  }

  bool read_raw(uint32_t lba, uint8_t* out) override {
    const ChdTrack* t = nullptr;
    for (const ChdTrack& c : chd_tracks) {
      if (lba - c.start < c.count && lba >= c.start) {
        t = &c;
        break;
      }
    }
    if (!t) return false;
    // With 8 frames to a hunk, the sector 15 past the start of a track at frame_offset 304 is
    // frame 319: hunk 39, frame 7 within it, byte 17136.
    const uint64_t f = uint64_t(lba - t->start) + t->frame_offset;
    const uint64_t h = f / frames_per_hunk;
    if (h >= chd.header().hunk_count) return false;
    if (h != cached_hunk) {
      std::string why;
      if (!chd.read_hunk(static_cast<uint32_t>(h), hunk.data(), why)) {
        // A failed read leaves the buffer undefined, so it must no longer count as the cached
        // hunk.
        cached_hunk = kNoHunk;
        return false;
      }
      cached_hunk = static_cast<uint32_t>(h);
    }
    std::memcpy(out, hunk.data() + (f % frames_per_hunk) * kChdCdFrameBytes, t->sector_size);
    // CHD stores CD audio samples high byte first; swapping each pair gives the little-endian
    // order of raw CD images.
    if (!t->data) {
      for (uint32_t i = 0; i + 1 < t->sector_size; i += 2) std::swap(out[i], out[i + 1]);
    }
    return true;
  }

  // Cannot equal a real hunk number, because h must be below the 32-bit hunk_count.
  static constexpr uint32_t kNoHunk = 0xFFFFFFFF;

  ChdFile chd;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  uint32_t cached_hunk = kNoHunk;
  std::vector<uint8_t> hunk;
  std::vector<ChdTrack> chd_tracks;
};

}  // namespace

bool chd_layout_tracks(const std::vector<std::string>& texts, std::vector<ChdTrack>& tracks, std::string& error) {
  std::vector<Meta> entries;
  for (const std::string& text : texts) {
    Meta m;
    if (!parse_meta(text, m, error)) return false;
    if (m.track != 0) entries.push_back(m);
  }
  if (entries.empty()) {
    error = "CHD has no CD track metadata";
    return false;
  }
  // Positions accumulate from track to track, so entries must be visited in track order.
  std::sort(entries.begin(), entries.end(), [](const Meta& a, const Meta& b) { return a.track < b.track; });

  tracks.clear();
  uint32_t lba = 0, frame = 0;
  for (const Meta& m : entries) {
    // A pregap whose type begins with "V" is stored in the track's frames
    // ahead of its first sector; the track itself starts after it, where a
    // cue sheet's INDEX 01 puts it.
    const bool stored = !m.pgtype.empty() && m.pgtype[0] == 'V';
    // A pregap that is not stored takes up disc addresses but no CHD frames, so frame stays put.
    if (!stored) lba += m.pregap;
    ChdTrack t;
    t.number = m.track;
    // FRAMES includes the pad, which is not readable as part of the track; the test prevents
    // unsigned wraparound.
    t.count = m.frames > m.pad ? m.frames - m.pad : 0;
    t.start = lba;
    t.frame_offset = frame;
    if (stored) {
      t.count = t.count > m.pregap ? t.count - m.pregap : 0;
      t.start = lba + m.pregap;
      t.frame_offset = frame + m.pregap;
    }
    sector_form(m.type, t.data, t.sector_size);
    tracks.push_back(t);
    // Each track's frames are padded to a multiple of 4 in the CHD, but not on the disc. After a
    // first track of 301 frames, frame is 304 and lba 301, so a second track with a stored pregap
    // of 150 starts at lba 451, frame 454.
    frame += (m.frames + 3) & ~3u;
    lba += m.frames + m.postgap;
  }
  return true;
}

std::unique_ptr<Disc> open_chd(const std::string& path, std::string& err) {
  auto disc = std::make_unique<ChdDisc>();
  // Must be set before open, which reads the path from it.
  disc->image_path = path;
  if (!disc->open(err)) return nullptr;
  return disc;
}

}  // namespace velt::gdrom
