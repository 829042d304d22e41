// The user's folders, the absolute and final forms of paths, and the executable's own path.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

// The value of a variable that holds an absolute path, or null.
static const char *absolute_variable(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

static void remove_trailing_slashes(std::string *path) {
  while (!path->empty() && path->back() == '/') path->pop_back();
}

size_t get_temp_directory(char16_t *output, size_t room) {
  const char *variable = absolute_variable("TMPDIR");
  std::string directory = variable != nullptr ? variable : "/tmp";
  remove_trailing_slashes(&directory);
  directory.push_back('/');
  std::u16string text = text_from_native(directory.c_str());
  if (text.size() >= room) {
    record_error(ENAMETOOLONG);
    return 0;
  }
  return deliver_text(text, output, room);
}

// $HOME, else the home directory of the user's passwd entry.
static bool home_directory(std::string *home) {
  const char *variable = absolute_variable("HOME");
  if (variable != nullptr) {
    *home = variable;
    return true;
  }
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry = {};
    struct passwd *found = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
      record_error(error != 0 ? error : ENOENT);
      return false;
    }
    *home = entry.pw_dir;
    return true;
  }
}

static bool deliver_folder(const std::string &folder, char16_t *output, size_t capacity) {
  if (deliver_text(text_from_native(folder.c_str()), output, capacity) >= capacity) {
    record_error(ENAMETOOLONG);
    return false;
  }
  return true;
}

bool get_profile_directory(char16_t *output, size_t capacity) {
  std::string home;
  return home_directory(&home) && deliver_folder(home, output, capacity);
}

bool get_local_app_data_directory(char16_t *output, size_t capacity) {
  const char *variable = absolute_variable("XDG_CACHE_HOME");
  if (variable != nullptr) return deliver_folder(variable, output, capacity);
  std::string cache;
  if (!home_directory(&cache)) return false;
  remove_trailing_slashes(&cache);
  cache += "/.cache";
  return deliver_folder(cache, output, capacity);
}

static bool current_directory(std::u16string *directory) {
  char *native = getcwd(nullptr, 0);
  if (native == nullptr) {
    record_error(errno);
    return false;
  }
  *directory = text_from_native(native);
  std::free(native);
  return true;
}

// Lexical only: nothing but the current directory is asked of the file system, so the path need
// not exist and links in it are kept.
size_t get_full_path(const char16_t *path, char16_t *output, size_t capacity) {
  std::u16string input(path);
  if (input.empty()) {
    record_error(ENOENT);
    return 0;
  }
  if (input[0] != u'/') {
    std::u16string directory;
    if (!current_directory(&directory)) return 0;
    input = directory + u'/' + input;
  }
  std::u16string result;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find(u'/', start);
    if (end == std::u16string::npos) end = input.size();
    std::u16string element = input.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == u".") continue;
    if (element == u"..") {
      size_t last = result.rfind(u'/');
      result.erase(last == std::u16string::npos ? 0 : last);
      continue;
    }
    result += u'/';
    result += element;
  }
  // As with the system's own absolute form, a trailing separator stays.
  if (result.empty() || input.back() == u'/') result += u'/';
  return deliver_text(result, output, capacity);
}

size_t get_executable_file_name(char16_t *buffer, size_t size) {
  std::string target;
  if (!read_link_text(AT_FDCWD, "/proc/self/exe", &target)) return 0;
  if (size == 0) {
    record_error(ENAMETOOLONG);
    return 0;
  }
  std::u16string text = text_from_native(target.c_str());
  if (text.size() < size) return deliver_text(text, buffer, size);
  // Cut to the buffer and terminated, as the module file name query does.
  std::memcpy(buffer, text.data(), (size - 1) * sizeof(char16_t));
  buffer[size - 1] = 0;
  record_error(ENAMETOOLONG);
  return size;
}

FinalPathResult query_final_path(const char16_t *path, char16_t *output, size_t capacity,
                                 size_t *length) {
  std::string native = native_from_text(path);
  int file = open(native.c_str(), O_PATH | O_CLOEXEC);
  if (file < 0) {
    record_error(errno);
    return FinalPathResult::cannot_open;
  }
  struct stat status = {};
  bool directory = fstat(file, &status) == 0 && S_ISDIR(status.st_mode);
  close(file);
  // A directory cannot be opened as a file: the path stays as it is.
  if (directory) {
    record_error(EISDIR);
    return FinalPathResult::cannot_open;
  }
  char *real = realpath(native.c_str(), nullptr);
  if (real == nullptr) {
    record_error(errno);
    *length = 0;
    return FinalPathResult::queried;
  }
  *length = deliver_text(text_from_native(real), output, capacity);
  std::free(real);
  return FinalPathResult::queried;
}

// Paths have no second, short spelling here; only an existing path has a "short form".
size_t get_short_path(const char16_t *path, char16_t *output, size_t size) {
  struct stat status = {};
  if (stat(native_from_text(path).c_str(), &status) != 0) {
    record_error(errno);
    return 0;
  }
  return deliver_text(std::u16string(path), output, size);
}
