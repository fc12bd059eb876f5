/*
 * Reads a whole regular file under a byte bound, testing type and size on the open descriptor, so
 * both describe the very file being read. The reported size only sets the first buffer; the loop
 * reads to end of file and the bound is tested again on what arrived. The caller's string is
 * filled only on success.
 */
#include "runtime/core/file_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velt {

namespace {

ReadStatus refuse(std::string* error, const std::string& reason, ReadStatus status = ReadStatus::refused) {
  if (error) *error = reason;
  return status;
}

}  // namespace

std::string size_text(std::size_t bytes) {
  // Only exact multiples are shortened: 1536 stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

ReadStatus read_file(const std::string& path, std::size_t limit, std::string& out, std::string* error) {
  out.clear();
  // Opened without blocking, so that a pipe nobody writes to is refused below
  // instead of holding the caller in open().
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Leaves error untouched; the status alone tells the caller.
    if (err == ENOENT) return ReadStatus::missing;
    return refuse(error, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return refuse(error, std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(error, S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file");
  }
  const std::string too_large = "larger than " + size_text(limit);
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return refuse(error, too_large, ReadStatus::too_large);
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  // One byte past the size read so far tells a file that grew past the bound.
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > limit) break;
      // Doubles plus one byte, capped at limit + 1. With limit 100, 30 bytes grow to 61, then 101;
      // the break above keeps the subtraction from wrapping.
      bytes.resize(bytes.size() + 1 + (bytes.size() < limit - bytes.size() ? bytes.size() : limit - bytes.size()));
    }
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return refuse(error, std::strerror(err));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (have > limit) return refuse(error, too_large, ReadStatus::too_large);
  bytes.resize(have);
  out = std::move(bytes);
  return ReadStatus::ok;
}

}  // namespace velt
