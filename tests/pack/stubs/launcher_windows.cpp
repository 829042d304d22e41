// Stand-in for the Windows launcher (wide GUI entry point), same behaviour as the Linux one.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" const unsigned char ombrix_embedded_record[];

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const unsigned char *record = ombrix_embedded_record;
  __asm__("" : "+r"(record));
  uint64_t size = 0;
  std::memcpy(&size, record + 8, sizeof size);
  std::printf("%llu\n", static_cast<unsigned long long>(size));
  std::fflush(stdout);
  if (__argc > 1) {
    std::FILE *f = _wfopen(__wargv[1], L"wb");
    if (!f || std::fwrite(record + 256, 1, size, f) != size) return 3;
    std::fclose(f);
  }
  return 0;
}
