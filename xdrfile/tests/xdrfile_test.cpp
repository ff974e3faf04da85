// XDR primitives: byte layout, round trips, bounds of strings and opaque data.
#include "xdrfile/src/xdrfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The process id in the name keeps parallel runs from sharing a file.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "xdrprim_" + std::to_string(getpid()) + "_" + name;
}

std::vector<unsigned char> slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(XdrPrimitives, BigEndianUnitsAndRoundTrip) {
  const std::string p = temp_path("units.xdr");
  XDRFILE* w = xdrfile_open(p.c_str(), "w");
  ASSERT_NE(w, nullptr);
  const int ints[2] = {1, -2};
  const unsigned int uints[1] = {0xdeadbeefu};
  const char chars[2] = {'A', static_cast<char>(-3)};
  const unsigned char uchars[1] = {200};
  const short shorts[1] = {-7};
  const unsigned short ushorts[1] = {65000};
  const float floats[1] = {1.5f};
  const double doubles[1] = {-2.25};
  const char opaque[5] = {1, 2, 3, 4, 5};
  // Write and read calls return the number of items processed, not a status code.
  EXPECT_EQ(xdrfile_write_int(ints, 2, w), 2);
  EXPECT_EQ(xdrfile_write_uint(uints, 1, w), 1);
  EXPECT_EQ(xdrfile_write_char(chars, 2, w), 2);
  EXPECT_EQ(xdrfile_write_uchar(uchars, 1, w), 1);
  EXPECT_EQ(xdrfile_write_short(shorts, 1, w), 1);
  EXPECT_EQ(xdrfile_write_ushort(ushorts, 1, w), 1);
  EXPECT_EQ(xdrfile_write_float(floats, 1, w), 1);
  EXPECT_EQ(xdrfile_write_double(doubles, 1, w), 1);
  // The returned count includes the terminator, so "hello" reports 6.
  EXPECT_EQ(xdrfile_write_string("hello", w), 6);
  EXPECT_EQ(xdrfile_write_opaque(opaque, 5, w), 5);
  // Every item occupies whole 4-byte units. The two chars and the short types are each widened to
  // 4 bytes, the double takes 8, "hello" takes a 4-byte length plus 5 bytes padded to 8, and the 5
  // opaque bytes are padded to 8, for 64 bytes in all.
  EXPECT_EQ(xdr_tell(w), 4 * 2 + 4 + 4 * 2 + 4 + 4 + 4 + 4 + 8 + (4 + 8) + 8);
  EXPECT_EQ(xdr_flush(w), exdrOK);
  EXPECT_EQ(xdrfile_close(w), exdrOK);

  const std::vector<unsigned char> bytes = slurp(p);
  ASSERT_EQ(bytes.size(), 64u);
  // Big-endian order: 1, then -2 in two's complement, then the unsigned word.
  const std::vector<unsigned char> head = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  // 1.5f = 0x3fc00000; -2.25 = 0xc002000000000000
  EXPECT_EQ(bytes[32], 0x3f);
  EXPECT_EQ(bytes[33], 0xc0);
  EXPECT_EQ(bytes[36], 0xc0);
  EXPECT_EQ(bytes[37], 0x02);
  // string: length 5, "hello", 3 zero bytes of padding
  EXPECT_EQ(bytes[47], 5);
  EXPECT_EQ(bytes[48], 'h');
  EXPECT_EQ(bytes[53], 0);

  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  ASSERT_NE(r, nullptr);
  int ri[2];
  unsigned int ru;
  char rc[2];
  unsigned char ruc;
  short rs;
  unsigned short rus;
  float rf;
  double rd;
  char rstr[16];
  char ro[5];
  EXPECT_EQ(xdrfile_read_int(ri, 2, r), 2);
  EXPECT_EQ(xdrfile_read_uint(&ru, 1, r), 1);
  EXPECT_EQ(xdrfile_read_char(rc, 2, r), 2);
  EXPECT_EQ(xdrfile_read_uchar(&ruc, 1, r), 1);
  EXPECT_EQ(xdrfile_read_short(&rs, 1, r), 1);
  EXPECT_EQ(xdrfile_read_ushort(&rus, 1, r), 1);
  EXPECT_EQ(xdrfile_read_float(&rf, 1, r), 1);
  EXPECT_EQ(xdrfile_read_double(&rd, 1, r), 1);
  EXPECT_EQ(xdrfile_read_string(rstr, sizeof rstr, r), 6);
  EXPECT_EQ(xdrfile_read_opaque(ro, 5, r), 5);
  EXPECT_EQ(ri[0], 1);
  EXPECT_EQ(ri[1], -2);
  EXPECT_EQ(ru, 0xdeadbeefu);
  EXPECT_EQ(rc[0], 'A');
  EXPECT_EQ(rc[1], static_cast<char>(-3));
  EXPECT_EQ(ruc, 200);
  EXPECT_EQ(rs, -7);
  EXPECT_EQ(rus, 65000);
  EXPECT_EQ(rf, 1.5f);
  EXPECT_EQ(rd, -2.25);
  EXPECT_STREQ(rstr, "hello");
  EXPECT_EQ(ro[4], 5);
  // end of file: short counts, never a crash
  EXPECT_EQ(xdrfile_read_int(ri, 1, r), 0);
  // A seek back to 0 lets the same handle read everything again from the start.
  EXPECT_EQ(xdr_seek(r, 0, SEEK_SET), exdrOK);
  EXPECT_EQ(xdr_tell(r), 0);
  EXPECT_EQ(xdrfile_read_int(ri, 1, r), 1);
  EXPECT_EQ(ri[0], 1);
  EXPECT_EQ(xdrfile_close(r), exdrOK);
  std::remove(p.c_str());
}

