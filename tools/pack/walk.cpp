// The directory walk that fixes the entry table: main library first, then each
// directory's regular files in UTF-16 order, then its subdirectories in the same order.
#include "pack.h"

#include "host.h"
#include "split.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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
    // A ']' in first place, also right after '!' or '^', is an ordinary member, so "[]a]" matches
    // ']' or 'a', and "[!]]" matches a byte other than ']'.
    if (lo == ']' && !first) {
      *matched = found != negate;
      return at + 1;
    }
    // For "[[:digit:]x]", at is 1, end is 8, the name is the five bytes from 3, and scanning goes
    // on at 10, the 'x'. Without a closing ":]" the '[' is an ordinary member.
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
    // The escape is resolved after the test for ']', so "[\]a]" holds ']' and 'a' instead of
    // ending at the first ']'.
    if (lo == '\\' && at + 1 < p.size()) lo = static_cast<unsigned char>(p[++at]);
    ++at;
    unsigned char hi = lo;
    // A '-' just before the closing ']' is an ordinary member: "[a-]" matches 'a' or '-'. A
    // reversed range such as "[z-a]" matches nothing, as no byte is both at least 'z' and at most
    // 'a'.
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
  // Walks pattern and text side by side and recurses only at a '*'. invalid outlives a failed
  // branch: once an attempt meets an unknown class, the whole match is refused, even if a
  // different split of the text would succeed.
  struct Matcher {
    const std::string &p, &s;
    bool invalid = false;
    bool at(size_t pi, size_t si) {
      while (pi < p.size()) {
        char c = p[pi];
        if (c == '*') {
          while (pi < p.size() && p[pi] == '*') ++pi;
          if (pi == p.size()) return true;
          // The rest of the pattern is tried at each position from here on, the shortest take
          // first: "*.so" against "a.so" fails at k = 0, where '.' meets 'a', and succeeds at k =
          // 1.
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

// One accepted member of the directory being walked. size, device and inode are set for files
// only; for a link they are those of its target.
struct Child {
  std::string native;   // component bytes
  std::u16string name;  // component in UTF-16
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t device = 0, inode = 0;
};

// What the walk of one directory found, in the order a walk of the whole tree from the top finds
// it: the directories are walked by several threads at once, and their findings are put together
// in that order afterwards, so the table, the refusals and the warnings do not depend on which
// thread was faster.
struct DirectoryFindings;
struct Finding {
  enum Kind { Problem, Warning, File, Directory, Subdirectory } kind;
  std::string text;  // a problem or warning; the directory's path for Directory
  Entry entry;       // File
  std::unique_ptr<DirectoryFindings> sub;  // Subdirectory: what its walk found
};
struct DirectoryFindings {
  std::vector<Finding> found;
};

// The directories on the way from the top to a directory, each by its file id, against mount
// loops; shared by the directories below it.
struct Ancestor {
  std::pair<uint64_t, uint64_t> id;
  std::shared_ptr<const Ancestor> up;
};

// A directory still to be walked: it opens itself, from its parent's handle while that is held.
struct DirectoryJob {
  DirectoryFindings *findings;
  std::string rel;
  std::u16string name;
  std::string component;
  std::shared_ptr<const HostHandle> parent;  // null: opened from the top by its path
  std::shared_ptr<const Ancestor> ancestors;
};

// The parents' handles held for their members to be opened from: bounded, so that a wide tree
// does not run out of handles (the threads are bounded by walk_threads).
constexpr int MAX_HELD_PARENTS = 64;

struct Walker {
  int app_fd;
  std::string app_dir;
  std::string main_rel;
  Target target;
  const std::vector<std::string> &excludes;
  WalkResult result;

  std::mutex mutex;
  std::condition_variable more;
  std::vector<DirectoryJob> jobs;  // taken from the back: the tree is walked depth first
  size_t running = 0;
  int held_parents = 0;
  std::exception_ptr failure;  // the first failure of a walking thread ends the walk

  // The first --exclude pattern that leaves rel out, or null.
  const std::string *excluded_by(int dir_fd, const std::string &component, const std::string &rel) {
    int is_dir = -1;  // looked up only for a pattern that asks
    for (const std::string &pattern : excludes) {
      if (pattern.back() == '/' && is_dir < 0) {
        NodeInfo info;
        // Looked up without following links, so a link to a directory is no directory to a pattern
        // with a trailing '/'. A failed lookup counts as none either.
        is_dir = host_stat_at(dir_fd, component, false, &info) && info.kind == NodeKind::Directory;
      }
      if (exclude_matches(pattern, rel, is_dir == 1)) return &pattern;
    }
    return nullptr;
  }

  void problem(DirectoryFindings &log, const std::string &rel, const std::string &why) {
    log.found.push_back({Finding::Problem, display(join_path(app_dir, rel)) + ": " + why, {}, {}});
  }

  // False, with the refusal recorded, for a name that can never be unpacked; notes a warning
  // for one that leaves little room for the temporary directory.
  bool check_length(DirectoryFindings &log, const std::string &rel, const std::u16string &name) {
    std::string warning;
    try {
      check_name_length(name.size(), target, &warning);
    } catch (const Refusal &why) {
      problem(log, rel, why.what());
      return false;
    }
    if (!warning.empty())
      log.found.push_back(
          {Finding::Warning, display(join_path(app_dir, rel)) + ": " + warning, {}, {}});
    return true;
  }

  // Classifies one directory member; returns false when it is refused or skipped.
  bool classify(DirectoryFindings &log, int dir_fd, const std::string &rel,
                const std::string &component, Child &child) {
    NodeInfo st;
    if (!host_stat_at(dir_fd, component, false, &st)) {
      problem(log, rel, "cannot be examined: " + errno_text(errno));
      return false;
    }
    if (st.kind == NodeKind::Link) {
      if (!host_stat_at(dir_fd, component, true, &st)) {
        const int err = errno;
        if (err == ENOENT)
          problem(log, rel, "dangling symbolic link");
        else if (err == ELOOP)
          problem(log, rel, "symbolic link loop");
        else
          problem(log, rel, "symbolic link cannot be followed: " + errno_text(err));
        return false;
      }
      if (st.kind == NodeKind::Directory) {
        problem(log, rel,
                "symbolic link to a directory (only links to regular files can be packed)");
        return false;
      }
      if (st.kind != NodeKind::Regular) {
        problem(log, rel, "symbolic link to a special file");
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
      problem(log, rel, std::string("special file (") + kind + ") cannot be packed");
      return false;
    }
    // Refuse unreadable files now rather than after compressing everything before them.
    if (!HostHandle(host_open_file_at(dir_fd, component)).is_open()) {
      problem(log, rel, "cannot be read: " + errno_text(errno));
      return false;
    }
    child.size = st.size;
    child.device = st.device;
    child.inode = st.inode;
    return true;
  }

  // Opens the job's directory and walks it; what lies below goes back as jobs of their own.
  void walk_job(DirectoryJob &job) {
    DirectoryFindings &log = *job.findings;
    // An unopened parent handle stands for the top, app_fd.
    HostHandle dir = !job.parent ? open_dir_below(app_fd, job.rel)
                                 : HostHandle(host_open_dir_at(
                                       job.parent->is_open() ? job.parent->get() : app_fd,
                                       job.component));
    job.parent.reset();  // the parent's handle is given up once its last member is open
    if (!dir.is_open()) {
      problem(log, job.rel, "directory cannot be opened: " + errno_text(errno));
      return;
    }
    NodeInfo st;
    if (!host_fstat(dir.get(), &st)) {
      problem(log, job.rel, "directory cannot be examined: " + errno_text(errno));
      return;
    }
    const auto id = std::make_pair(st.device, st.inode);
    for (const Ancestor *a = job.ancestors.get(); a; a = a->up.get())
      if (a->id == id) {
        problem(log, job.rel, "directory contains itself (a mount loop)");
        return;
      }
    walk(log, std::move(dir), app_fd, job.rel, job.name,
         std::make_shared<const Ancestor>(Ancestor{id, job.ancestors}));
  }

  // Walks one directory: dir is its handle, which its subdirectories may keep; the top has none
  // and is read through top_fd, which outlives the walk.
  void walk(DirectoryFindings &log, HostHandle dir, int top_fd, const std::string &rel_dir,
            const std::u16string &name_dir, const std::shared_ptr<const Ancestor> &ancestors) {
    const int dir_fd = dir.is_open() ? dir.get() : top_fd;
    log.found.push_back({Finding::Directory, rel_dir, {}, {}});
    std::vector<std::string> listed, members;
    if (!host_list_dir(dir_fd, &listed)) {
      problem(log, rel_dir, "directory cannot be read: " + errno_text(errno));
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
        problem(log, rel, why.what());
        continue;
      }
      Child child;
      child.native = component;
      utf8_to_utf16(component, child.name);
      if (!classify(log, dir_fd, rel, component, child)) continue;
      (child.is_dir ? dirs : files).push_back(child);
    }
    const auto by_units = [](const Child &a, const Child &b) { return a.name < b.name; };
    std::sort(files.begin(), files.end(), by_units);
    std::sort(dirs.begin(), dirs.end(), by_units);

    if (describe(target).names_ignore_case) check_case_collisions(log, rel_dir, files, dirs);

    for (const Child &file : files) {
      const std::string rel = rel_dir.empty() ? file.native : rel_dir + "/" + file.native;
      if (rel == main_rel) continue;
      const std::u16string name = name_dir.empty() ? file.name : name_dir + u"\\" + file.name;
      if (!check_length(log, rel, name)) continue;
      log.found.push_back(
          {Finding::File, {}, Entry{rel, name, file.size, file.device, file.inode}, {}});
    }
    if (dirs.empty()) return;

    // The members open themselves from this directory's handle while it is held; past the
    // bound they open themselves by their paths from the top.
    std::shared_ptr<const HostHandle> parent;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (!dir.is_open()) {
        parent = std::make_shared<const HostHandle>();  // the top: app_fd lives on
      } else if (held_parents < MAX_HELD_PARENTS) {
        ++held_parents;
        parent = std::shared_ptr<const HostHandle>(new HostHandle(std::move(dir)),
                                                   [this](const HostHandle *held) {
                                                     delete held;
                                                     const std::lock_guard<std::mutex> l(mutex);
                                                     --held_parents;
                                                   });
      }
    }
    std::vector<DirectoryJob> subs;
    for (const Child &sub : dirs) {
      Finding finding{Finding::Subdirectory, {}, {}, std::make_unique<DirectoryFindings>()};
      DirectoryJob job{finding.sub.get(),
                       rel_dir.empty() ? sub.native : rel_dir + "/" + sub.native,
                       name_dir.empty() ? sub.name : name_dir + u"\\" + sub.name,
                       sub.native,
                       parent,
                       ancestors};
      log.found.push_back(std::move(finding));
      subs.push_back(std::move(job));
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // The first member is taken first.
      for (auto it = subs.rbegin(); it != subs.rend(); ++it) jobs.push_back(std::move(*it));
    }
    more.notify_all();
  }

  // A walking thread: takes jobs until none is left and none is being walked.
  void walk_jobs() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      more.wait(lock, [&] { return failure || !jobs.empty() || running == 0; });
      if (failure || jobs.empty()) break;
      DirectoryJob job = std::move(jobs.back());
      jobs.pop_back();
      ++running;
      lock.unlock();
      try {
        walk_job(job);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        lock.unlock();
      }
      job = DirectoryJob{};  // a held parent is given up outside the lock
      lock.lock();
      --running;
    }
    lock.unlock();
    more.notify_all();
  }

  void check_case_collisions(DirectoryFindings &log, const std::string &rel_dir,
                             const std::vector<Child> &files, const std::vector<Child> &dirs) {
    std::vector<const Child *> all;
    for (const Child &c : files) all.push_back(&c);
    for (const Child &c : dirs) all.push_back(&c);
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t k = i + 1; k < all.size(); ++k)
        if (windows_names_collide(all[i]->name, all[k]->name)) {
          const std::string rel = rel_dir.empty() ? all[k]->native : rel_dir + "/" + all[k]->native;
          problem(log, rel,
                  "differs from '" + display(all[i]->native) +
                      "' only in case, which Windows file names do not distinguish");
        }
  }

  // The findings in the order of a walk from the top.
  void gather(DirectoryFindings &log) {
    for (Finding &f : log.found) switch (f.kind) {
        case Finding::Problem: result.problems.push_back(std::move(f.text)); break;
        case Finding::Warning: result.warnings.push_back(std::move(f.text)); break;
        case Finding::File: result.entries.push_back(std::move(f.entry)); break;
        case Finding::Directory: result.dirs.push_back(std::move(f.text)); break;
        case Finding::Subdirectory: gather(*f.sub); break;
      }
    log.found.clear();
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
  bool add_main_library(DirectoryFindings &log) {
    if (main_rel.empty()) {
      log.found.push_back({Finding::Problem, "main library name is empty", {}, {}});
      return false;
    }
    if (host_is_absolute(main_rel)) {
      log.found.push_back({Finding::Problem,
                           display(main_rel) + ": main library lies outside the application "
                                               "directory " +
                               display(app_dir) + "; give its path relative to the application "
                                                  "directory",
                           {},
                           {}});
      return false;
    }
    for (const std::string &pattern : excludes)
      if (exclude_matches(pattern, main_rel, false)) {
        problem(log, main_rel, "main library is left out by --exclude '" + display(pattern) +
                              "'; it is always packed, so narrow the pattern");
        return false;
      }
    std::u16string name;
    for (const std::string &component : split_at(main_rel, '/')) {
      try {
        check_component(component, target);
      } catch (const Refusal &why) {
        problem(log, main_rel, std::string("main library name: ") + why.what());
        return false;
      }
      std::u16string units;
      utf8_to_utf16(component, units);
      if (!name.empty()) name += u'\\';
      name += units;
    }
    if (!check_length(log, main_rel, name)) return false;
    const HostHandle file = open_below(app_fd, main_rel);
    if (!file.is_open()) {
      const int err = errno;
      problem(log, main_rel, err == ENOENT ? "main library does not exist" + below_app_dir_hint()
                                      : "main library cannot be read: " + errno_text(err));
      return false;
    }
    NodeInfo st;
    const bool ok = host_fstat(file.get(), &st) && st.kind == NodeKind::Regular;
    if (!ok) {
      problem(log, main_rel, "main library is not a regular file");
      return false;
    }
    log.found.push_back(
        {Finding::File, {}, Entry{main_rel, name, st.size, st.device, st.inode}, {}});
    return true;
  }
};

}  // namespace

