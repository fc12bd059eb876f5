#include "runtime/core/file_save.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velt {

namespace {

// The file a path finally names: symbolic links are followed, so saving over a link
// replaces its target and the link stays.
std::string resolve_target(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer - 1) return current;
    std::string link(buffer, static_cast<size_t>(n));
    if (!link.empty() && link[0] == '/') {
      current = link;
    } else {
      size_t slash = current.rfind('/');
      current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
  }
  return current;
}

void set_error(std::string* error, const std::string& path, int err) {
  if (error) *error = "cannot write " + path + ": " + std::strerror(err);
}

// Runs `write`, flushes and closes the stream (always); 0, or the first error
// seen (EIO when the stream failed without saying why).
int write_and_close(std::FILE* file, const std::function<bool(std::FILE*)>& write) {
  errno = 0;
  bool ok = write(file);
  int err = ok ? 0 : (errno ? errno : EIO);
  if (ok && std::fflush(file) != 0) err = errno ? errno : EIO, ok = false;
  if (ok && std::ferror(file)) err = EIO, ok = false;
  if (std::fclose(file) != 0 && ok) err = errno ? errno : EIO;
  return err;
}

}  // namespace

bool save_file(const std::string& path, const std::function<bool(std::FILE*)>& write,
               std::string* error, const SaveOptions& options) {
  const std::string target = resolve_target(path);
  // A device or a pipe (/dev/null, /dev/stdout, a FIFO) is written in place:
  // a temporary renamed over it would replace the device node with a file.
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) == 0 && !S_ISREG(target_stat.st_mode) && !S_ISDIR(target_stat.st_mode)) {
    std::FILE* file = std::fopen(target.c_str(), "wb");
    if (!file) {
      set_error(error, path, errno);
      return false;
    }
    const int err = write_and_close(file, write);
    if (err != 0) set_error(error, path, err);
    return err == 0;
  }
  // A file that may not be written is not replaced either: renaming over it
  // would only need the folder to be writable. Root may write anything, so for
  // root a file without any write bit counts as read-only.
  if (::stat(target.c_str(), &target_stat) == 0 && S_ISREG(target_stat.st_mode) &&
      ((target_stat.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
    if (error) *error = path + " is read-only";
    return false;
  }
  std::string temp = options.temp_path;
  int fd = -1;
  if (temp.empty()) {
    std::string pattern = target + ".tmp-XXXXXX";
    fd = ::mkstemp(pattern.data());
    temp = pattern;
  } else {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    set_error(error, path, errno);
    return false;
  }
  struct stat old_stat {};
  if (::stat(target.c_str(), &old_stat) == 0) {
    if (options.keep_mode) ::fchmod(fd, old_stat.st_mode & 07777);
  } else if (options.temp_path.empty()) {
    // mkstemp makes 0600; a new file gets the usual mode under the umask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    set_error(error, path, err);
    return false;
  }
  int err = write_and_close(file, write);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno ? errno : EIO;
  if (err != 0) {
    ::unlink(temp.c_str());
    set_error(error, path, err);
    return false;
  }
  return true;
}

bool save_file(const std::string& path, const void* data, std::size_t size, std::string* error,
               const SaveOptions& options) {
  return save_file(
      path,
      [&](std::FILE* file) { return size == 0 || std::fwrite(data, 1, size, file) == size; },
      error, options);
}

}  // namespace velt
