// Which directories a running process uses: a loaded library or a running program cannot be
// opened for writing, and a file that someone has open cannot be opened without sharing. Marks
// can be lost (a process may close what it inherited, or start another program from the
// directory and end); these cannot.
#include <new>

#include "platform/windows/windows_layer.h"

namespace {

// The path being looked at, and the room that its long form needs.
struct TreeWalk {
  char16_t path[PATH_CAPACITY];
  wchar_t scratch[LONG_PATH_CAPACITY];
};

// Writing is what a mapped image refuses; a read-only file refuses it anyway, so it is asked
// for deletion, which only open handles refuse. Nothing is written either way.
bool file_in_use(TreeWalk *walk, DWORD attributes) {
  DWORD access = (attributes & FILE_ATTRIBUTE_READONLY) ? DELETE : FILE_WRITE_DATA;
  HANDLE file = CreateFileW(long_path_form(walk->path, walk->scratch), access, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool append(char16_t *path, size_t at, const wchar_t *name) {
  size_t i = 0;
  for (; name[i] != 0; ++i) {
    if (at + i + 1 >= PATH_CAPACITY) return false;
    path[at + i] = static_cast<char16_t>(name[i]);
  }
  path[at + i] = 0;
  return true;
}

// The tree below walk->path (length units), stopping at the first file in use. Links are
// neither followed nor asked: the removal takes them as links.
bool tree_in_use(TreeWalk *walk, size_t length) {
  if (!append(walk->path, length, L"\\*")) return true;
  WIN32_FIND_DATAW entry;
  HANDLE search =
      FindFirstFileExW(long_path_form(walk->path, walk->scratch), FindExInfoBasic, &entry,
                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  walk->path[length] = 0;
  if (search == INVALID_HANDLE_VALUE) return true;
  bool in_use = false;
  do {
    const wchar_t *name = entry.cFileName;
    if ((name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0))
      continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    walk->path[length] = u'\\';
    if (!append(walk->path, length + 1, name)) {
      in_use = true;
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      size_t below = length + 1;
      while (walk->path[below] != 0) ++below;
      in_use = tree_in_use(walk, below);
    } else {
      in_use = file_in_use(walk, entry.dwFileAttributes);
    }
    walk->path[length] = 0;
  } while (!in_use && FindNextFileW(search, &entry));
  FindClose(search);
  return in_use;
}

}  // namespace

bool started_before_directory(const char16_t *) { return false; }

void find_directories_in_use(const char16_t *const *directories, size_t count, bool *in_use) {
  auto *walk = new (std::nothrow) TreeWalk;
  for (size_t i = 0; i < count; ++i) {
    in_use[i] = true;
    if (walk == nullptr) continue;
    size_t length = 0;
    for (; directories[i][length] != 0 && length + 1 < PATH_CAPACITY; ++length)
      walk->path[length] = directories[i][length];
    if (directories[i][length] != 0) continue;
    walk->path[length] = 0;
    in_use[i] = tree_in_use(walk, length);
  }
  delete walk;
}
