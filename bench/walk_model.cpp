// A model of the launcher's payload walk, for measuring what changes to it would bring before
// anyone touches the real one. It reads the payload of a packed Linux executable in place (the
// file mapped read-only, as the executable's own read-only data is) and streams it with the same
// libzstd calls and the same fixed sizes: a 131,072-byte decoder output buffer and writes of at
// most 32,768 bytes, one file at a time.
//
//   ombrix-bench-walk MODE EXECUTABLE PAYLOAD_OFFSET TARGET_DIR
//     decode    decode the whole stream into the output buffer, write nothing (decoding floor)
//     walk      what the launcher does: output buffer -> chunk buffer -> write()
//     direct    write() straight from the output buffer when a chunk lies in it whole, through
//               the chunk buffer only when it straddles a refill (same writes, same sizes)
//     release   walk, and drop the compressed input already consumed from the process's memory
//               (madvise MADV_DONTNEED on whole pages, after every MiB of input)
//     both      direct and release together
// Prints the number of files, writes and bytes copied into the chunk buffer; status 0 on success.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t OUTPUT_SIZE = 131072;
constexpr size_t CHUNK_SIZE = 32768;
constexpr size_t RELEASE_STEP = 1 << 20;

unsigned char chunk[CHUNK_SIZE];
ZSTD_DCtx *decoder;
ZSTD_inBuffer input;
unsigned char *output;
size_t fill, taken;
bool release_input;
size_t released;  // bytes of input from the stream start already dropped, page-aligned end
uintptr_t page_size;
unsigned long long write_calls;
unsigned long long gathered;  // bytes that went through the chunk buffer

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "ombrix-bench-walk: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

uint64_t le(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void drop_consumed_input() {
  uintptr_t start = reinterpret_cast<uintptr_t>(input.src);
  uintptr_t first = (start + released + page_size - 1) & ~(page_size - 1);
  uintptr_t end = (start + input.pos) & ~(page_size - 1);
  if (end <= first || end - first < RELEASE_STEP) return;
  madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
  released = end - start;
}

void refill() {
  ZSTD_outBuffer out = {output, OUTPUT_SIZE, 0};
  size_t result = ZSTD_decompressStream(decoder, &out, &input);
  if (ZSTD_isError(result)) {
    std::fprintf(stderr, "ombrix-bench-walk: %s\n", ZSTD_getErrorName(result));
    std::exit(1);
  }
  fill = out.pos;
  taken = 0;
  if (release_input) drop_consumed_input();
}

// The next count bytes of the stream: in place when they lie in the output buffer whole,
// otherwise gathered in the chunk buffer.
void refill_for_entry() {
  do refill();
  while (fill == 0 && input.pos < input.size);
  if (fill == 0) {
    std::fprintf(stderr, "ombrix-bench-walk: the stream is shorter than the entries\n");
    std::exit(1);
  }
}

const unsigned char *stream_bytes(size_t count, bool in_place) {
  if (fill == taken) refill_for_entry();
  if (in_place && fill - taken >= count) {
    const unsigned char *p = output + taken;
    taken += count;
    return p;
  }
  for (size_t done = 0; done < count;) {
    if (fill == taken) refill_for_entry();
    size_t n = fill - taken < count - done ? fill - taken : count - done;
    std::memcpy(chunk + done, output + taken, n);
    gathered += n;
    taken += n;
    done += n;
  }
  return chunk;
}

std::string utf8_name(const unsigned char *units, size_t length) {
  std::string name;
  for (size_t i = 0; i < length; ++i) {
    unsigned u = static_cast<unsigned>(le(units + 2 * i, 2));
    if (u == '\\')
      name += '/';
    else if (u < 0x80)
      name += static_cast<char>(u);
    else
      fail("the model handles ASCII names only");
  }
  return name;
}

void make_parents(const std::string &path, std::string &known) {
  size_t slash = path.rfind('/');
  std::string parent = path.substr(0, slash);
  if (parent == known) return;
  for (size_t i = 1; i <= parent.size(); ++i)
    if (i == parent.size() || parent[i] == '/')
      if (mkdir(parent.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir");
  known = parent;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s decode|walk|direct|release|both EXECUTABLE OFFSET DIR\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  bool decode_only = mode == "decode";
  bool in_place = mode == "direct" || mode == "both";
  release_input = mode == "release" || mode == "both";
  if (!decode_only && !in_place && !release_input && mode != "walk") {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail(argv[2]);
  auto *image = static_cast<const unsigned char *>(
      mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
  if (image == MAP_FAILED) fail("mmap");
  close(fd);
  const unsigned char *blob = image + std::strtoull(argv[3], nullptr, 10);
  uint64_t table_size = le(blob, 8), stream_size = le(blob + 8, 8);
  const unsigned char *cursor = blob + 16, *table_end = cursor + table_size;

  output = static_cast<unsigned char *>(std::malloc(OUTPUT_SIZE));
  decoder = ZSTD_createDCtx();
  input = {table_end, static_cast<size_t>(stream_size), 0};
  if (decode_only) {
    unsigned long long total = 0;
    do {
      refill();
      total += fill;
    } while (input.pos < input.size || fill == OUTPUT_SIZE);
    std::printf("decoded %llu bytes\n", total);
    return 0;
  }

  std::string target = argv[4], known;
  unsigned long long files = 0;
  while (cursor < table_end) {
    uint32_t flags = static_cast<uint32_t>(le(cursor, 4));
    uint64_t size = le(cursor + 4, 8);
    const unsigned char *name = cursor + 12;
    size_t length = 0;
    while (le(name + 2 * length, 2) != 0) ++length;
    cursor = name + 2 * (length + 1);
    std::string path = target + "/" + utf8_name(name, length);
    make_parents(path, known);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) fail(path.c_str());
    for (uint64_t remaining = size; remaining > 0;) {
      size_t count = remaining < CHUNK_SIZE ? static_cast<size_t>(remaining) : CHUNK_SIZE;
      const unsigned char *bytes = stream_bytes(count, in_place);
      if (write(out, bytes, count) != static_cast<ssize_t>(count)) fail("write");
      ++write_calls;
      remaining -= count;
    }
    close(out);
    ++files;
    if (flags & 4) break;
  }
  ZSTD_freeDCtx(decoder);
  std::free(output);
  std::printf("%llu files, %llu writes, %llu bytes through the chunk buffer\n", files, write_calls,
              gathered);
  return 0;
}
