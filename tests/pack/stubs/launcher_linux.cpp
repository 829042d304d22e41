// Stand-in for the Linux launcher: prints the payload length and, given paths, writes the
// embedded payload and the entry table's digest there so the test can compare them. It reads
// the embedded record (payload/embedded_record.h) as the launcher does.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" const unsigned char ombrix_embedded_record[];

int main(int argc, char **argv) {
  const unsigned char *record = ombrix_embedded_record;
  __asm__("" : "+r"(record));
  uint64_t size = 0;
  std::memcpy(&size, record + 8, sizeof size);
  std::printf("%llu\n", static_cast<unsigned long long>(size));
  if (argc > 1) {
    std::FILE *f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(record + 256, 1, size, f) != size) return 3;
    std::fclose(f);
  }
  if (argc > 2) {
    std::FILE *f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(record + 16, 1, 32, f) != 32) return 3;
    std::fclose(f);
  }
  return 0;
}
