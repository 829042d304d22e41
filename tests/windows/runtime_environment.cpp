// Driver (e): the Windows layer's set_environment_variable against C runtimes loaded into the
// process: ucrtbase.dll, which this program loads before it sets anything, and msvcrt.dll, its
// own. Each must see a variable set and then removed, as the application's code would.
//   ombrix_runtime_environment.exe RESULT_FILE
// RESULT_FILE gets "<runtime>.set=<value or (none)>" and "<runtime>.removed=<...>" lines.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

using GetEnvironment = wchar_t *(__cdecl *)(const wchar_t *);

std::string value_in(HMODULE runtime, const wchar_t *name) {
  auto get = reinterpret_cast<GetEnvironment>(
      reinterpret_cast<void (*)()>(GetProcAddress(runtime, "_wgetenv")));
  if (get == nullptr) return "(no _wgetenv)";
  const wchar_t *value = get(name);
  if (value == nullptr) return "(none)";
  std::string text;
  for (; *value != 0; ++value) text += static_cast<char>(*value);
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 2) return 2;
  HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
  HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
  if (ucrt == nullptr || msvcrt == nullptr) return 3;
  const wchar_t *name = L"OMBRIX_RUNTIME_PROBE";
  std::string report;
  set_environment_variable(u"OMBRIX_RUNTIME_PROBE", u"probe-value");
  report += "ucrtbase.set=" + value_in(ucrt, name) + "\n";
  report += "msvcrt.set=" + value_in(msvcrt, name) + "\n";
  set_environment_variable(u"OMBRIX_RUNTIME_PROBE", nullptr);
  report += "ucrtbase.removed=" + value_in(ucrt, name) + "\n";
  report += "msvcrt.removed=" + value_in(msvcrt, name) + "\n";
  FILE *result = _wfopen(arguments[1], L"wb");
  if (result == nullptr) return 4;
  std::fwrite(report.data(), 1, report.size(), result);
  std::fclose(result);
  return 0;
}
