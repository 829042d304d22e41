// Linked as the launcher images are: a static constructor and an exception thrown through frames
// of its own, caught again. Both depend on the C library's bindings of the images, the
// constructors on the start-up that runs them and the unwinder on its search for the tables.
#include <cstdio>
#include <stdexcept>
#include <string>

static const std::string constructed("constructed");

__attribute__((noinline)) static void fail_below(int depth) {
  if (depth == 0) throw std::runtime_error("caught");
  fail_below(depth - 1);
  std::puts("not reached");
}

int main() {
  try {
    fail_below(3);
  } catch (const std::exception &error) {
    std::printf("%s %s\n", constructed.c_str(), error.what());
    return 0;
  }
  return 1;
}
