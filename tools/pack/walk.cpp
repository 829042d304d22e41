// The directory walk that fixes the entry table: main library first, then each
// directory's regular files in UTF-16 order, then its subdirectories in the same order.
#include "pack.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

namespace {

std::vector<std::string> split_components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Pattern components against path components; "**" takes any number of them, none included.
bool components_match(const std::vector<std::string> &pattern, size_t p,
                      const std::vector<std::string> &path, size_t at) {
  if (p == pattern.size()) return at == path.size();
  if (pattern[p] == "**") {
    for (size_t skip = at; skip <= path.size(); ++skip)
      if (components_match(pattern, p + 1, path, skip)) return true;
    return false;
  }
  return at < path.size() && fnmatch(pattern[p].c_str(), path[at].c_str(), 0) == 0 &&
         components_match(pattern, p + 1, path, at + 1);
}

struct Child {
  std::string native;   // component bytes
  std::u16string name;  // component in UTF-16
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t device = 0, inode = 0;
};

struct Walker {
  int app_fd;
  std::string app_dir;
  std::string main_rel;
  Target target;
  const std::vector<std::string> &excludes;
  WalkResult result;
  std::vector<std::pair<dev_t, ino_t>> open_dirs;  // the current descent, against mount loops

  // The first --exclude pattern that leaves rel out, or null.
  const std::string *excluded_by(int dir_fd, const std::string &component, const std::string &rel) {
    int is_dir = -1;  // looked up only for a pattern that asks
    for (const std::string &pattern : excludes) {
      if (pattern.back() == '/' && is_dir < 0) {
        struct stat st;
        is_dir = fstatat(dir_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (exclude_matches(pattern, rel, is_dir == 1)) return &pattern;
    }
    return nullptr;
  }

  void problem(const std::string &rel, const std::string &why) {
    result.problems.push_back(display(join_path(app_dir, rel)) + ": " + why);
  }

  // False, with the refusal recorded, for a name that can never be unpacked; notes a warning
  // for one that leaves little room for the temporary directory.
  bool check_length(const std::string &rel, const std::u16string &name) {
    std::string warning;
    const std::string why = check_name_length(name.size(), target, &warning);
    if (!why.empty()) {
      problem(rel, why);
      return false;
    }
    if (!warning.empty())
      result.warnings.push_back(display(join_path(app_dir, rel)) + ": " + warning);
    return true;
  }

  // Classifies one directory member; returns false when it is refused or skipped.
  bool classify(int dir_fd, const std::string &rel, const std::string &component, Child &child) {
    struct stat st;
    if (fstatat(dir_fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      problem(rel, "cannot be examined: " + errno_text(errno));
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (fstatat(dir_fd, component.c_str(), &st, 0) != 0) {
        const int err = errno;
        if (err == ENOENT)
          problem(rel, "dangling symbolic link");
        else if (err == ELOOP)
          problem(rel, "symbolic link loop");
        else
          problem(rel, "symbolic link cannot be followed: " + errno_text(err));
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        problem(rel, "symbolic link to a directory (only links to regular files can be packed)");
        return false;
      }
      if (!S_ISREG(st.st_mode)) {
        problem(rel, "symbolic link to a special file");
        return false;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      child.is_dir = true;
      return true;
    }
    if (!S_ISREG(st.st_mode)) {
      const char *kind = S_ISFIFO(st.st_mode)   ? "a named pipe"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                         : S_ISCHR(st.st_mode)  ? "a character device"
                         : S_ISBLK(st.st_mode)  ? "a block device"
                                                : "not a regular file";
      problem(rel, std::string("special file (") + kind + ") cannot be packed");
      return false;
    }
    // Refuse unreadable files now rather than after compressing everything before them.
    const int fd = openat(dir_fd, component.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      problem(rel, "cannot be read: " + errno_text(errno));
      return false;
    }
    close(fd);
    child.size = static_cast<uint64_t>(st.st_size);
    child.device = st.st_dev;
    child.inode = st.st_ino;
    return true;
  }

  void walk(int dir_fd, const std::string &rel_dir, const std::u16string &name_dir) {
    result.dirs.push_back(rel_dir);
    const int list_fd = dup(dir_fd);
    DIR *dir = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (!dir) {
      if (list_fd >= 0) close(list_fd);
      problem(rel_dir, "directory cannot be read: " + errno_text(errno));
      return;
    }
    std::vector<std::string> members;
    for (;;) {
      errno = 0;
      const dirent *de = readdir(dir);
      if (!de) {
        if (errno != 0) problem(rel_dir, "directory cannot be read: " + errno_text(errno));
        break;
      }
      const std::string component = de->d_name;
      if (component == "." || component == "..") continue;
      const std::string rel = rel_dir.empty() ? component : rel_dir + "/" + component;
      if (!excludes.empty() && rel != main_rel && excluded_by(dir_fd, component, rel)) continue;
      members.push_back(component);
    }
    closedir(dir);

    std::vector<Child> files, dirs;
    for (const std::string &component : members) {
      const std::string rel = rel_dir.empty() ? component : rel_dir + "/" + component;
      const std::string why = check_component(component, target);
      if (!why.empty()) {
        problem(rel, why);
        continue;
      }
      Child child;
      child.native = component;
      utf8_to_utf16(component, child.name);
      if (!classify(dir_fd, rel, component, child)) continue;
      (child.is_dir ? dirs : files).push_back(child);
    }
    const auto by_units = [](const Child &a, const Child &b) { return a.name < b.name; };
    std::sort(files.begin(), files.end(), by_units);
    std::sort(dirs.begin(), dirs.end(), by_units);

    if (target == Target::Windows) check_case_collisions(rel_dir, files, dirs);

    for (const Child &file : files) {
      const std::string rel = rel_dir.empty() ? file.native : rel_dir + "/" + file.native;
      if (rel == main_rel) continue;
      const std::u16string name = name_dir.empty() ? file.name : name_dir + u"\\" + file.name;
      if (!check_length(rel, name)) continue;
      result.entries.push_back(Entry{rel, name, file.size, file.device, file.inode});
    }
    for (const Child &sub : dirs) {
      const std::string rel = rel_dir.empty() ? sub.native : rel_dir + "/" + sub.native;
      const std::u16string name = name_dir.empty() ? sub.name : name_dir + u"\\" + sub.name;
      const int sub_fd =
          openat(dir_fd, sub.native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_fd < 0) {
        problem(rel, "directory cannot be opened: " + errno_text(errno));
        continue;
      }
      struct stat st;
      if (fstat(sub_fd, &st) != 0) {
        problem(rel, "directory cannot be examined: " + errno_text(errno));
        close(sub_fd);
        continue;
      }
      const auto id = std::make_pair(st.st_dev, st.st_ino);
      if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
        problem(rel, "directory contains itself (a mount loop)");
        close(sub_fd);
        continue;
      }
      open_dirs.push_back(id);
      walk(sub_fd, rel, name);
      open_dirs.pop_back();
      close(sub_fd);
    }
  }

  void check_case_collisions(const std::string &rel_dir, const std::vector<Child> &files,
                             const std::vector<Child> &dirs) {
    std::vector<const Child *> all;
    for (const Child &c : files) all.push_back(&c);
    for (const Child &c : dirs) all.push_back(&c);
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t k = i + 1; k < all.size(); ++k)
        if (windows_names_collide(all[i]->name, all[k]->name)) {
          const std::string rel = rel_dir.empty() ? all[k]->native : rel_dir + "/" + all[k]->native;
          problem(rel, "differs from '" + display(all[i]->native) +
                           "' only in case, which Windows file names do not distinguish");
        }
  }

  // The main library: a relative path of valid components naming a regular file.
  bool add_main_library() {
    if (main_rel.empty()) {
      result.problems.push_back("main library name is empty");
      return false;
    }
    if (main_rel.front() == '/') {
      result.problems.push_back(
          display(main_rel) + ": main library lies outside the application directory " +
          display(app_dir) + "; give its path relative to the application directory");
      return false;
    }
    for (const std::string &pattern : excludes)
      if (exclude_matches(pattern, main_rel, false)) {
        problem(main_rel, "main library is left out by --exclude '" + display(pattern) +
                              "'; it is always packed, so narrow the pattern");
        return false;
      }
    std::u16string name;
    size_t start = 0;
    for (;;) {
      const size_t slash = main_rel.find('/', start);
      const std::string component =
          main_rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      const std::string why = check_component(component, target);
      if (!why.empty()) {
        problem(main_rel, "main library name: " + why);
        return false;
      }
      std::u16string units;
      utf8_to_utf16(component, units);
      if (!name.empty()) name += u'\\';
      name += units;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!check_length(main_rel, name)) return false;
    const int fd = open_below(app_fd, main_rel);
    if (fd < 0) {
      const int err = errno;
      problem(main_rel, err == ENOENT ? "main library does not exist"
                                      : "main library cannot be read: " + errno_text(err));
      return false;
    }
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!ok) {
      problem(main_rel, "main library is not a regular file");
      return false;
    }
    result.entries.push_back(
        Entry{main_rel, name, static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino});
    return true;
  }
};

}  // namespace

// Opens a file below the application directory one component at a time, so that deep
// trees work whatever the length of the full path.
int open_below(int app_fd, const std::string &rel) {
  int dir_fd = app_fd;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string component =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int fd;
    if (slash == std::string::npos) {
      fd = openat(dir_fd, component.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } else {
      // A directory swapped for a link after the walk must not lead outside the tree.
      fd = openat(dir_fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int err = errno;
    if (dir_fd != app_fd) close(dir_fd);
    if (fd < 0) {
      errno = err;
      return -1;
    }
    if (slash == std::string::npos) return fd;
    dir_fd = fd;
    start = slash + 1;
  }
}

// A pattern without '/' names a file or directory at any depth, one with '/' a path below the
// application directory; a trailing '/' matches directories only.
bool exclude_matches(const std::string &pattern, const std::string &rel, bool is_dir) {
  std::string p = pattern;
  if (!p.empty() && p.back() == '/') {
    if (!is_dir) return false;
    while (!p.empty() && p.back() == '/') p.pop_back();
  }
  if (p.empty()) return false;
  if (p.find('/') == std::string::npos) {
    const size_t slash = rel.rfind('/');
    return fnmatch(p.c_str(), rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), 0) == 0;
  }
  if (p[0] == '/') p.erase(0, p.find_first_not_of('/'));
  return components_match(split_components(p), 0, split_components(rel), 0);
}

WalkResult walk_app_dir(int app_fd, const std::string &app_dir, const std::string &main_library,
                        Target target, const std::vector<std::string> &excludes) {
  Walker w{app_fd, app_dir, main_library, target, excludes, {}, {}};
  w.add_main_library();
  struct stat st;
  if (fstat(app_fd, &st) != 0) {
    w.result.problems.push_back(display(app_dir) +
                                ": application directory cannot be examined: " + errno_text(errno));
    return std::move(w.result);
  }
  w.open_dirs.push_back({st.st_dev, st.st_ino});
  w.walk(app_fd, "", u"");
  return std::move(w.result);
}

}  // namespace pack
