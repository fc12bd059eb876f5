// Saving a file without ever leaving it half-written: the bytes go to a temporary file
// beside the target, which replaces the target by one rename only after every write,
// the flush and the close succeeded. On any failure the temporary is removed and the
// old file stays as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace velt {

struct SaveOptions {
  // Name of the temporary file; empty gives a unique "<target>.tmp-XXXXXX" in the
  // target's folder (never ending in the target's own extension).
  std::string temp_path;
  // Keep the permission bits of an existing target.
  bool keep_mode = true;
};

// `write` puts the contents into the open stream and returns false when it could not.
// The target of a symbolic link is replaced, not the link. A target that exists and
// may not be written (for root: one without any write bit) is left alone: the save
// fails with "PATH is read-only". On other failures `error` (when not null) gets one
// line, "cannot write PATH: reason", naming the file being saved.
bool save_file(const std::string& path, const std::function<bool(std::FILE*)>& write,
               std::string* error, const SaveOptions& options = {});

// The same for a buffer.
bool save_file(const std::string& path, const void* data, std::size_t size, std::string* error,
               const SaveOptions& options = {});

}  // namespace velt
