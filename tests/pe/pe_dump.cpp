// Prints what the tests check of a packed Windows executable, one "key=value" line each, for the
// shell tests: subsystem, header time stamp, whether the header checksum fits the bytes, and the
// version resource (numbers, then every string as UTF-8).
//   ombrix_pe_dump EXECUTABLE
#include <cstdio>
#include <exception>
#include <string>

#include "tests/pe/pe_reader.h"

namespace {

// Surrogate pairs are joined into one code point before the byte length is chosen; a surrogate
// without its partner takes the three-byte form.
std::string utf8(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // The bounds test must come before text[i + 1] is read, and ++i consumes the low half: D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Shifts bind tighter than |, so U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Expects four numbers, most significant first, the order parse_version_resource stores them in.
std::string dotted(const uint16_t numbers[4]) {
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ombrix_pe_dump EXECUTABLE\n");
    return 2;
  }
  // The reader throws on damaged input, possibly after some lines are printed, so only exit status
  // 0 means complete output.
  try {
    const pe::PeImage image = pe::load_pe(argv[1]);
    std::printf("subsystem=%u\n", image.subsystem);
    std::printf("time_stamp=%u\n", image.time_stamp);
    std::printf("checksum_valid=%d\n", image.checksum == pe::computed_checksum(image) ? 1 : 0);
    const std::vector<pe::Resource> all = pe::resources(image);
    const pe::Resource *version = pe::find_resource(all, pe::RT_VERSION, 1);
    // A missing version resource is no error: the output just ends after the three header lines.
    if (version == nullptr) return 0;
    const pe::VersionResource info = pe::parse_version_resource(version->data);
    std::printf("file_version=%s\n", dotted(info.file_version).c_str());
    std::printf("product_version=%s\n", dotted(info.product_version).c_str());
    // The map yields keys in sorted order, not file order; a key repeated across string tables
    // shows its last value.
    for (const auto &[key, value] : info.strings)
      std::printf("string.%s=%s\n", key.c_str(), utf8(value).c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ombrix_pe_dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
