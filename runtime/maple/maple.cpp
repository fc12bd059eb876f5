/*
 * Emulates the Maple bus and the three devices behind it. A transfer begins with a guest write to
 * MDST or with vblank(), and start_dma() then walks the descriptor table in guest memory, hands
 * each frame to the addressed device's handle() and queues the replies. Guest memory sees nothing
 * of them until the scheduler event runs complete(), which stores the replies and then raises the
 * DMA-end interrupt. The devices keep their own state and append plain bytes to a Payload, which
 * the bus packs into words. The memory card also writes its image to a file while it handles a
 * block write.
 */
#include "runtime/maple/maple.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/core/file_save.h"
#include "runtime/core/helpers.h"

namespace velt::maple {

namespace {

// The licence statement of every device-information block: 55 characters,
// then 5 spaces.
constexpr char kLicence[] = "Made and sold under licence from the console maker 2026";
static_assert(sizeof kLicence - 1 == 55);

// Version texts: version, date, part number, description; padded to 80.
constexpr char kControllerVersion[] =
    "Version 1.010,2026/12/17,VELT-MC01,Analogue module: two 8-bit axes and triggers";
constexpr char kVibrationVersion[] =
    "Version 1.000,2026/12/17,VELT-VP01,Vibration motor 4 to 30 Hz in 7 power levels";
constexpr char kCardVersion[] =
    "Version 1.005,2026/12/17,VELT-VM01,System firmware for 256 blocks of flash";
// Payload::str cuts at its width without a word, so a version text longer than 80 characters would
// lose its end in the reply; this stops the build instead.
static_assert(sizeof kControllerVersion - 1 <= 80 && sizeof kVibrationVersion - 1 <= 80 &&
              sizeof kCardVersion - 1 <= 80);

// The constant part of a device's identity. The function_data bytes are sent in the order written
// here, whereas function, standby and maximum go out low byte first.
struct DeviceInfo {
  uint32_t function;
  uint8_t function_data[12];
  const char* name;
  uint16_t standby;
  uint16_t maximum;
  const char* version;
};

constexpr DeviceInfo kControllerInfo = {
    kFunctionController, {0x00, 0x0F, 0x06, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0}, "Dreamcast Controller", 430, 500,
    kControllerVersion};
constexpr DeviceInfo kVibrationInfo = {
    kFunctionVibration, {0x01, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, "Puru Puru Pack", 200, 1600,
    kVibrationVersion};
constexpr DeviceInfo kCardInfo = {
    kFunctionCard, {0x7E, 0x7E, 0x3F, 0x40, 0x00, 0x05, 0x10, 0x00, 0x00, 0x0F, 0x41, 0x00}, "Visual Memory", 124, 130,
    kCardVersion};

// Commands 1 and 2: the 112-byte block, and for 2 the version text.
int device_info(const DeviceInfo& info, uint8_t command, Payload& reply) {
  // The fields add up to 4 + 12 + 1 + 1 + 30 + 60 + 2 + 2 = 112 bytes, or 28 words. The version
  // text brings this to 192 bytes, or 48 words. The total must stay a multiple of 4, because the
  // bus drops an incomplete last word.
  reply.u32(info.function);
  for (uint8_t b : info.function_data) reply.byte(b);
  reply.byte(0xFF);  // region
  reply.byte(0);     // connection direction
  reply.str(info.name, 30);
  reply.str(kLicence, 60);
  reply.u16(info.standby);
  reply.u16(info.maximum);
  if (command == 1) return kReplyDeviceInfo;
  reply.str(info.version, 80);
  while (reply.bytes.size() % 4 != 0) reply.byte(0);
  return kReplyExtendedInfo;
}

uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }

float clamp_unit(float v, float low, float high) {
  // A NaN fails both comparisons below and would come through unclamped, and converting it to an
  // integer in the callers is undefined. It counts as 0: a centred axis or a released trigger.
  if (std::isnan(v)) return 0.0f;
  return v < low ? low : v > high ? high : v;
}

bool vmu_trace() { return env_set("VELT_VMU_TRACE"); }

constexpr size_t kRootBlock = 255;
constexpr size_t kFatBlock = 254;

}  // namespace

// Appends exactly `width` bytes whatever the text, so the fields after it keep their offsets; a
// null text gives spaces only.
void Payload::str(const char* text, uint64_t width) {
  uint64_t i = 0;
  for (; i < width && text && text[i] != '\0'; ++i) byte(static_cast<uint8_t>(text[i]));
  for (; i < width; ++i) byte(0x20);
}

// ---- controller and vibration pack ------------------------------------------

int Controller::handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) {
  switch (command) {
    case 1:
    case 2: return device_info(kControllerInfo, command, reply);
    case 3:
    case 4: return kReplyAck;
    case 9:
      // The count is tested first because words is null for a frame without payload.
      if (count == 0 || words[0] != kFunctionController) return kReplyNoFunction;
      polls += 1;
      reply.u32(kFunctionController);
      // Buttons are active low, so the OR makes bits 0, 8 and 11 to 15 read as released whatever
      // the input state holds: kC and kZ never reach the guest. With only kA down, buttons is
      // 0xFFFB and is sent unchanged.
      reply.u16(static_cast<uint16_t>(buttons | 0xF901u));
      reply.byte(right_trigger);
      reply.byte(left_trigger);
      reply.byte(stick_x);
      reply.byte(stick_y);
      reply.byte(stick2_x);
      reply.byte(stick2_y);
      return kReplyData;
    default: return kReplyUnknownCommand;
  }
}

