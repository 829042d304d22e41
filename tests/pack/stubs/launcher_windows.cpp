// Stand-in for the Windows launcher archive (wide GUI entry point), same behaviour as
// the Linux one.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" const unsigned char ombrix_payload[];
extern "C" const uint64_t ombrix_payload_size;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::printf("%llu\n", static_cast<unsigned long long>(ombrix_payload_size));
  std::fflush(stdout);
  if (__argc > 1) {
    std::FILE *f = _wfopen(__wargv[1], L"wb");
    if (!f || std::fwrite(ombrix_payload, 1, ombrix_payload_size, f) != ombrix_payload_size)
      return 3;
    std::fclose(f);
  }
  return 0;
}
