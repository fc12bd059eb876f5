// The player's settings: one text file of "key = value" lines held in memory
// as text, typed reads with defaults, a changed flag, and saves that replace
// the file only through a complete temporary copy. Every operation locks one
// process-wide recursive mutex, so the store may be used from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace tandril {

// The one lock of every Settings operation (shared by all instances).
std::recursive_mutex& settings_mutex();

class Settings {
 public:
  // The stored text, even when empty; `def` when the key is absent.
  std::string get(const std::string& key, const std::string& def = "") const;
  // "1", "on", "yes", "true" / "0", "no", "off", "false"; anything else gives def.
  bool get_bool(const std::string& key, bool def) const;
  // strtol with base 0 over the whole text; def when empty, not wholly a
  // number, or outside the 32-bit signed range.
  int get_int(const std::string& key, int def) const;
  // strtof over the whole text; def otherwise.
  float get_float(const std::string& key, float def) const;

  // Stores the value exactly as given; the changed flag rises only when the
  // stored text changes. False, with nothing changed, for what the file could
  // not give back: a key beginning with "#", beginning or ending with a space
  // or tab, or holding "=", and a key or value holding CR or LF.
  bool set(const std::string& key, const std::string& value);
  // Whether set() would take this key and value.
  static bool storable(const std::string& key, const std::string& value);

  // Replaces path and values from the file and clears the changed flag. A
  // missing file gives an empty store. A UTF-8 byte-order mark at the start of
  // the file (as some editors save) is skipped. A file that is there but cannot
  // be read (no permission, a folder, a device or pipe, over kMaxFileBytes) gives
  // an empty store too, is never written over by this store, and makes the result
  // false with the reason in `error` (when not null).
  bool load(const std::filesystem::path& path, std::string* error = nullptr);
  // A settings file is a few hundred bytes; anything past this is not one.
  static constexpr size_t kMaxFileBytes = 1u << 20;
  // Writes every key to the file through path + ".tmp" and a rename. False on
  // an empty path or any failure; the old file then stays as it was, and
  // `error` (when not null) gets one line saying why. Nothing is printed.
  bool save(std::string* error = nullptr) const;
  // Writes the file as it was loaded or last written, with only `key` taken
  // from the store (removed when the store lacks it). False as for save().
  bool save_key(const std::string& key, std::string* error = nullptr) const;

  std::filesystem::path path() const;
  bool dirty() const;

 private:
  bool write_file(const std::map<std::string, std::string>& values, std::string* error) const;

  std::filesystem::path path_;
  std::map<std::string, std::string> values_;
  bool dirty_ = false;
  bool unread_ = false;  // the file is there but was not read: never written over
  // What the file holds as far as this store knows: as loaded, or as last saved.
  mutable std::map<std::string, std::string> on_disk_;
};

}  // namespace tandril
