// Main library for the end-to-end check with the real Linux launcher: prints its
// arguments and a data file unpacked beside it, and returns 7.
#include <cstdio>
#include <string>

extern "C" __attribute__((visibility("default"))) int ombrix_main(int argc, char **argv,
                                                                  const char *library_path) {
  for (int i = 1; i < argc; ++i) std::printf("arg:%s\n", argv[i]);
  std::string dir(library_path);
  dir.erase(dir.rfind('/'));
  std::FILE *f = std::fopen((dir + "/sub/data.txt").c_str(), "rb");
  if (!f) return 90;
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  std::printf("data:%.*s\n", static_cast<int>(n), buf);
  return 7;
}
