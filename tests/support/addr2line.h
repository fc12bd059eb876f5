// The function name that binutils' addr2line gives for an offset into a
// program or library (first line of its output, with the newline), or empty
// when addr2line is missing or fails.
#pragma once

#include <string>

namespace velt::test {

std::string addr2line_function(const std::string& exe, const std::string& hex_offset);

}  // namespace velt::test
