// The directory walk that fixes the entry table: main library first, then each
// directory's regular files in UTF-16 order, then its subdirectories in the same order.
#include "pack.h"

#include "host.h"
#include "split.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace pack {

namespace {

// The bracket expression whose '[' lies just before p[at], against c: returns the position after
// its ']' and sets *matched, or npos when it has no ']' (the '[' is then an ordinary character).
// *invalid is set for an unknown character class, which matches nothing.
size_t match_bracket(const std::string &p, size_t at, unsigned char c, bool *matched,
                     bool *invalid) {
  bool negate = false;
  if (at < p.size() && (p[at] == '!' || p[at] == '^')) {
    negate = true;
    ++at;
  }
  bool found = false;
  for (bool first = true;; first = false) {
    if (at >= p.size()) return std::string::npos;
    unsigned char lo = static_cast<unsigned char>(p[at]);
    if (lo == ']' && !first) {
      *matched = found != negate;
      return at + 1;
    }
    if (lo == '[' && at + 1 < p.size() && p[at + 1] == ':') {
      const size_t end = p.find(":]", at + 2);
      if (end != std::string::npos) {
        const std::string name = p.substr(at + 2, end - at - 2);
        int (*const classes[])(int) = {isalnum, isalpha, isblank, iscntrl, isdigit, isgraph,
                                       islower, isprint, ispunct, isspace, isupper, isxdigit};
        const char *const names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                     "lower", "print", "punct", "space", "upper", "xdigit"};
        bool known = false;
        for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
          if (name == names[i]) {
            known = true;
            if (c < 0x80 && classes[i](c)) found = true;
          }
        if (!known) *invalid = true;
        at = end + 2;
        continue;
      }
    }
    if (lo == '\\' && at + 1 < p.size()) lo = static_cast<unsigned char>(p[++at]);
    ++at;
    unsigned char hi = lo;
    if (at + 1 < p.size() && p[at] == '-' && p[at + 1] != ']') {
      at += 1;
      if (p[at] == '\\' && at + 1 < p.size()) ++at;
      hi = static_cast<unsigned char>(p[at++]);
    }
    if (c >= lo && c <= hi) found = true;
  }
}

}  // namespace

// Shell wildcards over bytes, as fnmatch() without flags does in the C locale: the same
// patterns select the same files wherever the packer runs.
bool wildcard_match(const std::string &pattern, const std::string &text) {
  struct Matcher {
    const std::string &p, &s;
    bool invalid = false;
    bool at(size_t pi, size_t si) {
      while (pi < p.size()) {
        char c = p[pi];
        if (c == '*') {
          while (pi < p.size() && p[pi] == '*') ++pi;
          if (pi == p.size()) return true;
          for (size_t k = si; k <= s.size(); ++k)
            if (at(pi, k)) return true;
          return false;
        }
        if (si == s.size()) return false;
        if (c == '?') {
          ++pi;
          ++si;
          continue;
        }
        if (c == '[') {
          bool matched = false;
          const size_t next =
              match_bracket(p, pi + 1, static_cast<unsigned char>(s[si]), &matched, &invalid);
          if (next != std::string::npos) {
            if (!matched || invalid) return false;
            pi = next;
            ++si;
            continue;
          }
        }
        if (c == '\\') {
          if (pi + 1 == p.size()) return false;
          c = p[++pi];
        }
        if (c != s[si]) return false;
        ++pi;
        ++si;
      }
      return si == s.size();
    }
  } matcher{pattern, text};
  return matcher.at(0, 0) && !matcher.invalid;
}

