/*
 * Checks both Base64 forms against known encodings, round-trips every byte value through each
 * form, and checks that decoding rejects malformed text with the exact offset of the first bad
 * byte. Known cases are checked in all four directions, round trips compare each decoded slice
 * with its source, and error cases compare the whole error text.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

// RFC 4648, section 10, in both forms, and bytes that differ between the two alphabets.
TEST(Base64, EncodesAndDecodesBothForms) {
  // Each row gives the bytes with their expected text in both forms, so it tests encoding and
  // decoding for the standard and the URL-safe alphabet.
  struct Case {
    std::string_view bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"hell", "aGVsbA==", "aGVsbA"},
      {"hello", "aGVsbG8=", "aGVsbG8"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string_view("\x00\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.bytes, Base64::standard), c.standard);
    EXPECT_EQ(base64Encode(c.bytes, Base64::url), c.url);
    // Decoding starts from the expected text, not the encoder's output, so a fault in one
    // direction can't be hidden by a matching fault in the other.
    auto standard = base64Decode(c.standard, Base64::standard);
    ASSERT_TRUE(standard) << standard.error().text();
    EXPECT_EQ(*standard, c.bytes);
    auto url = base64Decode(c.url, Base64::url);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, c.bytes);
  }
}

// Every byte value at every length up to a hundred comes back as it went, and the URL-safe form
// never holds a character of the standard alphabet's own or padding.
TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= 100; ++length) {
    // Starts 0, 100 and 156 with lengths up to 100 keep each slice inside the 256 bytes; from 156
    // at length 100 the slice ends on the last byte, 255.
    for (std::size_t start : {std::size_t{0}, std::size_t{100}, std::size_t{156}}) {
      const auto slice = std::string_view(bytes).substr(start, length);
      SCOPED_TRACE(testing::Message() << "length " << length << " from " << start);
      auto standard = base64Decode(base64Encode(slice, Base64::standard), Base64::standard);
      ASSERT_TRUE(standard) << standard.error().text();
      EXPECT_EQ(*standard, slice);
      const auto url = base64Encode(slice, Base64::url);
      EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
      auto decoded = base64Decode(url, Base64::url);
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(*decoded, slice);
    }
  }
  // 100 bytes make 33 full quanta and one byte more, so the URL-safe text ends in a two-digit
  // quantum.
  const std::string repeated(100, '\x3e');
  EXPECT_EQ(base64Decode(base64Encode(repeated, Base64::url), Base64::url).value(), repeated);
}

TEST(Base64, DecodingNamesTheFirstBadByte) {
  // In "aG===" the third '=' would put 2 digits and 3 padding in one quantum, so byte 4 is named.
  struct Case {
    const char* text;
    Base64 form;
    const char* error;
  } cases[] = {
      {"aGV-bG8=", Base64::standard, "illegal base64 data at input byte 3"},  // the other alphabet
      {"aGVsbG8", Base64::standard, "illegal base64 data at input byte 7"},   // padding missing
      {"aGVsbG8=aGVs", Base64::standard, "illegal base64 data at input byte 8"},
      {"aG===", Base64::standard, "illegal base64 data at input byte 4"},
      {"a===", Base64::standard, "illegal base64 data at input byte 1"},
      {"####", Base64::standard, "illegal base64 data at input byte 0"},
      {"aGVs\nbG8h", Base64::standard, "illegal base64 data at input byte 4"},
      {"ab+c", Base64::url, "illegal base64 data at input byte 2"},  // the other alphabet
      {"aGVsbG8=", Base64::url, "illegal base64 data at input byte 7"},  // padding
      {"a", Base64::url, "illegal base64 data at input byte 1"},         // a remainder of one
      {"Zm9vY", Base64::url, "illegal base64 data at input byte 5"},
  };
  // Each case must fail; for "Zm9vY" the first quantum decodes, the lone Y leaves one digit, and
  // the end check names the length, 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64Decode(c.text, c.form);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

}  // namespace
}  // namespace veltrano::core
