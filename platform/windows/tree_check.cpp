// The sizes of the files below a directory, for the check of a published cache directory: from
// directory listings, which return each entry's size and attributes in a few calls, where a query
// per file would cost a system call (and, under Wine, a server round trip) each.
#include <map>
#include <new>
#include <string>

#include "platform/windows/windows_layer.h"

struct TreeEntry {
  DWORD attributes;
  uint64_t size;
};

// A directory's entries as far as they have been read. A listing is read on only as far as the
// names asked need: the table asks for every file a directory holds, so the call that would
// report the listing's end is mostly never made.
struct TreeListing {
  std::map<std::u16string, TreeEntry> entries;
  HANDLE search = INVALID_HANDLE_VALUE;  // open while entries remain to be read
};

struct PlatformTreeSizes {
  std::u16string top;
  std::map<std::u16string, TreeListing> listings;  // by the directory's path below the top
};

TreeSizes open_tree_sizes(const char16_t *directory) {
  wchar_t buffer[LONG_PATH_CAPACITY];
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(long_path_form(directory, buffer), GetFileExInfoStandard, &data))
    return nullptr;
  if (!is_plain_directory(data.dwFileAttributes)) return nullptr;
  auto *tree = new (std::nothrow) PlatformTreeSizes;
  if (tree != nullptr) tree->top = directory;
  return tree;
}

static void add_entry(TreeListing *listing, const WIN32_FIND_DATAW &entry) {
  uint64_t size = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
  listing->entries[reinterpret_cast<const char16_t *>(entry.cFileName)] = {entry.dwFileAttributes,
                                                                           size};
}

// Null when the directory cannot be listed.
static TreeListing *listing_of(PlatformTreeSizes *tree, const std::u16string &below) {
  auto known = tree->listings.find(below);
  if (known != tree->listings.end()) return &known->second;
  std::u16string pattern = tree->top + (below.empty() ? u"" : u"\\" + below) + u"\\*";
  if (pattern.size() >= LONG_PATH_CAPACITY) return nullptr;
  wchar_t buffer[LONG_PATH_CAPACITY];
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(long_path_form(pattern.c_str(), buffer), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return nullptr;
  TreeListing &listing = tree->listings[below];
  listing.search = search;
  add_entry(&listing, entry);
  return &listing;
}

static const TreeEntry *find_tree_entry(PlatformTreeSizes *tree, const std::u16string &below,
                                        const std::u16string &name) {
  TreeListing *listing = listing_of(tree, below);
  if (listing == nullptr) return nullptr;
  for (;;) {
    auto found = listing->entries.find(name);
    if (found != listing->entries.end()) return &found->second;
    if (listing->search == INVALID_HANDLE_VALUE) return nullptr;
    WIN32_FIND_DATAW entry;
    if (!FindNextFileW(listing->search, &entry)) {
      FindClose(listing->search);
      listing->search = INVALID_HANDLE_VALUE;
      return nullptr;
    }
    add_entry(listing, entry);
  }
}

bool query_tree_file_size(TreeSizes tree, const char16_t *relative, uint64_t *size) {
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
  *size = file->size;
  return true;
}

void close_tree_sizes(TreeSizes tree) {
  if (tree == nullptr) return;
  for (auto &listing : tree->listings)
    if (listing.second.search != INVALID_HANDLE_VALUE) FindClose(listing.second.search);
  delete tree;
}
