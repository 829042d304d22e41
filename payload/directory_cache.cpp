#include "payload/directory_cache.h"

#include <cstdint>
#include <cstdlib>

#include "base/messages.h"
#include "base/report.h"
#include "base/text.h"
#include "paths_env/path_template.h"  // {HOME}: paths_env/ lies below payload/
#include "platform/platform.h"

void release_known_directories(DirectoryCache *cache) {
  for (int position = 0; position < cache->count; ++position) std::free(cache->known[position]);
  std::free(cache->known);
  std::free(cache->slots);
  cache->known = nullptr;
  cache->slots = nullptr;
  cache->count = 0;
  cache->capacity = 0;
  cache->slot_count = 0;
  cache->latest = 0;
}

// FNV-1a over the UTF-16 units: paths are compared unit by unit, so they are hashed that way.
static uint32_t directory_hash(const char16_t *directory) {
  uint32_t hash = 2166136261u;
  for (const char16_t *unit = directory; *unit != 0; ++unit) {
    hash ^= static_cast<uint32_t>(*unit);
    hash *= 16777619u;
  }
  return hash;
}

// The slot holding the directory, or the free slot where it would go. The set is never full.
static KnownDirectorySlot *find_slot(const DirectoryCache *cache, const char16_t *directory,
                                     uint32_t hash) {
  uint32_t mask = static_cast<uint32_t>(cache->slot_count - 1);
  for (uint32_t index = hash & mask;; index = (index + 1) & mask) {
    KnownDirectorySlot *slot = &cache->slots[index];
    if (slot->position == 0) return slot;
    if (slot->hash == hash && text_equal(cache->known[slot->position - 1], directory)) return slot;
  }
}

// Doubles the set once it would be more than half full; false when there is no memory for it.
static bool make_room_for_one_more(DirectoryCache *cache) {
  if (cache->count == cache->capacity) {
    int capacity = cache->capacity == 0 ? 64 : cache->capacity * 2;
    void *known = std::realloc(cache->known, sizeof(char16_t *) * static_cast<size_t>(capacity));
    if (known == nullptr) return false;
    cache->known = static_cast<char16_t **>(known);
    cache->capacity = capacity;
  }
  if (2 * (cache->count + 1) < cache->slot_count) return true;
  int slot_count = cache->slot_count == 0 ? 128 : cache->slot_count * 2;
  void *slots = std::calloc(static_cast<size_t>(slot_count), sizeof(KnownDirectorySlot));
  if (slots == nullptr) return false;
  KnownDirectorySlot *old_slots = cache->slots;
  int old_slot_count = cache->slot_count;
  cache->slots = static_cast<KnownDirectorySlot *>(slots);
  cache->slot_count = slot_count;
  uint32_t mask = static_cast<uint32_t>(slot_count - 1);
  for (int index = 0; index < old_slot_count; ++index) {
    if (old_slots[index].position == 0) continue;
    uint32_t target = old_slots[index].hash & mask;
    while (cache->slots[target].position != 0) target = (target + 1) & mask;
    cache->slots[target] = old_slots[index];
  }
  std::free(old_slots);
  return true;
}

// Forgets every directory but the first (the seed), which keeps its place.
static void forget_all_but_first(DirectoryCache *cache) {
  for (int position = 1; position < cache->count; ++position) std::free(cache->known[position]);
  cache->count = 1;
  cache->latest = 0;
  for (int index = 0; index < cache->slot_count; ++index) {
    KnownDirectorySlot &slot = cache->slots[index];
    if (slot.position != 1) slot = KnownDirectorySlot{0, 0};
  }
  // The seed's slot may now follow a free one in its probe chain: put it back at its home.
  uint32_t hash = 0;
  for (int index = 0; index < cache->slot_count; ++index)
    if (cache->slots[index].position == 1) {
      hash = cache->slots[index].hash;
      cache->slots[index] = KnownDirectorySlot{0, 0};
    }
  uint32_t mask = static_cast<uint32_t>(cache->slot_count - 1);
  cache->slots[hash & mask] = KnownDirectorySlot{hash, 1};
}

static void remember_directory(DirectoryCache *cache, const char16_t *directory, uint32_t hash) {
  if (cache->limit != 0 && cache->count >= cache->limit) forget_all_but_first(cache);
  // Without room or a copy the directory is simply not remembered; it will be asked for again.
  if (!make_room_for_one_more(cache)) return;
  char16_t *copy = duplicate_text(directory);
  if (copy == nullptr) return;
  KnownDirectorySlot *slot = find_slot(cache, directory, hash);
  cache->known[cache->count++] = copy;
  slot->hash = hash;
  slot->position = cache->count;
  cache->latest = cache->count;
}

// The home directory is known to exist: the upward search below it stops there. It is only a
// shortcut: without a home directory (no HOME and no passwd entry, as in containers) the upward
// search simply goes on to the root. Asked once per cache.
static void seed_known_directories(DirectoryCache *cache) {
  if (cache->home_asked) return;
  cache->home_asked = true;
  char16_t home[PATH_CAPACITY];
  if (!expand_path_template(home, u"{HOME}", PATH_CAPACITY)) return;
  remember_directory(cache, home, directory_hash(home));
  if (cache->count == 0) report_error(ALLOCATION_MESSAGE);
}

void start_known_directories(DirectoryCache *cache, const char16_t *directory) {
  cache->home_asked = true;
  remember_directory(cache, directory, directory_hash(directory));
  if (cache->count == 0) report_error(ALLOCATION_MESSAGE);
}

bool create_directory_cached(DirectoryCache *cache, const char16_t *directory) {
  if (cache->count == 0) seed_known_directories(cache);
  if (cache->latest != 0 && text_equal(cache->known[cache->latest - 1], directory)) return true;
  uint32_t hash = directory_hash(directory);
  if (cache->count != 0) {
    const KnownDirectorySlot *slot = find_slot(cache, directory, hash);
    if (slot->position != 0) {
      cache->latest = slot->position;
      return true;
    }
  }
  if (is_drive_designator(directory)) return true;
  if (create_directory(cache->run, directory) == DirectoryCreation::failed) return false;
  remember_directory(cache, directory, hash);
  return true;
}

// Position of the last separator before end, at position 1 or more; 0 when there is none.
static size_t last_separator_before(const char16_t *path, size_t end) {
  for (size_t i = end; i > 1; --i)
    if (path[i - 1] == path_separator()) return i - 1;
  return 0;
}

// Works on one buffer instead of a frame per level, so that any depth that fits in a path can be
// made. On the way up each level that cannot be made is cut off at its separator; on the way
// down the separators are put back one at a time and each such level is tried once more, after
// the level above it.
void create_parent_directories(DirectoryCache *cache, const char16_t *file_path) {
  char16_t directory[PATH_CAPACITY];
  copy_text(directory, file_path, PATH_CAPACITY);
  size_t parent_end = last_separator_before(directory, text_length(directory));
  if (parent_end == 0) return;
  directory[parent_end] = 0;
  size_t top_end = parent_end;
  bool top_exists = create_directory_cached(cache, directory);
  while (!top_exists) {
    size_t above = last_separator_before(directory, top_end);
    if (above == 0) break;
    directory[above] = 0;
    top_end = above;
    top_exists = create_directory_cached(cache, directory);
  }
  // Nothing lies above the topmost level that failed: it gets its second attempt as it is.
  if (!top_exists) create_directory_cached(cache, directory);
  while (top_end != parent_end) {
    directory[top_end] = path_separator();
    while (directory[top_end] != 0) ++top_end;
    create_directory_cached(cache, directory);
  }
}