int VibrationPack::handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) {
  switch (command) {
    case 1:
    case 2: return device_info(kVibrationInfo, command, reply);
    case 3:
    case 4:
      // Calling an empty std::function throws, hence the test before each use of rumble.
      if (rumble) rumble(0.0f, 0);
      return kReplyAck;
    case 9:
      reply.u32(kFunctionVibration);
      reply.u32(condition);
      return kReplyData;
    case 10:
      reply.u32(kFunctionVibration);
      for (uint8_t b : {0x10, 0xE0, 0x07, 0x3B}) reply.byte(b);
      return kReplyData;
    case 11:
      reply.u32(kFunctionVibration);
      reply.u32(0);
      reply.u16(2);
      // Inverse of command 12: the limit travels in steps of 250 ms, less one. The default 5000 ms
      // is sent as 19, and 19 written back gives (19 + 1) * 250 = 5000. Command 12 can set 250 to
      // 64000 ms, so the subtraction does not wrap for the values it stores.
      reply.u16(static_cast<uint16_t>((auto_stop_ms - 250u) / 250u));
      return kReplyData;
    case 12:
      if (count >= 3) auto_stop_ms = (((words[2] >> 16) & 0xFFu) + 1u) * 250u;
      return kReplyAck;
    case 14: {
      if (count < 2) return kReplyAck;
      const uint32_t w = words[1];
      condition = w;
      // Two 3-bit power levels, the byte f that divides the duration below, and the byte r, which
      // is the size of the step.
      const uint32_t p1 = (w >> 8) & 7, p2 = (w >> 12) & 7, f = (w >> 16) & 0xFF, r = w >> 24;
      // Bit 15 makes the step negative and bit 11 positive; bit 15 wins when both are set. With
      // neither, r has no effect.
      const int32_t step = (w & 0x8000u) ? -static_cast<int32_t>(r) : (w & 0x800u) ? static_cast<int32_t>(r) : 0;
      uint32_t duration = auto_stop_ms;
      // The vibration runs for the full auto_stop_ms when f is 0, which also keeps the division
      // below from dividing by zero, or when bit 0 is set without a step. Otherwise it may end
      // sooner: f = 20 without a step gives 1000 / 20 = 50 ms, and r = 2 with a larger level of 7
      // gives 2 * 7 * 1000 / 20 = 700 ms.
      if (f != 0 && (!(w & 1u) || step != 0)) {
        const uint32_t magnitude = static_cast<uint32_t>(step < 0 ? -step : step);
        const uint32_t pulse = (step != 0 ? magnitude * std::max(p1, p2) * 1000u : 1000u) / f;
        duration = std::min(duration, pulse);
      }
      conditions_set += 1;
      if (rumble) {
        // The levels are added and capped at full strength: 3 and 0 give about 0.43, 4 and 5 give
        // 1. A sum of 0 is passed on as (0, 0), the stop request.
        const float strength = std::min(static_cast<float>(p1 + p2) / 7.0f, 1.0f);
        rumble(strength, strength > 0 ? duration : 0);
      }
      return kReplyAck;
    }
    default: return kReplyUnknownCommand;
  }
}

// Opposite inputs cancel out. -1 gives 0, 1 gives 255, and the centre gives 127.5, which rounds to
// 128, the 0x80 a controller's sticks start with.
int axis_byte(float negative, float positive) {
  const float v = clamp_unit(positive - negative, -1.0f, 1.0f);
  return static_cast<int>(std::round(127.5 + 127.5 * static_cast<double>(v)));
}