TEST(XdrPrimitives, StringBoundsAndBadArguments) {
  const std::string p = temp_path("str.xdr");
  XDRFILE* w = xdrfile_open(p.c_str(), "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(xdrfile_write_string("abcd", w), 5);
  EXPECT_EQ(xdrfile_write_string("abcd", w), 5);
  // The file now holds strings of stored lengths 4, 4 and 8, which the reads below consume in
  // order.
  EXPECT_EQ(xdrfile_write_string("abcdefgh", w), 9);
  // reading from a handle opened for writing fails without touching anything
  int v = 7;
  EXPECT_EQ(xdrfile_read_int(&v, 1, w), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(xdrfile_close(w), exdrOK);

  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  ASSERT_NE(r, nullptr);
  char big[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // A 5-byte buffer holds the 4 characters plus the terminator; the result counts the terminator.
  EXPECT_EQ(xdrfile_read_string(big, 5, r), 5);  // fits with its terminator
  EXPECT_STREQ(big, "abcd");
  char exact[4];
  // The caller must bound the text by the buffer size itself, since no terminator is added when
  // the characters fill the buffer exactly.
  EXPECT_EQ(xdrfile_read_string(exact, 4, r), 4);  // fills the buffer, no terminator
  EXPECT_EQ(std::string(exact, 4), "abcd");
  char small[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(xdrfile_read_string(small, 4, r), 0);  // 8 bytes stored: refused
  EXPECT_EQ(xdrfile_write_int(&v, 1, r), 0);       // writing to a reader fails
  EXPECT_EQ(xdrfile_close(r), exdrOK);

  // Only the modes the library accepts open a file; "x" yields a null handle.
  EXPECT_EQ(xdrfile_open(p.c_str(), "x"), nullptr);
  EXPECT_EQ(xdrfile_open("/nonexistent/dir/file.xdr", "r"), nullptr);
  EXPECT_EQ(xdrfile_open(::testing::TempDir().c_str(), "r"), nullptr);  // a directory
  // A null handle is reported as exdrCLOSE rather than dereferenced.
  EXPECT_EQ(xdrfile_close(nullptr), exdrCLOSE);
  std::remove(p.c_str());
}

TEST(XdrPrimitives, StatusNames) {
  // Names are looked up by status code. 13 is the last code with a name; 14 and negative codes
  // give a null pointer.
  EXPECT_STREQ(xdrfile_status_name(0), "ExdrOk");
  EXPECT_STREQ(xdrfile_status_name(7), "Exdr3dx");
  EXPECT_STREQ(xdrfile_status_name(11), "ExdrEndOfFile");
  EXPECT_STREQ(xdrfile_status_name(13), "ExdrNr");
  EXPECT_EQ(xdrfile_status_name(14), nullptr);
  EXPECT_EQ(xdrfile_status_name(-1), nullptr);
}

}  // namespace