namespace {

// Pattern components against path components; "**" takes any number of them, none included.
bool components_match(const std::vector<std::string> &pattern, size_t p,
                      const std::vector<std::string> &path, size_t at) {
  if (p == pattern.size()) return at == path.size();
  if (pattern[p] == "**") {
    for (size_t skip = at; skip <= path.size(); ++skip)
      if (components_match(pattern, p + 1, path, skip)) return true;
    return false;
  }
  return at < path.size() && wildcard_match(pattern[p], path[at]) &&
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
  std::vector<std::pair<uint64_t, uint64_t>> open_dirs;  // the current descent, against mount loops

  // The first --exclude pattern that leaves rel out, or null.
  const std::string *excluded_by(int dir_fd, const std::string &component, const std::string &rel) {
    int is_dir = -1;  // looked up only for a pattern that asks
    for (const std::string &pattern : excludes) {
      if (pattern.back() == '/' && is_dir < 0) {
        NodeInfo info;
        is_dir = host_stat_at(dir_fd, component, false, &info) && info.kind == NodeKind::Directory;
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
    try {
      check_name_length(name.size(), target, &warning);
    } catch (const Refusal &why) {
      problem(rel, why.what());
      return false;
    }
    if (!warning.empty())
      result.warnings.push_back(display(join_path(app_dir, rel)) + ": " + warning);
    return true;
  }

  // Classifies one directory member; returns false when it is refused or skipped.
  bool classify(int dir_fd, const std::string &rel, const std::string &component, Child &child) {
    NodeInfo st;
    if (!host_stat_at(dir_fd, component, false, &st)) {
      problem(rel, "cannot be examined: " + errno_text(errno));
      return false;
    }
    if (st.kind == NodeKind::Link) {
      if (!host_stat_at(dir_fd, component, true, &st)) {
        const int err = errno;
        if (err == ENOENT)
          problem(rel, "dangling symbolic link");
        else if (err == ELOOP)
          problem(rel, "symbolic link loop");
        else
          problem(rel, "symbolic link cannot be followed: " + errno_text(err));
        return false;
      }
      if (st.kind == NodeKind::Directory) {
        problem(rel, "symbolic link to a directory (only links to regular files can be packed)");
        return false;
      }
      if (st.kind != NodeKind::Regular) {
        problem(rel, "symbolic link to a special file");
        return false;
      }
    }
    if (st.kind == NodeKind::Directory) {
      child.is_dir = true;
      return true;
    }
    if (st.kind != NodeKind::Regular) {
      const char *kind = st.kind == NodeKind::Fifo          ? "a named pipe"
                         : st.kind == NodeKind::Socket      ? "a socket"
                         : st.kind == NodeKind::CharDevice  ? "a character device"
                         : st.kind == NodeKind::BlockDevice ? "a block device"
                                                            : "not a regular file";
      problem(rel, std::string("special file (") + kind + ") cannot be packed");
      return false;
    }
    // Refuse unreadable files now rather than after compressing everything before them.
    if (!HostHandle(host_open_file_at(dir_fd, component)).is_open()) {
      problem(rel, "cannot be read: " + errno_text(errno));
      return false;
    }
    child.size = st.size;
    child.device = st.device;
    child.inode = st.inode;
    return true;
  }

  void walk(int dir_fd, const std::string &rel_dir, const std::u16string &name_dir) {
    result.dirs.push_back(rel_dir);
    std::vector<std::string> listed, members;
    if (!host_list_dir(dir_fd, &listed)) {
      problem(rel_dir, "directory cannot be read: " + errno_text(errno));
      if (listed.empty()) return;
    }
    for (const std::string &component : listed) {
      const std::string rel = rel_dir.empty() ? component : rel_dir + "/" + component;
      if (!excludes.empty() && rel != main_rel && excluded_by(dir_fd, component, rel)) continue;
      members.push_back(component);
    }

    std::vector<Child> files, dirs;
    for (const std::string &component : members) {
      const std::string rel = rel_dir.empty() ? component : rel_dir + "/" + component;
      try {
        check_component(component, target);
      } catch (const Refusal &why) {
        problem(rel, why.what());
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

    if (describe(target).names_ignore_case) check_case_collisions(rel_dir, files, dirs);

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
      const HostHandle sub_dir(host_open_dir_at(dir_fd, sub.native));
      if (!sub_dir.is_open()) {
        problem(rel, "directory cannot be opened: " + errno_text(errno));
        continue;
      }
      NodeInfo st;
      if (!host_fstat(sub_dir.get(), &st)) {
        problem(rel, "directory cannot be examined: " + errno_text(errno));
        continue;
      }
      const auto id = std::make_pair(st.device, st.inode);
      if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
        problem(rel, "directory contains itself (a mount loop)");
        continue;
      }
      open_dirs.push_back(id);
      walk(sub_dir.get(), rel, name);
      open_dirs.pop_back();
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

  // A main library given with the application directory in front ("app/libx.so" for "app"):
  // the name that was meant, as a hint.
  std::string below_app_dir_hint() const {
    std::vector<std::string> top, lib;
    for (const std::string &part : split_at(app_dir, '/'))
      if (!part.empty() && part != ".") top.push_back(part);
    for (const std::string &part : split_at(main_rel, '/'))
      if (!part.empty() && part != ".") lib.push_back(part);
    if (host_is_absolute(app_dir) || top.empty() || lib.size() <= top.size() ||
        !std::equal(top.begin(), top.end(), lib.begin()))
      return "";
    std::string rest;
    for (size_t i = top.size(); i < lib.size(); ++i) rest += (rest.empty() ? "" : "/") + lib[i];
    return "; MAIN_LIBRARY is a name relative to the application directory " + display(app_dir) +
           ": give " + display(rest);
  }

  // The main library: a relative path of valid components naming a regular file.
  bool add_main_library() {
    if (main_rel.empty()) {
      result.problems.push_back("main library name is empty");
      return false;
    }
    if (host_is_absolute(main_rel)) {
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
    for (const std::string &component : split_at(main_rel, '/')) {
      try {
        check_component(component, target);
      } catch (const Refusal &why) {
        problem(main_rel, std::string("main library name: ") + why.what());
        return false;
      }
      std::u16string units;
      utf8_to_utf16(component, units);
      if (!name.empty()) name += u'\\';
      name += units;
    }
    if (!check_length(main_rel, name)) return false;
    const HostHandle file = open_below(app_fd, main_rel);
    if (!file.is_open()) {
      const int err = errno;
      problem(main_rel, err == ENOENT ? "main library does not exist" + below_app_dir_hint()
                                      : "main library cannot be read: " + errno_text(err));
      return false;
    }
    NodeInfo st;
    const bool ok = host_fstat(file.get(), &st) && st.kind == NodeKind::Regular;
    if (!ok) {
      problem(main_rel, "main library is not a regular file");
      return false;
    }
    result.entries.push_back(Entry{main_rel, name, st.size, st.device, st.inode});
    return true;
  }
};

}  // namespace

// Opens a file below the application directory one component at a time, so that deep
// trees work whatever the length of the full path.
namespace {

HostHandle open_components_below(int app_fd, const std::string &rel, bool last_is_file) {
  const std::vector<std::string> components = split_at(rel, '/');
  HostHandle dir;  // the directory reached so far, once below app_fd
  for (size_t i = 0;; ++i) {
    const bool last = i + 1 == components.size();
    const int at = dir.is_open() ? dir.get() : app_fd;
    // A directory swapped for a link after the walk must not lead outside the tree.
    HostHandle next(last && last_is_file ? host_open_file_at(at, components[i])
                                         : host_open_dir_at(at, components[i]));
    if (last || !next.is_open()) return next;
    dir = std::move(next);
  }
}

}  // namespace

HostHandle open_below(int app_fd, const std::string &rel) {
  return open_components_below(app_fd, rel, true);
}

HostHandle open_dir_below(int app_fd, const std::string &rel) {
  return open_components_below(app_fd, rel, false);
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
    return wildcard_match(p, rel.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  if (p[0] == '/') p.erase(0, p.find_first_not_of('/'));
  return components_match(split_at(p, '/'), 0, split_at(rel, '/'), 0);
}

WalkResult walk_app_dir(int app_fd, const std::string &app_dir, const std::string &main_library,
                        Target target, const std::vector<std::string> &excludes) {
  Walker w{app_fd, app_dir, main_library, target, excludes, {}, {}};
  w.add_main_library();
  NodeInfo st;
  if (!host_fstat(app_fd, &st)) {
    w.result.problems.push_back(display(app_dir) +
                                ": application directory cannot be examined: " + errno_text(errno));
    return std::move(w.result);
  }
  w.open_dirs.push_back({st.device, st.inode});
  w.walk(app_fd, "", u"");
  return std::move(w.result);
}

}  // namespace pack
