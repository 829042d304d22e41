// Stand-in for the Linux launcher archive: prints the payload length and, given paths,
// writes the linked payload and the entry table's digest there so the test can compare them.
#include <cstdint>
#include <cstdio>

extern "C" const unsigned char ombrix_payload[];
extern "C" const uint64_t ombrix_payload_size;
extern "C" const unsigned char ombrix_payload_table_digest[32];

int main(int argc, char **argv) {
  std::printf("%llu\n", static_cast<unsigned long long>(ombrix_payload_size));
  if (argc > 1) {
    std::FILE *f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(ombrix_payload, 1, ombrix_payload_size, f) != ombrix_payload_size)
      return 3;
    std::fclose(f);
  }
  if (argc > 2) {
    std::FILE *f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(ombrix_payload_table_digest, 1, 32, f) != 32) return 3;
    std::fclose(f);
  }
  return 0;
}