int trigger_byte(float value) {
  const float v = clamp_unit(value, 0.0f, 1.0f);
  return static_cast<int>(std::round(255.0 * static_cast<double>(v)));
}

// ---- memory card ------------------------------------------------------------

void MemoryCard::format() {
  std::fill(image.begin(), image.end(), 0);
  uint8_t* root = image.data() + kRootBlock * kBlockBytes;
  std::memset(root, 0x55, 16);
  const uint8_t mark[] = {0x01, 0xFF, 0xFF, 0xFF, 0x64};
  std::memcpy(root + 0x10, mark, sizeof mark);
  const uint8_t date[] = {0x19, 0x98, 0x11, 0x27, 0x00, 0x00, 0x59, 0x04};
  std::memcpy(root + 0x30, date, sizeof date);
  // Stored as little-endian 16-bit values from offset 0x40 of the root block, where media_info()
  // reads them back. 255 and 254 are the root and FAT blocks; 253 and 13 describe the directory,
  // which fills blocks 241 to 253 and must agree with the chain built below.
  const uint16_t info[12] = {255, 0, 255, 254, 1, 253, 13, 5, 200, 31, 0, 128};
  for (size_t i = 0; i < 12; ++i) {
    root[0x40 + 2 * i] = static_cast<uint8_t>(info[i]);
    root[0x41 + 2 * i] = static_cast<uint8_t>(info[i] >> 8);
  }
  uint8_t* fat = image.data() + kFatBlock * kBlockBytes;
  for (size_t n = 0; n < 256; ++n) {
    // 0xFFFC marks a free block and 0xFFFA the end of a chain. The directory chain runs downwards,
    // 253 to 252 and so on to 241, where it ends; the FAT and root blocks are chains of one block
    // each.
    uint16_t entry = 0xFFFC;
    if (n == 241 || n == 254 || n == 255)
      entry = 0xFFFA;
    else if (n >= 242 && n <= 253)
      entry = static_cast<uint16_t>(n - 1);
    fat[2 * n] = static_cast<uint8_t>(entry);
    fat[2 * n + 1] = static_cast<uint8_t>(entry >> 8);
  }
}

bool MemoryCard::formatted() const {
  const uint8_t* root = image.data() + kRootBlock * kBlockBytes;
  for (size_t i = 0; i < 16; ++i)
    if (root[i] != 0x55) return false;
  return true;
}

void MemoryCard::media_info(uint8_t* out) const {
  const uint8_t* root = image.data() + kRootBlock * kBlockBytes;
  // The root block's own values count only when the format mark is there and the first of them is
  // 255. Otherwise the fixed defaults answer, so a blank image still reports a usable geometry.
  if (formatted() && root[0x40] == 255 && root[0x41] == 0) {
    std::memcpy(out, root + 0x40, 24);
    return;
  }
  static const uint8_t kDefaults[24] = {0xFF, 0, 0, 0, 0xFF, 0, 0xFE, 0, 0x01, 0, 0xFD, 0,
                                        0x0D, 0, 0, 0, 0xC8, 0, 0x1F, 0, 0,    0, 0,    0};
  std::memcpy(out, kDefaults, 24);
}

int MemoryCard::load(const std::string& file, std::string* reason) {
  namespace fs = std::filesystem;
  // Cleared before anything can fail: after an unsuccessful load the card has no file, and save()
  // refuses until save_as() names one.
  path.clear();
  auto unreadable = [reason](const std::string& why) {
    if (reason) *reason = why;
    return 3;
  };
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  // Tested before ec, because status() may set ec for a missing file too, and that case has its
  // own result.
  if (status.type() == fs::file_type::not_found) return 1;
  if (ec) return unreadable(ec.message());
  // A folder, a device or a pipe is no card (opening a pipe would also wait).
  if (status.type() == fs::file_type::directory) return unreadable("a folder, not a file");
  if (status.type() != fs::file_type::regular) return unreadable("not a regular file");
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return unreadable(ec.message());
  if (size != kImageBytes) return 2;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return unreadable(std::strerror(errno));
  std::vector<uint8_t> bytes(kImageBytes);
  const size_t got = std::fread(bytes.data(), 1, kImageBytes, f);
  // errno is kept now, since fgetc and fclose below may change it.
  const int read_error = std::ferror(f) ? errno : 0;
  // The file must end right after the image: one more byte means it grew.
  const bool ends = got == kImageBytes && std::fgetc(f) == EOF && !std::ferror(f);
  std::fclose(f);
  if (read_error) return unreadable(std::strerror(read_error));
  if (!ends) return unreadable("its size changed while it was read");
  // The new vector holds exactly kImageBytes, a size that format(), media_info() and block reads
  // rely on when they index the image without a check.
  image = std::move(bytes);
  path = file;
  return 0;
}