namespace {

// Opens a file or directory below the application directory one component at a time, so that
// deep trees work whatever the length of the full path.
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
  // Tested after a trailing '/' is gone but before a leading one is: "build/" matches the
  // directory src/build by its last component, while "/build" is held to the top level.
  if (p.find('/') == std::string::npos) {
    const size_t slash = rel.rfind('/');
    return wildcard_match(p, rel.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  if (p[0] == '/') p.erase(0, p.find_first_not_of('/'));
  return components_match(split_at(p, '/'), 0, split_at(rel, '/'), 0);
}

WalkResult walk_app_dir(int app_fd, const std::string &app_dir, const std::string &main_library,
                        Target target, const std::vector<std::string> &excludes,
                        const ThreadBudget &budget) {
  Walker w{app_fd, app_dir, main_library, target, excludes, {}, {}, {}, {}, 0, 0, {}};
  DirectoryFindings main, top;
  w.add_main_library(main);
  w.gather(main);
  NodeInfo st;
  if (!host_fstat(app_fd, &st)) {
    w.result.problems.push_back(display(app_dir) +
                                ": application directory cannot be examined: " + errno_text(errno));
    return std::move(w.result);
  }
  // The top is walked here; the directories below it by as many threads as pay (the calls wait
  // on the file system's caches more than on the processor).
  w.walk(top, HostHandle(), app_fd, "", u"",
         std::make_shared<const Ancestor>(Ancestor{{st.device, st.inode}, nullptr}));
  const int threads = walk_threads(budget);
  std::vector<std::thread> helpers;
  try {
    for (int i = 1; i < threads; ++i) helpers.emplace_back([&w] { w.walk_jobs(); });
  } catch (const std::system_error &) {
    // The threads that started, and this one, walk it all.
  }
  w.walk_jobs();
  for (std::thread &t : helpers) t.join();
  if (w.failure) std::rethrow_exception(w.failure);
  w.gather(top);
  return std::move(w.result);
}

}  // namespace pack
