/*
 * Checks the hex and base64 converters with fixed vectors in both directions, then with malformed
 * input. Hex errors are compared by their full message, base64 errors only by the start, so the
 * reported offset is not pinned down here.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, RoundTripAndErrors) {
  // The length 4 is needed because the data starts with a NUL byte.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff\x10", 4)), "007fff10");
  EXPECT_EQ(HexDecode("007FfF10").value(), std::string("\x00\x7f\xff\x10", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "encoding/hex: invalid byte: \"z\"");
  // The first digit is valid, so this reaches the check of the second one.
  EXPECT_FALSE(HexDecode("0g").has_value());
}

TEST(Base64, KnownVectors) {
  // Inputs of one to four bytes cover each remainder modulo 3. The last row's indexes are 62, 63,
  // 63 and 62, the two places where the alphabets differ.
  struct Case {
    const char* in;
    const char *std, *raw_url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawURL), c.raw_url);
    // A failed decode becomes "?", which matches no input, so it shows up as an ordinary mismatch.
    EXPECT_EQ(Base64Decode(c.std).value_or("?"), c.in) << c.std;
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::kRawURL).value_or("?"), c.in) << c.raw_url;
  }
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kURL), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kRawStd), "+/8");
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").value(), "foob");
}

TEST(Base64, Rejects) {
  struct Case {
    const char* in;
    Base64 enc;
  } cases[] = {
      {"Zg=", Base64::kStd},                               // short padding
      {"Zg", Base64::kStd},                                // missing padding
      {"Zg==", Base64::kRawStd},                           // padding where none belongs
      {"Z===", Base64::kStd},                              // a lone character
      {"Zm9v=", Base64::kStd},                             // padding after a full group
      {"Zg==Zg==", Base64::kStd}, {"-_8=", Base64::kStd},  // URL alphabet in a standard text
      {"+/8", Base64::kRawURL},   {"Zm9v YQ", Base64::kRawStd},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.enc);
    EXPECT_FALSE(r.has_value()) << c.in;
    // error() may only be read when there is no value, so an unexpected success must skip this
    // check.
    if (!r) {
      EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data at input byte "));
    }
  }
}

}  // namespace
}  // namespace base