bool MemoryCard::save() const {
  if (path.empty()) return false;
  std::string error;
  if (!save_file(path, image.data(), image.size(), &error)) {
    if (!save_failure_reported_) {
      // The message below already says that saving failed, so a leading "cannot write " is cut
      // from the error text.
      const std::string prefix = "cannot write ";
      if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
      std::fprintf(stderr, "memory card %s: cannot save: %s\n", path.c_str(), error.c_str());
      save_failure_reported_ = true;
    }
    return false;
  }
  save_failure_reported_ = false;
  return true;
}

bool MemoryCard::save_as(const std::string& file) {
  // The path stays changed even when the save fails, so later block writes go to the new file.
  path = file;
  return save();
}

int MemoryCard::handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) {
  switch (command) {
    case 1:
    case 2: return device_info(kCardInfo, command, reply);
    case 10: {
      if (count == 0) return kReplyRefused;
      if (words[0] != kFunctionStorage) return kReplyNoFunction;
      media_info_reads += 1;
      reply.u32(kFunctionStorage);
      uint8_t info[24];
      media_info(info);
      for (uint8_t b : info) reply.byte(b);
      return kReplyData;
    }
    case 11: {
      if (count < 2) return kReplyRefused;
      if (words[0] != kFunctionStorage) return kReplyNoFunction;
      const uint32_t location = words[1];
      // With these bits zero the block number is the top byte alone, at most 255, so the 512 bytes
      // copied below lie inside the image. Location 0xFF000000 reads the root block.
      if (((location >> 16) & 0xFF) != 0) return kReplyRefused;
      const unsigned block = location >> 24;
      block_reads += 1;
      if (vmu_trace()) std::fprintf(stderr, "vmu: read block %u\n", block);
      reply.u32(kFunctionStorage);
      reply.u32(location);
      const uint8_t* data = image.data() + block * kBlockBytes;
      reply.bytes.insert(reply.bytes.end(), data, data + kBlockBytes);
      return kReplyData;
    }
    case 12: {
      if (count < 2) return kReplyRefused;
      if (words[0] == kFunctionScreen) {
        screen_writes += 1;
        return kReplyAck;
      }
      if (words[0] != kFunctionStorage) return kReplyNoFunction;
      const uint32_t location = words[1];
      // Writes address quarter blocks of 128 bytes. Block 254 with phase 2 starts at (254 * 4 + 2)
      // * 128 = 130304, and a frame of 34 words carries 32 data words, or 128 bytes.
      const uint64_t block = ((location >> 16) & 0xFF) * 256u + (location >> 24);
      const uint64_t phase = (location >> 8) & 0xFF;
      const uint64_t offset = (block * 4 + phase) * 128;
      const uint64_t length = (count - 2) * 4;
      // This check bounds the store loop, as the location can name blocks and phases past the end
      // of the image.
      if (offset + length > kImageBytes) return kReplyRefused;
      // Low byte first, the same order in which the bus packs reply bytes into words, so a block
      // read returns what was written.
      for (uint64_t i = 0; i < count - 2; ++i)
        for (int b = 0; b < 4; ++b) image[offset + 4 * i + b] = static_cast<uint8_t>(words[2 + i] >> (8 * b));
      block_writes += 1;
      if (vmu_trace())
        std::fprintf(stderr, "vmu: write block %u (%zu bytes at %zu)\n", static_cast<unsigned>(block),
                     static_cast<size_t>(length), static_cast<size_t>(offset));
      // The acknowledgement depends on the file: a card without a path, or one whose save fails,
      // answers with a refusal although the image in memory already holds the new bytes.
      return save() ? kReplyAck : kReplyRefused;
    }
    case 13:
    case 14: return kReplyAck;
    default: return kReplyUnknownCommand;
  }
}

// ---- the bus ----------------------------------------------------------------

