#include "base/tree_removal.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/trace.h"
#include "platform/platform.h"

static bool is_dot_entry(const char16_t *name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// The names of a listing's entries from the one it delivered first (in name) on, "." and ".."
// left out, one after another with their terminators, in a heap block that the caller frees.
// False when the names do not fit in memory.
static bool read_entry_names(ListingHandle listing, char16_t *name, char16_t **names,
                             size_t *count) {
  size_t used = 0;
  size_t capacity = 0;
  *names = nullptr;
  *count = 0;
  do {
    if (is_dot_entry(name)) continue;
    size_t units = text_length(name) + 1;
    if (used + units > capacity) {
      size_t grown = capacity == 0 ? 1024 : 2 * capacity;
      auto *larger = static_cast<char16_t *>(std::realloc(*names, grown * sizeof(char16_t)));
      if (larger == nullptr) {
        std::free(*names);
        *names = nullptr;
        return false;
      }
      *names = larger;
      capacity = grown;
    }
    std::memcpy(*names + used, name, units * sizeof(char16_t));
    used += units;
    ++*count;
  } while (next_directory_entry(listing, name, ENTRY_NAME_UNITS));
  return true;
}

// All names taken before descending keep one listing open at a time however deep the tree, so
// descriptors cannot run out (POSIX). False when the directory cannot be listed or the names do
// not fit in memory.
static bool list_entry_names(RunDirectory run, const char16_t *path, char16_t **names,
                             size_t *count) {
  char16_t name[ENTRY_NAME_UNITS];
  ListingHandle listing = open_directory_listing(run, path, name, ENTRY_NAME_UNITS);
  if (listing == nullptr) return false;
  bool complete = read_entry_names(listing, name, names, count);
  close_directory_listing(listing);
  return complete;
}

static bool remove_directory_tree(RunDirectory run, const char16_t *path, unsigned threads);

// What removes an entry once deleting it as a file has failed, by what the entry turned out to
// be. The file call never deletes through a link, and never a directory.
static bool remove_after_failed_deletion(RunDirectory run, const char16_t *path, PathKind kind,
                                         unsigned threads) {
  switch (kind) {
    case PathKind::unreadable:
      return true;
    case PathKind::directory_link:
      return remove_directory(run, path);
    case PathKind::file_link:
      return false;
    case PathKind::file:
      // A read-only file (Windows) goes once its attribute is cleared.
      return make_removable(run, path) && delete_file(run, path);
    case PathKind::directory:
      break;
  }
  return remove_directory_tree(run, path, threads);
}

// The directory's path, the separator and name, in a heap block sized to fit: the application
// may nest deeper than any fixed buffer, and a handler thread's stack is small. Null without
// memory.
static char16_t *compose_child_path(const char16_t *path, size_t path_length,
                                    const char16_t *name) {
  size_t name_length = text_length(name);
  auto *child =
      static_cast<char16_t *>(std::malloc((path_length + 1 + name_length + 1) * sizeof(char16_t)));
  if (child == nullptr) return nullptr;
  std::memcpy(child, path, path_length * sizeof(char16_t));
  child[path_length] = path_separator();
  std::memcpy(child + path_length + 1, name, (name_length + 1) * sizeof(char16_t));
  return child;
}

// Nearly every entry of an unpacked tree is a file: deleting it first spares asking each one's
// kind. A directory refuses the file call (POSIX unlinkat without AT_REMOVEDIR, Windows
// DeleteFileW), and only then is the kind asked.
static bool remove_entry(RunDirectory run, const char16_t *path) {
  if (delete_file(run, path)) return true;
  return remove_after_failed_deletion(run, path, query_path_kind(run, path), 1);
}

static bool remove_entries_and_directory(RunDirectory run, const char16_t *path) {
  char16_t *names = nullptr;
  size_t count = 0;
  if (!list_entry_names(run, path, &names, &count)) return false;
  bool all_removed = true;
  size_t path_length = text_length(path);
  const char16_t *name = names;
  for (size_t i = 0; i < count; ++i, name += text_length(name) + 1) {
    char16_t *child = compose_child_path(path, path_length, name);
    if (child == nullptr || !remove_entry(run, child)) all_removed = false;
    std::free(child);
  }
  std::free(names);
  return remove_directory(run, path) && all_removed;
}

// ---- Removal by several threads ------------------------------------------------------------------
//
// A large tree goes faster when several threads delete at once, each in directories of its own:
// the system deletes entries of different directories side by side. Each thread takes a
// directory, lists it whole (one listing open per thread), deletes its files and keeps its
// subdirectories for itself, so that each thread stays in a subtree of its own (threads deleting
// in one subtree wait for each other on the file system's records of that part of the disk); it
// hands what it keeps to the threads that wait for work. The last of a directory's
// subdirectories to go removes the directory itself. Helper threads start only once the tree has
// shown enough entries to pay for them, and every one has ended before the removal returns (a
// console event's handler may be the caller).

// At most this many threads remove one tree: beyond it the file system's own locks take the gain.
constexpr unsigned REMOVAL_THREADS_LIMIT = 8;
// Entries listed before a helper thread starts: a small tree is done before one would be running.
constexpr size_t ENTRIES_BEFORE_HELPERS = 2048;
// Deleting one file that takes this long shows large files, whose deletions pay for threads
// however few they are.
constexpr uint64_t SLOW_DELETION_US = 500;

struct PendingDirectory {
  PendingDirectory *parent;
  PendingDirectory *next_queued;
  // Its own listing and deletions, and each subdirectory not yet removed.
  size_t unfinished;
  bool listed;  // a directory that cannot be listed is not attempted itself
  bool all_removed;
  char16_t *path;
};

struct ParallelRemoval;

// One name whose deletion is shared, with what the deletion gave.
struct SharedName {
  const char16_t *name;
  PathKind kind;
  bool deleted;
};

// The names of one directory that every thread deletes at once, through the listing of the
// thread that listed them (which waits until all are done).
struct SharedDeletions {
  ListingHandle listing;
  SharedName *names;  // null while no names are shared
  size_t count;
  size_t next;        // the next name to take
  unsigned deleting;  // threads deleting a name now
};

// What a thread of the removal is given: the removal, and its slot among the threads.
struct RemovalThread {
  ParallelRemoval *removal;
  unsigned slot;
};

struct ParallelRemoval {
  RunDirectory run;
  MonitorHandle monitor;
  // Directories any thread may take, and those each thread (0 the caller's, then the helpers')
  // found and keeps; both taken last in, first out, so the tree is walked depth first.
  PendingDirectory *queued;
  PendingDirectory *kept[REMOVAL_THREADS_LIMIT];
  SharedDeletions shared;
  unsigned threads_waiting;
  size_t entries_listed;
  unsigned threads_allowed;
  unsigned helpers_started;
  ThreadHandle helpers[REMOVAL_THREADS_LIMIT];
  RemovalThread threads[REMOVAL_THREADS_LIMIT];
  bool finished;
  bool removed;
};

static PendingDirectory *make_pending_directory(PendingDirectory *parent, char16_t *path) {
  auto *pending = static_cast<PendingDirectory *>(std::malloc(sizeof(PendingDirectory)));
  if (pending == nullptr) return nullptr;
  *pending = PendingDirectory{parent, nullptr, 1, false, true, path};
  return pending;
}

// What is left of an entry that deleting it as a file did not take, by its kind: a subdirectory
// is chained into *subdirectories; anything else besides directories (a held or read-only file, a
// link to a directory) is removed here and opens no listing. Without memory the entry waits for
// the next attempt.
static void keep_undeleted_entry(RunDirectory run, PendingDirectory *directory, size_t path_length,
                                 const char16_t *entry, PathKind kind,
                                 PendingDirectory **subdirectories) {
  char16_t *child = compose_child_path(directory->path, path_length, entry);
  PendingDirectory *subdirectory = child != nullptr && kind == PathKind::directory
                                       ? make_pending_directory(directory, child)
                                       : nullptr;
  if (subdirectory != nullptr) {
    subdirectory->next_queued = *subdirectories;
    *subdirectories = subdirectory;
    return;
  }
  if (child == nullptr || kind == PathKind::directory ||
      !remove_after_failed_deletion(run, child, kind, 1))
    directory->all_removed = false;
  std::free(child);
}

static void start_helpers_for_shared_names(ParallelRemoval *removal);

// Inside the monitor: takes the shared names one at a time until none is left, deleting each
// outside it. The last thread to finish wakes the lister that waits for them.
static void delete_shared_names(ParallelRemoval *removal) {
  SharedDeletions *shared = &removal->shared;
  while (shared->next < shared->count) {
    size_t index = shared->next++;
    ++shared->deleting;
    leave_monitor(removal->monitor);
    SharedName *name = &shared->names[index];
    PathKind kind = PathKind::unreadable;
    bool deleted = delete_listed_file(shared->listing, name->name, &kind);
    enter_monitor(removal->monitor);
    name->kind = kind;
    name->deleted = deleted;
    --shared->deleting;
  }
  if (shared->deleting == 0) wake_monitor(removal->monitor);
}

// The names behind entry (count of them) deleted by every thread at once, then what they left
// kept as keep_undeleted_entry keeps it, in their order. False, with nothing deleted, when names
// are being shared already or there is no memory for the results.
static bool delete_rest_on_all_threads(ParallelRemoval *removal, RunDirectory run,
                                       PendingDirectory *directory, ListingHandle listing,
                                       const char16_t *entry, size_t count,
                                       PendingDirectory **subdirectories) {
  auto *names = static_cast<SharedName *>(std::malloc(count * sizeof(SharedName)));
  if (names == nullptr) return false;
  enter_monitor(removal->monitor);
  SharedDeletions *shared = &removal->shared;
  if (shared->names != nullptr) {
    leave_monitor(removal->monitor);
    std::free(names);
    return false;
  }
  for (size_t i = 0; i < count; ++i, entry += text_length(entry) + 1)
    names[i] = {entry, PathKind::unreadable, false};
  *shared = {listing, names, count, 0, 0};
  start_helpers_for_shared_names(removal);
  wake_monitor(removal->monitor);
  delete_shared_names(removal);
  while (shared->deleting > 0) wait_in_monitor(removal->monitor);
  shared->names = nullptr;
  leave_monitor(removal->monitor);
  size_t path_length = text_length(directory->path);
  for (size_t i = 0; i < count; ++i)
    if (!names[i].deleted)
      keep_undeleted_entry(run, directory, path_length, names[i].name, names[i].kind,
                           subdirectories);
  std::free(names);
  return true;
}

// The directory's files and links go, by name from its listing while that is open (no path is
// resolved and no handle shared per file); its subdirectories are chained into *subdirectories,
// for any thread to take once the listing is closed. Once deleting one file has taken long (a
// large file's pages and blocks to give back), the directory's remaining names are deleted by
// every thread at once. False (nothing chained) when it cannot be listed.
static bool remove_listed_entries(ParallelRemoval *removal, RunDirectory run,
                                  PendingDirectory *directory, PendingDirectory **subdirectories,
                                  size_t *listed) {
  *subdirectories = nullptr;
  *listed = 0;
  char16_t name[ENTRY_NAME_UNITS];
  ListingHandle listing = open_directory_listing(run, directory->path, name, ENTRY_NAME_UNITS);
  if (listing == nullptr) return false;
  char16_t *names = nullptr;
  size_t count = 0;
  bool complete = read_entry_names(listing, name, &names, &count);
  size_t path_length = text_length(directory->path);
  const char16_t *entry = names;
  uint64_t began = monotonic_microseconds();
  for (size_t i = 0; complete && i < count; ++i, entry += text_length(entry) + 1) {
    PathKind kind = PathKind::unreadable;
    bool deleted = delete_listed_file(listing, entry, &kind);
    if (!deleted) keep_undeleted_entry(run, directory, path_length, entry, kind, subdirectories);
    uint64_t now = monotonic_microseconds();
    if (deleted && i + 1 < count && removal->threads_allowed > 1 &&
        now - began >= SLOW_DELETION_US &&
        delete_rest_on_all_threads(removal, run, directory, listing,
                                   entry + text_length(entry) + 1, count - i - 1, subdirectories))
      break;
    began = now;
  }
  close_directory_listing(listing);
  std::free(names);
  *listed = count;
  return complete;
}

static void remove_as_helper(void *argument);

// Inside the monitor: one more helper, unless the threads allowed are all running; false when
// none starts. One that cannot be started ends the growing.
static bool start_one_helper(ParallelRemoval *removal) {
  if (removal->helpers_started + 1 >= removal->threads_allowed) return false;
  ThreadHandle helper =
      start_thread(remove_as_helper, &removal->threads[removal->helpers_started + 1]);
  if (helper == nullptr) {
    removal->threads_allowed = removal->helpers_started + 1;
    return false;
  }
  removal->helpers[removal->helpers_started++] = helper;
  return true;
}

// Inside the monitor, with directories waiting: one more thread once the tree has shown that it
// is large.
static void start_helper_if_it_pays(ParallelRemoval *removal) {
  if (removal->entries_listed >= ENTRIES_BEFORE_HELPERS) start_one_helper(removal);
}

// Inside the monitor: every helper allowed, up to one per name, for names that are slow to
// delete.
static void start_helpers_for_shared_names(ParallelRemoval *removal) {
  while (removal->helpers_started < removal->shared.count && start_one_helper(removal)) {
  }
}

// Inside the monitor: the next directory for the thread in slot, its own first. While others
// wait for work and none is queued, it hands them all it keeps but the one it takes.
static PendingDirectory *take_directory(ParallelRemoval *removal, unsigned slot) {
  PendingDirectory **kept = &removal->kept[slot];
  PendingDirectory *directory = *kept;
  if (directory == nullptr) {
    directory = removal->queued;
    if (directory != nullptr) removal->queued = directory->next_queued;
    return directory;
  }
  *kept = directory->next_queued;
  if (removal->threads_waiting > 0 && removal->queued == nullptr && *kept != nullptr) {
    removal->queued = *kept;
    *kept = nullptr;
    wake_monitor(removal->monitor);
  }
  return directory;
}

// Inside the monitor: one part of the directory is done. Once all are, the directory itself
// goes (outside the monitor), and with it perhaps its parent, up to the top. A directory that
// kept anything gets the second pass of remove_directory_tree on this thread.
static void finish_part(ParallelRemoval *removal, RunDirectory run, PendingDirectory *directory) {
  while (--directory->unfinished == 0) {
    leave_monitor(removal->monitor);
    bool removed =
        directory->listed && remove_directory(run, directory->path) && directory->all_removed;
    if (!removed)
      removed = make_removable(run, directory->path) &&
                remove_entries_and_directory(run, directory->path);
    enter_monitor(removal->monitor);
    PendingDirectory *parent = directory->parent;
    std::free(directory->path);
    std::free(directory);
    if (parent == nullptr) {
      removal->removed = removed;
      removal->finished = true;
      wake_monitor(removal->monitor);
      return;
    }
    if (!removed) parent->all_removed = false;
    directory = parent;
  }
}

// Each thread, the caller's too (slot 0): takes directories until the top has gone, reaching
// them through run.
static void remove_with_helpers(ParallelRemoval *removal, RunDirectory run, unsigned slot) {
  enter_monitor(removal->monitor);
  for (;;) {
    if (removal->shared.names != nullptr && removal->shared.next < removal->shared.count) {
      delete_shared_names(removal);
      continue;
    }
    PendingDirectory *directory = take_directory(removal, slot);
    if (directory == nullptr) {
      if (removal->finished) break;
      ++removal->threads_waiting;
      wait_in_monitor(removal->monitor);
      --removal->threads_waiting;
      continue;
    }
    leave_monitor(removal->monitor);
    PendingDirectory *subdirectories = nullptr;
    size_t listed = 0;
    directory->listed = remove_listed_entries(removal, run, directory, &subdirectories, &listed);
    enter_monitor(removal->monitor);
    removal->entries_listed += listed;
    bool found = subdirectories != nullptr;
    while (subdirectories != nullptr) {
      PendingDirectory *next = subdirectories->next_queued;
      subdirectories->next_queued = removal->kept[slot];
      removal->kept[slot] = subdirectories;
      ++directory->unfinished;
      subdirectories = next;
    }
    if (found) start_helper_if_it_pays(removal);
    finish_part(removal, run, directory);
  }
  leave_monitor(removal->monitor);
}

// A helper reaches the claimed run directory through a share of the claim of its own, so that
// the threads do not wait for one another's calls behind the claim's one lock; without a share
// it goes through the claim itself.
static void remove_as_helper(void *argument) {
  auto *thread = static_cast<RemovalThread *>(argument);
  ParallelRemoval *removal = thread->removal;
  RunDirectory shared =
      removal->run.claim != nullptr ? share_run_directory(removal->run) : NO_RUN_DIRECTORY;
  remove_with_helpers(removal, shared.claim != nullptr ? shared : removal->run, thread->slot);
  if (shared.claim != nullptr) release_run_directory(shared);
}

// False without memory for the bookkeeping; the caller then removes the tree on its own thread.
static bool remove_directory_tree_in_parallel(RunDirectory run, const char16_t *path,
                                              unsigned threads, bool *removed) {
  char16_t *top_path = duplicate_text(path);
  PendingDirectory *top = top_path != nullptr ? make_pending_directory(nullptr, top_path) : nullptr;
  MonitorHandle monitor = top != nullptr ? create_monitor() : nullptr;
  if (monitor == nullptr) {
    std::free(top);
    std::free(top_path);
    return false;
  }
  ParallelRemoval removal = {};
  removal.run = run;
  removal.monitor = monitor;
  removal.queued = top;
  removal.threads_allowed = threads < REMOVAL_THREADS_LIMIT ? threads : REMOVAL_THREADS_LIMIT;
  for (unsigned slot = 0; slot < REMOVAL_THREADS_LIMIT; ++slot)
    removal.threads[slot] = {&removal, slot};
  remove_with_helpers(&removal, run, 0);
  // No helper starts once the top is gone: the count is final.
  for (unsigned i = 0; i < removal.helpers_started; ++i) join_thread(removal.helpers[i]);
  if (removal.helpers_started > 0)
    trace_step("removal threads: %llu",
               static_cast<unsigned long long>(removal.helpers_started + 1));
  free_monitor(monitor);
  *removed = removal.removed;
  return true;
}

static bool remove_directory_tree(RunDirectory run, const char16_t *path, unsigned threads) {
  // Several threads give each directory of the tree both passes below on their own.
  bool removed = false;
  if (threads > 1 && remove_directory_tree_in_parallel(run, path, threads, &removed))
    return removed;
  if (remove_entries_and_directory(run, path)) return true;
  // The application may have left the directory read-only (Windows) or without its owner's write
  // permission (POSIX), which keeps it or its entries in place: once that is lifted, again.
  return make_removable(run, path) && remove_entries_and_directory(run, path);
}

// Threads per processor for a removal: a deletion often waits for the disk (the blocks that a
// file system gives back, the records it reads in), and a second thread per processor deletes
// meanwhile; where nothing waits it costs nothing measurable (docs/architecture.md).
constexpr unsigned REMOVAL_THREADS_PER_PROCESSOR = 2;

// The top is asked its kind before anything is deleted: what stands at the run directory's name
// may no longer be the directory claimed, and only the directory call tells them apart. Only a
// directory asks how many processors there are to remove it with; one processor keeps one thread.
bool remove_tree(RunDirectory run, const char16_t *path) {
  PathKind kind = query_path_kind(run, path);
  if ((kind == PathKind::file || kind == PathKind::file_link) && delete_file(run, path))
    return true;
  unsigned processors = kind == PathKind::directory ? processor_count() : 1;
  unsigned threads = processors > 1 ? REMOVAL_THREADS_PER_PROCESSOR * processors : 1;
  return remove_after_failed_deletion(run, path, kind, threads);
}

bool remove_tree_with_retries(RunDirectory run, const char16_t *path, int *attempts) {
  int unused = 0;
  int *made = attempts != nullptr ? attempts : &unused;
  for (*made = 1; *made <= REMOVAL_ATTEMPTS; ++*made) {
    if (remove_tree(run, path)) return true;
    sleep_milliseconds(REMOVAL_PAUSE_MS);
  }
  *made = REMOVAL_ATTEMPTS;
  return false;
}
