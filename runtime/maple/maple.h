// The Maple bus and its peripherals: the bus controller the guest programs
// (registers at 0x5F6C00, a DMA descriptor table in guest memory, four ports of
// one main unit and five expansion slots, the Maple DMA-end interrupt), and the
// devices behind it: the standard controller, the vibration pack and the memory
// card mirrored to a 128 KB image file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/core/mmio.h"
#include "runtime/core/scheduler.h"

namespace velt::maple {

// Reply codes (the low byte of a reply header).
inline constexpr int kReplyDeviceInfo = 5;
inline constexpr int kReplyExtendedInfo = 6;
inline constexpr int kReplyAck = 7;
inline constexpr int kReplyData = 8;
inline constexpr int kReplyNoFunction = -2;
inline constexpr int kReplyUnknownCommand = -3;
inline constexpr int kReplyRefused = -5;

// Function-code words, as the guest reads them.
inline constexpr uint32_t kFunctionController = 0x01000000u;
inline constexpr uint32_t kFunctionStorage = 0x02000000u;
inline constexpr uint32_t kFunctionScreen = 0x04000000u;
inline constexpr uint32_t kFunctionCard = 0x0E000000u;
inline constexpr uint32_t kFunctionVibration = 0x00010000u;

// The bytes a device answers with; the bus packs them into words.
class Payload {
 public:
  void byte(uint8_t value) { bytes.push_back(value); }
  void u16(uint16_t value) {
    byte(static_cast<uint8_t>(value));
    byte(static_cast<uint8_t>(value >> 8));
  }
  void u32(uint32_t value) {
    u16(static_cast<uint16_t>(value));
    u16(static_cast<uint16_t>(value >> 16));
  }
  // `width` bytes: the text's characters (cut at width), then spaces.
  void str(const char* text, uint64_t width);

  std::vector<uint8_t> bytes;
};

// A Maple peripheral. `handle` gets the frame's payload words (null when
// `count` is 0), appends its reply bytes and returns the reply code.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint32_t functions() const = 0;
  virtual int handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) = 0;
};

// The standard controller. Its members are its input state, written by the
// window's input step and by --press; buttons are active low.
class Controller : public Device {
 public:
  static constexpr uint16_t kC = 0x0001, kB = 0x0002, kA = 0x0004, kStart = 0x0008;
  static constexpr uint16_t kUp = 0x0010, kDown = 0x0020, kLeft = 0x0040, kRight = 0x0080;
  static constexpr uint16_t kZ = 0x0100, kY = 0x0200, kX = 0x0400;

  uint32_t functions() const override { return kFunctionController; }
  int handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) override;

  uint16_t buttons = 0xFFFF;
  uint8_t right_trigger = 0;
  uint8_t left_trigger = 0;
  uint8_t stick_x = 0x80;
  uint8_t stick_y = 0x80;
  uint8_t stick2_x = 0x80;
  uint8_t stick2_y = 0x80;
  uint64_t polls = 0;  // condition requests answered
};

// The vibration pack. `rumble` (may be empty) gets each vibration the guest
// starts: strength 0..1 and a duration in milliseconds; (0, 0) stops it.
class VibrationPack : public Device {
 public:
  using Rumble = std::function<void(float strength, unsigned milliseconds)>;

  VibrationPack() = default;
  explicit VibrationPack(Rumble rumble) : rumble(std::move(rumble)) {}

  uint32_t functions() const override { return kFunctionVibration; }
  int handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) override;

  Rumble rumble;
  uint32_t condition = 0;      // the last set-condition word
  uint32_t auto_stop_ms = 5000;  // the longest vibration
  uint64_t conditions_set = 0;
};

// The memory card: a 131,072-byte image (256 blocks of 512 bytes) mirrored to
// one file, which is rewritten whole after every accepted block write.
class MemoryCard : public Device {
 public:
  static constexpr size_t kImageBytes = 131072;
  static constexpr size_t kBlockBytes = 512;