Bus::Bus(sched::Scheduler& scheduler, holly::Intc& intc, mem::DcMemory& memory)
    : scheduler_(scheduler), intc_(intc), memory_(memory) {
  // The event must exist before reset(), which disarms it by this id.
  event = scheduler_.add("maple-dma", [this](uint64_t, uint64_t) { complete(); });
  reset();
}

Bus::~Bus() {
  queue.clear();
  for (int port = 3; port >= 0; --port)
    for (int slot = 4; slot >= 0; --slot) expansion_[port][slot].reset();
  for (int port = 3; port >= 0; --port) main_[port].reset();
}

// Returns registers, queue and latch to their start values and cancels a pending completion.
// Attached devices and the statistics counters stay.
void Bus::reset() {
  mdstar = 0;
  mdtsel = 0;
  mden = 0;
  mdst = 0;
  msys = 0x3A980000u;
  mshtcl = 0;
  mdapro = 0x00007F00u;
  mmsel = 1;
  queue.clear();
  vblank_latch = false;
  scheduler_.request(event, sched::kNever);
}

uint32_t Bus::read(uint32_t address, uint32_t) {
  switch (address) {
    case kMdstar: return mdstar;
    case kMdtsel: return mdtsel;
    case kMden: return mden;
    case kMdst: return mdst;
    case kMsys: return msys;
    case kMshtcl: return 0;
    case kMdapro: return mdapro;
    case kMmsel: return mmsel;
    default: return 0;
  }
}

void Bus::write(uint32_t address, uint32_t value, uint32_t) {
  switch (address) {
    case kMdstar: mdstar = value & 0x1FFFFFE0u; break;
    case kMdtsel: mdtsel = value & 1u; break;
    case kMden:
      mden = value & 1u;
      // Disabling the bus drops the busy flag at once but leaves the event armed; if the bus is
      // still disabled when it fires, complete() throws the queued replies away.
      if (!(value & 1u)) mdst = 0;
      break;
    case kMdst:
      // A start is accepted only while the bus is enabled and idle, so writing 1 during a transfer
      // does not restart it.
      if ((value & 1u) && (mden & 1u) && mdst == 0) {
        mdst = 1;
        start_dma();
      }
      break;
    case kMsys: msys = value; break;
    case kMshtcl:
      if (value & 1u) vblank_latch = false;
      break;
    case kMdapro:
      // The upper half must hold 0x6155, otherwise the write is ignored.
      if ((value >> 16) == 0x6155u) mdapro = value & 0x7F7Fu;
      break;
    case kMmsel: mmsel = value & 1u; break;
    default: break;
  }
}

void Bus::attach(unsigned port, std::unique_ptr<Device> device) { main_[port & 3] = std::move(device); }

// The device comes by rvalue reference so that the early return moves nothing; taken by value, a
// rejected device would be destroyed here.
void Bus::attach_expansion(unsigned port, unsigned slot, std::unique_ptr<Device>&& device) {
  if (slot > 4) return;
  expansion_[port & 3][slot] = std::move(device);
}

// Bit 5 selects the main unit and takes precedence; otherwise the lowest set bit of 0 to 4 picks
// the slot. Recipient 0x01 means slot 0. The port comes from the descriptor, so bits 6 and 7 are
// ignored here.
Device* Bus::device_for(unsigned port, uint8_t recipient) const {
  port &= 3;
  if (recipient & 0x20) return main_[port].get();
  for (unsigned slot = 0; slot < 5; ++slot)
    if (recipient & (1u << slot)) return expansion_[port][slot].get();
  return nullptr;
}

