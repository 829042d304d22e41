// The identities of the files below a directory, for the check of a published cache directory:
// asked from descriptors of the directories on the way, never through a link, with no allocation
// per file (the check asks about a thousand of them before the application may start). One
// fstatat per file gives the size, both times and the inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "platform/utf8.h"

// A name of PATH_CAPACITY - 1 units has at most half as many directories on its way.
constexpr size_t TREE_DEPTH_LIMIT = PATH_CAPACITY / 2;

// The directories on the way to the file asked last stay open, so that the files of one
// directory, which the table keeps together, cost one fstatat each and no path walk.
struct PlatformTreeSizes {
  uint64_t top_id;
  int descriptors[TREE_DEPTH_LIMIT +
                  1];             // descriptors[0] is the top, descriptors[i] the i-th below
  size_t ends[TREE_DEPTH_LIMIT];  // where the i-th open directory's name ends in `open`
  size_t depth;                   // directories open below the top
  std::string open;               // their names, "a/b/c"
  std::string wanted;             // the name asked, converted; reused from file to file
};

static int open_inner_directory(int parent, const char *name) {
  return openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A reader that starts at the top directory's descriptor; null, with the descriptor closed, when
// there is no memory for it.
static TreeSizes tree_sizes_from(int top, uint64_t top_id) {
  auto *tree = new (std::nothrow) PlatformTreeSizes;
  if (tree == nullptr) {
    close(top);
    return nullptr;
  }
  tree->top_id = top_id;
  tree->descriptors[0] = top;
  tree->depth = 0;
  return tree;
}

TreeSizes open_tree_sizes(const char16_t *directory) {
  int top = open_inner_directory(AT_FDCWD, native_from_text(directory).c_str());
  if (top < 0) {
    record_error(errno);
    return nullptr;
  }
  struct stat status = {};
  if (fstat(top, &status) != 0) {
    record_error(errno);
    close(top);
    return nullptr;
  }
  return tree_sizes_from(top, static_cast<uint64_t>(status.st_ino));
}

uint64_t tree_directory_id(TreeSizes tree) { return tree->top_id; }

bool tree_queries_scale() { return true; }

TreeSizes open_tree_sizes_again(TreeSizes tree) {
  int top = fcntl(tree->descriptors[0], F_DUPFD_CLOEXEC, 0);
  if (top < 0) {
    record_error(errno);
    return nullptr;
  }
  return tree_sizes_from(top, tree->top_id);
}

// Nanoseconds since 1970 as a FILETIME (100 ns since 1601).
static uint64_t filetime_of(const struct timespec &time) {
  constexpr uint64_t EPOCH_DIFFERENCE = 116444736000000000ull;
  return static_cast<uint64_t>(time.tv_sec) * 10000000ull +
         static_cast<uint64_t>(time.tv_nsec) / 100 + EPOCH_DIFFERENCE;
}

static void leave_directories(PlatformTreeSizes *tree, size_t depth) {
  while (tree->depth > depth) close(tree->descriptors[tree->depth--]);
  tree->open.resize(depth == 0 ? 0 : tree->ends[depth - 1]);
}

// How many of the open directories lead to the file whose name starts the wanted path and whose
// own name begins at name_start.
static size_t directories_kept(const PlatformTreeSizes *tree, size_t name_start) {
  const std::string &wanted = tree->wanted;
  size_t kept = 0;
  for (size_t begin = 0; kept < tree->depth; begin = tree->ends[kept++] + 1) {
    size_t end = tree->ends[kept];
    if (end >= name_start || wanted[end] != '/' ||
        wanted.compare(begin, end - begin, tree->open, begin, end - begin) != 0)
      break;
  }
  return kept;
}

bool query_tree_file(TreeSizes tree, const char16_t *relative, FileIdentity *identity) {
  std::string &wanted = tree->wanted;
  wanted.clear();
  append_bytes_from_text(&wanted, relative, std::char_traits<char16_t>::length(relative));
  size_t slash = wanted.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  leave_directories(tree, directories_kept(tree, name_start));
  size_t begin = tree->depth == 0 ? 0 : tree->ends[tree->depth - 1] + 1;
  while (begin < name_start) {
    size_t end = wanted.find('/', begin);
    if (tree->depth == TREE_DEPTH_LIMIT) return false;
    wanted[end] = 0;
    int inner = open_inner_directory(tree->descriptors[tree->depth], wanted.c_str() + begin);
    wanted[end] = '/';
    if (inner < 0) {
      record_error(errno);
      return false;
    }
    tree->open.append(wanted, tree->open.size(), end - tree->open.size());
    tree->ends[tree->depth] = end;
    tree->descriptors[++tree->depth] = inner;
    begin = end + 1;
  }
  struct stat status = {};
  if (fstatat(tree->descriptors[tree->depth], wanted.c_str() + name_start, &status,
              AT_SYMLINK_NOFOLLOW) != 0) {
    record_error(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) return false;
  identity->size = static_cast<uint64_t>(status.st_size);
  identity->modified = filetime_of(status.st_mtim);
  identity->changed = filetime_of(status.st_ctim);
  identity->file_id = static_cast<uint64_t>(status.st_ino);
  return true;
}

void close_tree_sizes(TreeSizes tree) {
  if (tree == nullptr) return;
  leave_directories(tree, 0);
  close(tree->descriptors[0]);
  delete tree;
}
