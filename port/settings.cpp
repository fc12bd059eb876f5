/*
 * Keeps the settings as two text maps: values_ is what readers see, on_disk_ is what the file is
 * known to hold. load fills both, set changes values_, and save and save_key go through
 * write_file, which brings on_disk_ up to date once the write has succeeded. Typed reads parse the
 * text on each call, so malformed text gives the caller's default instead of an error.
 */
#include "port/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "runtime/core/file_read.h"
#include "runtime/core/file_save.h"
#include "runtime/core/helpers.h"

namespace tandril {

namespace {

using velt::trim;

constexpr const char* kHeader =
    "# tandril settings. Edited by the game's menus; safe to edit by hand while the\n"
    "# game is closed. Delete the file to return to the defaults.\n";

}  // namespace

// Recursive, so a caller may hold this lock across several Settings calls, such as a get and the
// set that depends on it, without blocking itself.
std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::string Settings::get(const std::string& key, const std::string& def) const {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

bool Settings::get_bool(const std::string& key, bool def) const {
  // An absent key and an empty value both arrive as "", and both end in def. The comparison is
  // case-sensitive, so "On" gives def as well.
  const std::string v = get(key, "");
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return def;
}

int Settings::get_int(const std::string& key, int def) const {
  const std::string v = get(key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. errno is cleared first because strtol sets it on
  // overflow but never resets it.
  const long n = std::strtol(v.c_str(), &end, 0);
  if (end == v.c_str() || *end != '\0' || errno == ERANGE) return def;
  // Where long has 64 bits, 3000000000 passes the ERANGE test and has to be stopped before the
  // cast to int.
  if (n < INT_MIN || n > INT_MAX) return def;
  return static_cast<int>(n);
}

float Settings::get_float(const std::string& key, float def) const {
  const std::string v = get(key, "");
  if (v.empty()) return def;
  char* end = nullptr;
  const float f = std::strtof(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0') return def;
  return f;
}

bool Settings::storable(const std::string& key, const std::string& value) {
  // load splits a line at its first "=", so a key cannot hold one but a value can: "a = b=c" reads
  // back as key "a" with value "b=c".
  if (key.find_first_of("\r\n=") != std::string::npos) return false;
  if (value.find_first_of("\r\n") != std::string::npos) return false;
  if (!key.empty()) {
    if (key[0] == '#' || key[0] == ' ' || key[0] == '\t') return false;
    if (key.back() == ' ' || key.back() == '\t') return false;
  }
  return true;
}

bool Settings::set(const std::string& key, const std::string& value) {
  if (!storable(key, value)) return false;
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  std::string& stored = values_[key];
  if (stored != value) {
    stored = value;
    dirty_ = true;
  }
  return true;
}

bool Settings::load(const std::filesystem::path& path, std::string* error) {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  // The path is kept before the read, so a store whose file is missing can still create it with a
  // later save.
  path_ = path;
  values_.clear();
  on_disk_.clear();
  dirty_ = false;
  unread_ = false;
  std::string text, why;
  switch (velt::read_file(path.string(), kMaxFileBytes, text, &why)) {
    case velt::ReadStatus::missing:
      return true;
    case velt::ReadStatus::too_large:
    case velt::ReadStatus::refused:
      unread_ = true;
      if (error) *error = "cannot read the settings from " + path.string() + ": " + why;
      return false;
    case velt::ReadStatus::ok:
      break;
  }
  // Left in place, the mark would become part of the first key, or hide the "#" of a first comment
  // line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end; start then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // When a key appears twice, the later line wins.
    values_[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  on_disk_ = values_;
  return true;
}

bool Settings::write_file(const std::map<std::string, std::string>& values, std::string* error) const {
  if (path_.empty()) {
    if (error) *error = "no settings file to write";
    return false;
  }
  if (unread_) {
    if (error) *error = path_.string() + " could not be read, so it is not written over";
    return false;
  }
  std::error_code ec;
  // Passing ec keeps create_directories from throwing; its result is not looked at here.
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  velt::SaveOptions options;
  options.temp_path = path_.string() + ".tmp";
  const bool ok = velt::save_file(
      path_.string(),
      [&values](std::FILE* f) {
        if (std::fputs(kHeader, f) < 0) return false;
        // The map is walked in key order, so a save sorts the lines, and comments or lines without
        // "=" that were added by hand are not carried over.
        for (const auto& [key, value] : values) {
          if (std::fwrite(key.data(), 1, key.size(), f) != key.size() || std::fputs(" = ", f) < 0 ||
              std::fwrite(value.data(), 1, value.size(), f) != value.size() || std::fputc('\n', f) == EOF)
            return false;
        }
        return true;
      },
      error, options);
  // Updated after success alone, so a failed write leaves save_key working from the file's last
  // known content.
  if (ok) on_disk_ = values;
  return ok;
}

bool Settings::save(std::string* error) const {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  return write_file(values_, error);
}

bool Settings::save_key(const std::string& key, std::string* error) const {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  // Starting from on_disk_ keeps other unsaved changes out of the file. With volume 5 on disk, and
  // volume 7 and rumble 1 in memory, saving "rumble" writes volume 5 and rumble 1.
  std::map<std::string, std::string> values = on_disk_;
  auto it = values_.find(key);
  if (it == values_.end())
    values.erase(key);
  else
    values[key] = it->second;
  return write_file(values, error);
}

std::filesystem::path Settings::path() const {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  return path_;
}

bool Settings::dirty() const {
  std::lock_guard<std::recursive_mutex> lock(settings_mutex());
  return dirty_;
}

}  // namespace tandril