void Bus::start_dma() {
  if (mdst == 0 || !(mden & 1u)) return;
  transfers += 1;
  // Disarmed before the walk: a device access during it may catch the
  // scheduler up, and the old transfer's end must not fire on the new one.
  scheduler_.request(event, sched::kNever);
  queue.clear();

  std::vector<PendingReply> replies;
  uint32_t address = mdstar & 0x1FFFFFE0u;
  uint64_t sent_bits = 0;
  uint64_t reply_bits = 0;
  const bool swap = mmsel == 0;
  std::vector<uint32_t> payload;
  // The limit ends the walk for a table whose last entry is never marked with bit 31.
  for (int walked = 1; walked <= kMaxDescriptors; ++walked) {
    const uint32_t control = memory_.read32(address);
    // A nonzero pattern field means an entry without a frame: one word long, with no receive
    // address and no reply.
    if (control & 0x700u) {
      sent_bits += 8;
      const uint32_t next = address + 4;
      if (control & 0x80000000u) break;
      address = next;
      continue;
    }
    const uint32_t n = control & 0xFF;
    const unsigned port = (control >> 16) & 3;
    const uint32_t receive = memory_.read32(address + 4) & 0x1FFFFFE0u;
    uint32_t header = memory_.read32(address + 8);
    // Only the frame itself, header and payload, is swapped; the control word and the receive
    // address are used as read.
    if (swap) header = byte_swap(header);
    payload.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t w = memory_.read32(address + 12 + 4 * i);
      payload[i] = swap ? byte_swap(w) : w;
    }
    const uint8_t command = static_cast<uint8_t>(header);
    const uint8_t recipient = static_cast<uint8_t>(header >> 8);
    const uint8_t sender = static_cast<uint8_t>(header >> 16);
    frames += 1;
    sent_bits += 32ull * (n + 1) + 24;
    frames_by_recipient[recipient] += 1;
    frames_by_command[command] += 1;

    PendingReply reply;
    reply.address = receive;
    if (Device* device = device_for(port, recipient)) {
      Payload data;
      const int code = device->handle(command, n ? payload.data() : nullptr, n, data);
      uint8_t reply_recipient = recipient;
      // A main unit also reports its occupied expansion slots: recipient 0x20 with devices in
      // slots 0 and 1 answers as 0x23.
      if (recipient & 0x20)
        for (unsigned slot = 0; slot < 5; ++slot)
          if (expansion_[port][slot]) reply_recipient |= static_cast<uint8_t>(1u << slot);
      const size_t count = data.bytes.size() / 4;
      reply.words.reserve(count + 1);
      // Sender and recipient trade places in the reply. Negative codes keep their low byte, so -2
      // is sent as 0xFE.
      reply.words.push_back(static_cast<uint32_t>(code & 0xFF) | uint32_t{sender} << 8 |
                            uint32_t{reply_recipient} << 16 | static_cast<uint32_t>(count & 0xFF) << 24);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* b = data.bytes.data() + 4 * i;
        reply.words.push_back(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
      }
      if (swap)
        for (uint32_t& w : reply.words) w = byte_swap(w);
      reply_bits += 32ull * reply.words.size() + 24;
    } else {
      frames_to_empty_ports += 1;
      // An empty port answers with a single word of all ones and adds no reply time.
      reply.words.push_back(0xFFFFFFFFu);
    }
    replies.push_back(std::move(reply));
    if (control & 0x80000000u) break;
    // Three fixed words and the payload: an entry with n = 1 is 16 bytes long.
    address = address + 12 + 4 * n;
  }

  queue = std::move(replies);
  // Sent bits cost 100 units each, reply bits about 270. A controller poll sends 32 * 2 + 24 = 88
  // bits, or 8800, and gets 4 words back, 152 bits or 41081, so the delay is 49881.
  uint64_t delay = 100 * sent_bits + reply_bits * 200000000ull / 740000ull;
  if (delay == 0) delay = 1;
  scheduler_.request(event, delay);
}

void Bus::complete() {
  // Remembered to notice a new transfer begun by the stores or the interrupt below.
  const uint64_t started = transfers;
  if (mden & 1u) {
    // The replies leave the bus before the first store: a store that lands on
    // this bus's own registers may start the next transfer.
    std::vector<PendingReply> replies = std::move(queue);
    queue.clear();
    for (const PendingReply& reply : replies) {
      if (reply.address == 0) continue;
      for (size_t i = 0; i < reply.words.size(); ++i)
        memory_.write32(reply.address + static_cast<uint32_t>(4 * i), reply.words[i]);
    }
    // Raised after the last store, so the guest finds all replies in memory when it takes the
    // interrupt.
    intc_.raise(holly::kIrqMapleDone);
  }
  // If start_dma() ran in the meantime, queue and mdst already belong to the new transfer, and
  // clearing them would lose its replies and its busy flag.
  if (transfers == started) {
    queue.clear();
    mdst = 0;
  }
}

void Bus::vblank() {
  if (!(mden & 1u)) return;
  if (mdtsel != 1) {
    vblank_latch = false;
    return;
  }
  if (vblank_latch) return;
  // Set first, because start_dma() returns at once while mdst is 0.
  mdst = 1;
  start_dma();
  // With this bit set, one transfer is started and later blanks are skipped until the guest writes
  // 1 to MSHTCL or a blank finds mdtsel at 0.
  if (msys & 0x1000u) vblank_latch = true;
}

}  // namespace velt::maple
