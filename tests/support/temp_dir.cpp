/*
 * Creates a uniquely named folder and deletes it by path, ignoring errors; a failed creation
 * leaves nothing to delete.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <system_error>
#include <vector>

namespace velt::test {

TempDir::TempDir(const std::string& name) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / ("velt-" + name + "-XXXXXX")).string();
  // mkdtemp rewrites the X's in place, so it needs a writable copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velt::test
