// The identities of the files below a directory, for the check of a published cache directory:
// from directory listings, which return each entry's size, times, attributes and file id in a
// few calls, where a query per file would cost a system call (and, under Wine, a server round
// trip) each. A listing is a directory handle asked for FileIdBothDirectoryInfo.
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/windows/windows_layer.h"

struct TreeEntry {
  DWORD attributes;
  FileIdentity identity;
};

// A directory's entries as far as they have been read. A listing is read on only as far as the
// names asked need: the table asks for every file a directory holds, so the call that would
// report the listing's end is mostly never made.
struct TreeListing {
  std::map<std::u16string, TreeEntry> entries;
  HANDLE directory = INVALID_HANDLE_VALUE;  // open while entries remain to be read
  bool started = false;
};

// One call returns as many entries as fit: a directory of a few hundred files in one or two.
constexpr DWORD LISTING_BUFFER_BYTES = 64 * 1024;

struct PlatformTreeSizes {
  std::u16string top;
  uint64_t top_id = 0;
  std::map<std::u16string, TreeListing> listings;  // by the directory's path below the top
  std::vector<unsigned char> buffer;
};

static HANDLE open_listing_handle(const std::u16string &path) {
  if (path.size() >= PATH_CAPACITY) return INVALID_HANDLE_VALUE;
  wchar_t buffer[LONG_PATH_CAPACITY];
  return CreateFileW(long_path_form(path.c_str(), buffer), FILE_LIST_DIRECTORY,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

static uint64_t quad(LARGE_INTEGER value) { return static_cast<uint64_t>(value.QuadPart); }

// The top is listed first: its handle is also where its own file id comes from. False when it
// cannot be listed.
static bool open_top_listing(PlatformTreeSizes *tree) {
  TreeListing &top = tree->listings[u""];
  top.directory = open_listing_handle(tree->top);
  BY_HANDLE_FILE_INFORMATION information;
  if (top.directory == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandle(top.directory, &information))
    return false;
  tree->top_id =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

TreeSizes open_tree_sizes(const char16_t *directory) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(long_path_form(directory, buffer), GetFileExInfoStandard, &data))
    return nullptr;
  if (!is_plain_directory(data.dwFileAttributes)) return nullptr;
  auto *tree = new (std::nothrow) PlatformTreeSizes;
  if (tree == nullptr) return nullptr;
  tree->top = directory;
  if (!open_top_listing(tree)) {
    close_tree_sizes(tree);
    return nullptr;
  }
  return tree;
}

bool tree_queries_scale() { return false; }

// A listing handle of its own (a duplicated one would share the listing's position), of the
// directory first opened: another one now at its path has another file id.
TreeSizes open_tree_sizes_again(TreeSizes tree) {
  auto *again = new (std::nothrow) PlatformTreeSizes;
  if (again == nullptr) return nullptr;
  again->top = tree->top;
  if (!open_top_listing(again) || again->top_id != tree->top_id) {
    close_tree_sizes(again);
    return nullptr;
  }
  return again;
}

uint64_t tree_directory_id(TreeSizes tree) { return tree->top_id; }

static void finish_listing(TreeListing *listing) {
  if (listing->directory != INVALID_HANDLE_VALUE) CloseHandle(listing->directory);
  listing->directory = INVALID_HANDLE_VALUE;
}

// The next batch of a listing's entries; false at its end or when it fails.
static bool read_more(PlatformTreeSizes *tree, TreeListing *listing) {
  if (listing->directory == INVALID_HANDLE_VALUE) return false;
  tree->buffer.resize(LISTING_BUFFER_BYTES);
  FILE_INFO_BY_HANDLE_CLASS kind =
      listing->started ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
  listing->started = true;
  if (!GetFileInformationByHandleEx(listing->directory, kind, tree->buffer.data(),
                                    LISTING_BUFFER_BYTES)) {
    finish_listing(listing);
    return false;
  }
  for (size_t offset = 0;;) {
    const auto *entry =
        reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(tree->buffer.data() + offset);
    std::u16string name(reinterpret_cast<const char16_t *>(entry->FileName),
                        entry->FileNameLength / sizeof(char16_t));
    TreeEntry &kept = listing->entries[name];
    kept.attributes = entry->FileAttributes;
    kept.identity.size = quad(entry->EndOfFile);
    kept.identity.modified = quad(entry->LastWriteTime);
    kept.identity.changed = quad(entry->ChangeTime);
    kept.identity.file_id = quad(entry->FileId);
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  return true;
}

// Null when the directory cannot be listed.
static TreeListing *listing_of(PlatformTreeSizes *tree, const std::u16string &below) {
  auto known = tree->listings.find(below);
  if (known != tree->listings.end()) return &known->second;
  HANDLE directory = open_listing_handle(tree->top + u"\\" + below);
  if (directory == INVALID_HANDLE_VALUE) return nullptr;
  TreeListing &listing = tree->listings[below];
  listing.directory = directory;
  return &listing;
}

static const TreeEntry *find_tree_entry(PlatformTreeSizes *tree, const std::u16string &below,
                                        const std::u16string &name) {
  TreeListing *listing = listing_of(tree, below);
  if (listing == nullptr) return nullptr;
  for (;;) {
    auto found = listing->entries.find(name);
    if (found != listing->entries.end()) return &found->second;
    if (!read_more(tree, listing)) return nullptr;
  }
}

bool query_tree_file(TreeSizes tree, const char16_t *relative, FileIdentity *identity) {
  std::u16string path = relative;
  size_t start = 0;
  for (size_t separator = path.find(u'\\'); separator != std::u16string::npos;
       start = separator + 1, separator = path.find(u'\\', start)) {
    const TreeEntry *directory = find_tree_entry(tree, path.substr(0, start ? start - 1 : 0),
                                                 path.substr(start, separator - start));
    if (directory == nullptr || !is_plain_directory(directory->attributes)) return false;
  }
  const TreeEntry *file =
      find_tree_entry(tree, path.substr(0, start ? start - 1 : 0), path.substr(start));
  if (file == nullptr ||
      (file->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  *identity = file->identity;
  return true;
}

void close_tree_sizes(TreeSizes tree) {
  if (tree == nullptr) return;
  for (auto &listing : tree->listings) finish_listing(&listing.second);
  delete tree;
}
