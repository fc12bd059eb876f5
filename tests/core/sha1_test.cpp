/*
 * Checks velt::sha1_hex against fixed digests of known messages and against Python's hashlib over
 * prefixes of one pseudo-random buffer. For the second check a single python3 process reads the
 * buffer from a temporary file and prints one digest per length; the test reads them back in the
 * same order.
 */
#include "runtime/core/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string digest(const std::string& text) {
  return velt::sha1_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha1, StandardVectors) {
  EXPECT_EQ(velt::sha1_hex(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(digest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(velt::sha1_hex(std::vector<uint8_t>(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every length around the padding boundaries, against python3's hashlib.
TEST(Sha1, MatchesHashlibAcrossPaddingBoundaries) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "python3 is not installed";

  std::vector<uint8_t> data(4100);
  uint32_t x = 0x12345678;
  for (uint8_t& b : data) {
    x = x * 1664525 + 1013904223;
    b = uint8_t(x >> 24);
  }
  // The digest pads with one 0x80 byte and an 8-byte length, so 55 bytes still fill a single
  // 64-byte block (55 + 1 + 8) while 56 need a second; 119 and 120 repeat this one block later.
  const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 4100};

  std::filesystem::path file = std::filesystem::temp_directory_path() / ("sha1_test_" + std::to_string(getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  std::ostringstream command;
  command << python << " -c \"import hashlib,sys\nd=open(sys.argv[1],'rb').read()\nfor n in sys.argv[2:]: "
          << "print(hashlib.sha1(d[:int(n)]).hexdigest())\" " << file.string();
  for (size_t n : lengths) command << ' ' << n;

  FILE* pipe = popen(command.str().c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  for (size_t n : lengths) {
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr) << "length " << n;
    EXPECT_EQ(velt::sha1_hex(data.data(), n), std::string(line, 40)) << "length " << n;
  }
  pclose(pipe);
  std::filesystem::remove(file);
}

}  // namespace
