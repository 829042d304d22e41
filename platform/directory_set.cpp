#include "platform/directory_set.h"

static bool same_units(const char16_t *a, const char16_t *b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

static bool is_refused(char16_t unit, const char16_t *refused) {
  for (; *refused != 0; ++refused)
    if (unit == *refused) return true;
  return false;
}

// True when inner (inner_length units) lies inside outer, below it by at least one element.
static bool lies_inside(const char16_t *inner, size_t inner_length, const char16_t *outer,
                        size_t outer_length) {
  return inner_length > outer_length && inner[outer_length] == path_separator() &&
         same_units(inner, outer, outer_length);
}

bool split_set_path(const char16_t *run_path, size_t run_length, const char16_t *path,
                    const char16_t *refused, SetPath *split) {
  if (run_length == 0 || !same_units(path, run_path, run_length) ||
      path[run_length] != path_separator())
    return false;
  const char16_t *relative = path + run_length + 1;
  size_t last_separator = 0;
  bool any_separator = false;
  for (size_t start = 0, i = 0;; ++i) {
    char16_t unit = relative[i];
    if (unit != 0 && unit != path_separator()) {
      if (is_refused(unit, refused)) return false;
      continue;
    }
    size_t element = i - start;
    bool dots = (element == 1 && relative[start] == u'.') ||
                (element == 2 && relative[start] == u'.' && relative[start + 1] == u'.');
    if (element == 0 || dots) return false;
    if (unit == 0) {
      split->relative = relative;
      split->directory_length = any_separator ? last_separator : 0;
      split->name = relative + start;
      split->name_length = element;
      return true;
    }
    any_separator = true;
    last_separator = i;
    start = i + 1;
  }
}

void keep_set_directory(DirectorySet *set, const char16_t *relative, size_t length,
                        SystemDirectory directory) {
  DirectorySetSlot *victim = &set->slots[0];
  for (DirectorySetSlot &slot : set->slots)
    if (!slot.open || slot.last_use < victim->last_use) {
      victim = &slot;
      if (!slot.open) break;
    }
  if (victim->open) set->steps->close(victim->directory);
  for (size_t i = 0; i < length; ++i) victim->relative[i] = relative[i];
  victim->length = length;
  victim->directory = directory;
  victim->open = true;
  victim->last_use = ++set->clock;
}

bool find_set_directory(DirectorySet *set, SystemDirectory root, const char16_t *relative,
                        size_t length, SystemDirectory *directory) {
  DirectorySetSlot *nearest = nullptr;
  for (DirectorySetSlot &slot : set->slots) {
    if (!slot.open) continue;
    if (slot.length == length && same_units(slot.relative, relative, length)) {
      slot.last_use = ++set->clock;
      *directory = slot.directory;
      return true;
    }
    if (lies_inside(relative, length, slot.relative, slot.length) &&
        (nearest == nullptr || slot.length > nearest->length))
      nearest = &slot;
  }
  SystemDirectory from = root;
  size_t start = 0;
  if (nearest != nullptr) {
    nearest->last_use = ++set->clock;
    from = nearest->directory;
    start = nearest->length + 1;
  }
  while (start <= length) {
    size_t end = start;
    while (end < length && relative[end] != path_separator()) ++end;
    SystemDirectory next = 0;
    if (!set->steps->open_step(from, relative + start, end - start, &next)) return false;
    keep_set_directory(set, relative, end, next);
    from = next;
    start = end + 1;
  }
  *directory = from;
  return true;
}

static void free_slot(DirectorySet *set, DirectorySetSlot *slot) {
  set->steps->close(slot->directory);
  slot->open = false;
  slot->length = 0;
}

void forget_set_directories(DirectorySet *set) {
  for (DirectorySetSlot &slot : set->slots)
    if (slot.open) free_slot(set, &slot);
}

void forget_set_directories_at(DirectorySet *set, const char16_t *relative, size_t length) {
  for (DirectorySetSlot &slot : set->slots) {
    if (!slot.open) continue;
    bool at = slot.length == length && same_units(slot.relative, relative, length);
    if (at || lies_inside(slot.relative, slot.length, relative, length)) free_slot(set, &slot);
  }
}
