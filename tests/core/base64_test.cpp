/*
 * Checks that base64_encode and base64_decode invert each other on fixed pairs and on all byte
 * values, then pins what the decoder tolerates and what it refuses with an empty result.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrun {
namespace {

struct Case {
  std::string bytes;
  std::string text;
};

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foobar", "Zm9vYmFy"},
                        {std::string("\xff\x00\x80", 3), "/wCA"},
                        {"\xed\x95\x9c\xea\xb8\x80", "7ZWc6riA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 256, 255, 254 and 253 leave 1, 0, 2 and 1 bytes after the last full group of
  // three, so each padding form is met.
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const std::string bytes = all.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Base64, AcceptsLineBreaksAndMissingPadding) {
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(base64_decode("Zg"), "f");
  EXPECT_EQ(base64_decode("Zm8"), "fo");
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // A lone trailing character carries only 6 bits, too few for a byte, so "Z" and "Zm9vY" fail.
  // Nothing may follow padding.
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg==Zg==", "Zg===", "Z===", "Zm9v-_", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace veltrun
