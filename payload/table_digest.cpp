// SHA-256 (FIPS 180-4): the launcher and the packer both compute the entry table's digest with
// these functions. Where the processor has the SHA instructions the blocks go through them (about
// six times faster than the plain rounds, which every other processor takes); only the functions
// that use them are compiled for them, so the program still runs on a processor without.
#include <cstring>

#include "payload/payload_format.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define OMBRIX_SHA_INSTRUCTIONS 1
#endif

namespace {

const uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// count must lie in 1..31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
uint32_t rotate_right(uint32_t value, int count) {
  return (value >> count) | (value << (32 - count));
}

void compress_block(uint32_t state[8], const uint8_t block[64]) {
  uint32_t schedule[64];
  for (int i = 0; i < 16; ++i)
    schedule[i] =
        static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
        static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotate_right(schedule[i - 15], 7) ^ rotate_right(schedule[i - 15], 18) ^
                  (schedule[i - 15] >> 3);
    uint32_t s1 = rotate_right(schedule[i - 2], 17) ^ rotate_right(schedule[i - 2], 19) ^
                  (schedule[i - 2] >> 10);
    schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    uint32_t choice = (e & f) ^ (~e & g);
    uint32_t t1 = h + sum1 + choice + ROUND_CONSTANTS[i] + schedule[i];
    uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = sum0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#if OMBRIX_SHA_INSTRUCTIONS

// cpuid: SSSE3 and SSE4.1 (leaf 1, ecx) for the byte order and the state's shuffles, SHA (leaf 7,
// ebx) for the rounds.
bool query_sha_instructions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & bit_SSSE3) || !(ecx & bit_SSE4_1)) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_SHA) != 0;
}

// The same rounds as compress_block, four at a time: the state lives in two registers in the
// order the rounds instruction takes (A B E F and C D G H), the schedule in a ring of four
// registers of four words each.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_blocks_with_instructions(
    uint32_t state[8], const uint8_t *blocks, uint64_t count) {
  const __m128i BIG_ENDIAN_WORDS = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    __m128i words[4];
    for (int i = 0; i < 4; ++i)
      words[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), BIG_ENDIAN_WORDS);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      // Words 4i to 4i+3: the block's own for the first four groups, else made in place of
      // words 4i-16 to 4i-13 from those and the twelve after them.
      __m128i &next = words[i & 3];
      if (i >= 4) {
        const __m128i &last = words[(i + 3) & 3];
        __m128i seventh_back = _mm_alignr_epi8(last, words[(i + 2) & 3], 4);
        next = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(next, words[(i + 1) & 3]), seventh_back), last);
      }
      __m128i sum = _mm_add_epi32(
          next, _mm_loadu_si128(reinterpret_cast<const __m128i *>(ROUND_CONSTANTS + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sum, 0x0e));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

// Asked once per process: the answer does not change while it runs.
bool processor_has_sha_instructions() {
#if OMBRIX_SHA_INSTRUCTIONS
  static const bool has = query_sha_instructions();
  return has;
#else
  return false;
#endif
}

void compress_blocks(Sha256 *hash, const uint8_t *blocks, uint64_t count) {
#if OMBRIX_SHA_INSTRUCTIONS
  if (hash->instructions) {
    compress_blocks_with_instructions(hash->state, blocks, count);
    return;
  }
#endif
  for (; count > 0; --count, blocks += 64) compress_block(hash->state, blocks);
}

}  // namespace

// The header is hashed with the table, so a change in either alters the digest. The sum is not
// checked against the blob here; check_payload_table does that before it calls.
void payload_table_digest(const uint8_t *blob, uint64_t table_size,
                          uint8_t digest[TABLE_DIGEST_BYTES]) {
  sha256_digest(blob, PAYLOAD_HEADER_SIZE + table_size, digest);
}

void sha256_begin(Sha256 *hash) {
  static const uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(hash->state, INITIAL_STATE, sizeof INITIAL_STATE);
  hash->pending_size = 0;
  hash->length = 0;
  hash->instructions = processor_has_sha_instructions();
}

void sha256_add(Sha256 *hash, const uint8_t *bytes, uint64_t length) {
  hash->length += length;
  if (hash->pending_size > 0) {
    size_t take = 64 - hash->pending_size;
    if (take > length) take = static_cast<size_t>(length);
    std::memcpy(hash->pending + hash->pending_size, bytes, take);
    hash->pending_size += take;
    bytes += take;
    length -= take;
    if (hash->pending_size < 64) return;
    compress_blocks(hash, hash->pending, 1);
    hash->pending_size = 0;
  }
  uint64_t whole = length / 64;
  compress_blocks(hash, bytes, whole);
  bytes += 64 * whole;
  length -= 64 * whole;
  std::memcpy(hash->pending, bytes, static_cast<size_t>(length));
  hash->pending_size = static_cast<size_t>(length);
}

void sha256_finish(Sha256 *hash, uint8_t digest[TABLE_DIGEST_BYTES]) {
  // The last one or two blocks: the rest of the bytes, 0x80, zeros, the length in bits.
  uint8_t tail[128] = {0};
  size_t rest = hash->pending_size;
  std::memcpy(tail, hash->pending, rest);
  tail[rest] = 0x80;
  size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = hash->length * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress_blocks(hash, tail, tail_size / 64);

  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k)
      digest[4 * i + k] = static_cast<uint8_t>(hash->state[i] >> (24 - 8 * k));
}

void sha256_digest(const uint8_t *bytes, uint64_t length, uint8_t digest[TABLE_DIGEST_BYTES]) {
  Sha256 hash;
  sha256_begin(&hash);
  sha256_add(&hash, bytes, length);
  sha256_finish(&hash, digest);
}