  MemoryCard() : image(kImageBytes, 0) {}

  uint32_t functions() const override { return kFunctionCard; }
  int handle(uint8_t command, const uint32_t* words, uint64_t count, Payload& reply) override;

  // A freshly formatted image: root block, FAT and directory. Nothing is saved.
  void format();
  // The format mark: the first 16 bytes of block 255 are 0x55.
  bool formatted() const;
  // The 24 media-information bytes.
  void media_info(uint8_t* out) const;
  // 0 loaded, 1 no file, 2 not a card image (wrong size), 3 cannot be read
  // (`reason`, when not null, then says why). Only a complete read replaces the
  // image. Only a regular file (or a link to one) is opened.
  int load(const std::string& file, std::string* reason = nullptr);
  // Writes the whole image to `path` through a temporary file renamed over it,
  // so a failed save leaves the old file whole. The first failure since the
  // last success prints one line on standard error.
  bool save() const;
  bool save_as(const std::string& file);

  uint64_t block_reads = 0;
  uint64_t block_writes = 0;
  uint64_t media_info_reads = 0;
  uint64_t screen_writes = 0;
  std::vector<uint8_t> image;
  std::string path;

 private:
  mutable bool save_failure_reported_ = false;
};

// Analogue values to the controller's bytes: rounded, halves away from zero.
int axis_byte(float negative, float positive);
int trigger_byte(float value);

// The Maple bus controller. Replies of a transfer are built at its start and
// written, with the DMA-end interrupt, when "maple-dma" fires.
class Bus : public mem::MmioHandler {
 public:
  static constexpr uint32_t kBase = 0x5F6C00u;
  static constexpr uint32_t kEnd = 0x5F6D00u;
  static constexpr uint32_t kMdstar = 0x5F6C04u, kMdtsel = 0x5F6C10u, kMden = 0x5F6C14u, kMdst = 0x5F6C18u;
  static constexpr uint32_t kMsys = 0x5F6C80u, kMshtcl = 0x5F6C88u, kMdapro = 0x5F6C8Cu, kMmsel = 0x5F6CE8u;
  static constexpr int kMaxDescriptors = 1024;

  struct PendingReply {
    uint32_t address = 0;
    std::vector<uint32_t> words;
  };

  Bus(sched::Scheduler& scheduler, holly::Intc& intc, mem::DcMemory& memory);
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  void reset();
  // The main unit of port & 3 (an empty pointer removes it).
  void attach(unsigned port, std::unique_ptr<Device> device);
  // Expansion slot 0-4 of port & 3. A slot above 4 changes nothing and leaves
  // the device with the caller.
  void attach_expansion(unsigned port, unsigned slot, std::unique_ptr<Device>&& device);
  Device* device_for(unsigned port, uint8_t recipient) const;
  Device* main_unit(unsigned port) const { return main_[port & 3].get(); }
  Device* expansion(unsigned port, unsigned slot) const {
    return slot < 5 ? expansion_[port & 3][slot].get() : nullptr;
  }

  void start_dma();
  void complete();
  // Once per guest vertical blank.
  void vblank();

  uint32_t mdstar = 0, mdtsel = 0, mden = 0, mdst = 0;
  uint32_t msys = 0x3A980000u, mshtcl = 0, mdapro = 0x00007F00u, mmsel = 1;
  uint64_t transfers = 0;
  uint64_t frames = 0;
  uint64_t frames_to_empty_ports = 0;
  uint64_t frames_by_recipient[256] = {};
  uint64_t frames_by_command[256] = {};
  std::vector<PendingReply> queue;
  bool vblank_latch = false;
  int32_t event = -1;

 private:
  sched::Scheduler& scheduler_;
  holly::Intc& intc_;
  mem::DcMemory& memory_;
  std::unique_ptr<Device> main_[4];
  std::unique_ptr<Device> expansion_[4][5];
};

}  // namespace velt::maple
