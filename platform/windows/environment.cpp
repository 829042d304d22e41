// The process environment and the C runtimes' copies of it.
#include <cstdlib>

#include "platform/windows/windows_layer.h"

#include <winternl.h>

// C runtimes that keep an environment copy of their own when an application loads them.
static const wchar_t *const RUNTIME_MODULES[] = {
    L"ucrtbase.dll", L"msvcrt.dll",   L"msvcr80.dll",  L"msvcr90.dll",
    L"msvcr100.dll", L"msvcr110.dll", L"msvcr120.dll",
};

size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity) {
  return GetEnvironmentVariableW(wide(name), wide(value), dword_capacity(capacity));
}

using LoaderLock = LONG(NTAPI *)(ULONG flags, ULONG *state, ULONG_PTR *cookie);
using LoaderUnlock = LONG(NTAPI *)(ULONG flags, ULONG_PTR cookie);

static bool same_module_name(const wchar_t *base, size_t length, const wchar_t *name) {
  for (size_t i = 0; i < length; ++i) {
    wchar_t a = base[i], b = name[i];
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
    if (b == 0 || a != b) return false;
  }
  return name[length] == 0;
}

// The loaded module of this file name (the names are lower case), from the loader's own list
// under the loader's lock: what GetModuleHandleW answers for a name without a path, without the
// search for a file of that name that Wine makes for every name that is not loaded (a third of a
// millisecond each, for most of the seven names, for every variable set).
static HMODULE loaded_module(const wchar_t *name) {
  static HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  static auto lock = reinterpret_cast<LoaderLock>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  static auto unlock = reinterpret_cast<LoaderUnlock>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  ULONG_PTR cookie = 0;
  if (lock == nullptr || unlock == nullptr || lock(0, nullptr, &cookie) < 0)
    return GetModuleHandleW(name);
  HMODULE found = nullptr;
  LIST_ENTRY *modules = &NtCurrentTeb()->ProcessEnvironmentBlock->Ldr->InMemoryOrderModuleList;
  for (LIST_ENTRY *link = modules->Flink; link != modules && found == nullptr; link = link->Flink) {
    auto *module = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
    const wchar_t *path = module->FullDllName.Buffer;
    size_t length = module->FullDllName.Length / sizeof(wchar_t);
    size_t base = length;
    while (base > 0 && path[base - 1] != L'\\' && path[base - 1] != L'/') --base;
    if (path != nullptr && same_module_name(path + base, length - base, name))
      found = static_cast<HMODULE>(module->DllBase);
  }
  unlock(0, cookie);
  return found;
}

// Hands "NAME=value" to the _wputenv of another C runtime module, only if something has already
// loaded it: a runtime that is not loaded has no copy to update.
static void put_loaded_runtime_environment(const wchar_t *module_name, const wchar_t *assignment) {
  HMODULE module = loaded_module(module_name);
  if (module == nullptr) return;
  FARPROC found = GetProcAddress(module, "_wputenv");
  if (found == nullptr) return;
  using PutEnvironment = int(__cdecl *)(const wchar_t *);
  auto put = reinterpret_cast<PutEnvironment>(reinterpret_cast<void (*)()>(found));
  put(assignment);
}

void set_environment_variable(const char16_t *name, const char16_t *value) {
  SetEnvironmentVariableW(wide(name), value == nullptr ? nullptr : wide(value));
  if (value == nullptr) value = u"";
  size_t name_length = 0, value_length = 0;
  while (name[name_length] != 0) ++name_length;
  while (value[value_length] != 0) ++value_length;
  // "NAME=value"; the runtimes keep using the string, so it is never released. Without it no
  // runtime can be told; the process environment is already updated.
  auto *assignment =
      static_cast<wchar_t *>(std::malloc((name_length + value_length + 2) * sizeof(wchar_t)));
  if (assignment == nullptr) return;
  for (size_t i = 0; i < name_length; ++i) assignment[i] = static_cast<wchar_t>(name[i]);
  assignment[name_length] = L'=';
  for (size_t i = 0; i <= value_length; ++i)
    assignment[name_length + 1 + i] = static_cast<wchar_t>(value[i]);
  _wputenv(assignment);
  for (const wchar_t *module : RUNTIME_MODULES) put_loaded_runtime_environment(module, assignment);
}
