// The one UTF-8 / UTF-16 codec of the platform layers, the packer and the fake: which sequences
// count as well formed, and the round trip of bytes that are not UTF-8.
#include "platform/utf8.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

// Feeds byte sequences to decode_utf8_sequence, which returns the length and hands the code point
// back through a pointer, and then checks text_from_bytes and bytes_from_text as a pair. The pair
// must lose nothing: a byte that is not UTF-8 travels through UTF-16 as a lone low surrogate.
struct SequenceCase {
  const char *name;
  std::string bytes;
  size_t length;  // 0: not well formed
  uint32_t code_point;
};

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, AcceptsOnlyTheOneSpellingOfEachCodePoint) {
  const SequenceCase &row = GetParam();
  // Not a valid code point, so a decoder that reports a length without storing a result fails the
  // comparison.
  uint32_t code_point = 0xFFFFFFFFu;
  size_t length = decode_utf8_sequence(reinterpret_cast<const unsigned char *>(row.bytes.data()),
                                       row.bytes.size(), &code_point);
  EXPECT_EQ(length, row.length);
  // For a malformed sequence only the length 0 is checked; the stored value is left open.
  if (row.length != 0) {
    EXPECT_EQ(code_point, row.code_point);
  }
}

// Overlong forms are refused although their bits give a value: C0 AF would be 0x2F, which has the
// one-byte form 2F. F4 90 80 80 would be 0x110000, one past the largest code point.
INSTANTIATE_TEST_SUITE_P(Codec, SequenceTest,
                         ::testing::Values(SequenceCase{"ascii", "A", 1, 0x41},
                                           SequenceCase{"two_bytes", "\xC3\xA9", 2, 0xE9},
                                           SequenceCase{"three_bytes", "\xE2\x82\xAC", 3, 0x20AC},
                                           SequenceCase{"four_bytes", "\xF0\x9F\x98\x80", 4,
                                                        0x1F600},
                                           SequenceCase{"largest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
                                           SequenceCase{"beyond_largest", "\xF4\x90\x80\x80", 0, 0},
                                           SequenceCase{"overlong_two", "\xC0\xAF", 0, 0},
                                           SequenceCase{"overlong_three", "\xE0\x80\xAF", 0, 0},
                                           SequenceCase{"overlong_four", "\xF0\x80\x80\xAF", 0, 0},
                                           SequenceCase{"encoded_surrogate", "\xED\xA0\x80", 0, 0},
                                           SequenceCase{"lone_continuation", "\x80", 0, 0},
                                           SequenceCase{"cut_short", "\xE2\x82", 0, 0},
                                           SequenceCase{"bad_continuation", "\xC3\x41", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Codec, BytesThatAreNotUtf8ComeBackUnchanged) {
  const std::string bytes = "a\xFF\xC3\xA9\x80/\xF0\x9F\x98\x80\xED\xA0\x80";
  std::u16string text = text_from_bytes(bytes.data(), bytes.size());
  // A stray byte b becomes 0xDC00 + b, so FF turns into 0xDCFF. The encoded surrogate ED A0 80 is
  // not taken as 0xD800 but escaped byte by byte, which is what lets it come back unchanged.
  EXPECT_EQ(text, (std::u16string{u'a', 0xDCFF, 0xE9, 0xDC80, u'/', 0xD83D, 0xDE00, 0xDCED, 0xDCA0,
                                  0xDC80}));
  EXPECT_EQ(bytes_from_text(text.data(), text.size()), bytes);
}

TEST(Codec, LoneSurrogatesOtherThanByteEscapesKeepTheirThreeByteForm) {
  // 0xDC00 lies below 0xDC80 to 0xDCFF, the range of escaped bytes, so it is written as ED B0 80
  // and not as a single byte.
  const std::u16string text = {u'x', 0xD800, u'y', 0xDC00};
  EXPECT_EQ(bytes_from_text(text.data(), text.size()), "x\xED\xA0\x80y\xED\xB0\x80");
}

}  // namespace
}  // namespace unit
