// Times the launcher's entry table check on a packed executable: the SHA-256 of the payload
// header and the entry table, computed by the launcher's own code as it does before unpacking.
//
//   ombrix-bench-table EXECUTABLE OFFSET
// OFFSET is the payload's position in the file. Prints "table_bytes=<T> check_ns=<one check>",
// the median of 101 checks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "payload/table_check.h"

static long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s EXECUTABLE OFFSET\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t offset = std::strtoull(argv[2], nullptr, 10);
  if (offset + 16 > file.size()) {
    std::fprintf(stderr, "%s: no payload at %zu\n", argv[0], offset);
    return 2;
  }
  const auto *blob = reinterpret_cast<const uint8_t *>(file.data()) + offset;
  uint64_t table_size = 0;
  for (int i = 7; i >= 0; --i) table_size = table_size << 8 | blob[i];
  if (table_size > file.size() - offset - 16) {
    std::fprintf(stderr, "%s: the table does not fit\n", argv[0]);
    return 2;
  }
  std::vector<long long> times;
  uint8_t digest[TABLE_DIGEST_BYTES];
  unsigned sink = 0;
  for (int run = 0; run < 101; ++run) {
    long long start = now_ns();
    payload_table_digest(blob, table_size, digest);
    times.push_back(now_ns() - start);
    sink += digest[0];
  }
  std::nth_element(times.begin(), times.begin() + 50, times.end());
  std::printf("table_bytes=%llu check_ns=%lld sink=%u\n",
              static_cast<unsigned long long>(table_size), times[50], sink);
  return 0;
}
