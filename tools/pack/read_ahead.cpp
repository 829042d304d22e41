// The files' contents for the compressor, in table order, read ahead by threads of their own so
// that the compressor does not wait for a small file's open, checks and read. A small file is read
// whole into a slot of a fixed ring; a large one is left to the compressing thread, which reads it
// in chunks. Every check and message is the one the compressing thread would make reading alone:
// a slot carries its file's failure, reported when the compressor reaches that file.
#include "pack.h"

#include "host.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace pack {

namespace {

// Files up to this size are read ahead whole; one chunk is also what the compressor is handed
// at a time, so that its input does not depend on how reads split.
constexpr size_t READ_CHUNK = 1 << 20;
// Files read ahead but not yet compressed, and the bytes they hold: the read-ahead's memory.
constexpr size_t AHEAD_FILES = 256;
constexpr size_t AHEAD_BYTES = 16 << 20;
// A slot's buffer keeps its memory for the next file up to this size.
constexpr size_t KEPT_BUFFER = 64 << 10;

// The directory part of a '/'-separated path below the application directory.
std::string dir_of(const std::string &rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string base_of(const std::string &rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool read_whole(const Entry &e) { return e.size <= READ_CHUNK; }

// The directory of the files last opened: consecutive entries mostly share theirs, so it is
// opened once for them rather than once per file.
struct DirectoryHeld {
  std::string rel;
  HostHandle handle;
  bool valid = false;

  // The file opened for reading, an invalid handle with errno set when it cannot be.
  HostHandle open(int app_fd, const std::string &rel_file) {
    const std::string dir = dir_of(rel_file);
    if (dir.empty()) return HostHandle(host_open_file_at(app_fd, rel_file));
    if (!valid || dir != rel) {
      handle = open_dir_below(app_fd, dir);
      rel = dir;
      valid = handle.is_open();
      if (!valid) return HostHandle();
    }
    return HostHandle(host_open_file_at(handle.get(), base_of(rel_file)));
  }

  // Opens the entry's file and checks that it is still the regular file of the walk's size.
  HostHandle open_checked(int app_fd, const Entry &e, const std::string &shown) {
    HostHandle file = open(app_fd, e.rel);
    if (!file.is_open()) throw PackError(shown + ": cannot be read: " + errno_text(errno));
    NodeInfo st;
    if (!host_fstat(file.get(), &st) || st.kind != NodeKind::Regular)
      throw PackError(shown + ": is no longer a regular file");
    if (st.size != e.size) throw PackError(shown + ": changed size while being packed");
    return file;
  }
};

// Fills size bytes (the file's rest at least that long) or throws naming the file.
void read_exactly(int fd, char *data, size_t size, const std::string &shown) {
  for (size_t have = 0; have < size;) {
    const int64_t n = host_read(fd, data + have, size - have);
    if (n < 0) throw PackError(shown + ": cannot be read: " + errno_text(errno));
    if (n == 0) throw PackError(shown + ": changed size while being packed (shrank)");
    have += static_cast<size_t>(n);
  }
}

// The file must end where the walk said it does.
void check_at_end(int fd, const std::string &shown) {
  char extra;
  const int64_t n = host_read(fd, &extra, 1);
  if (n < 0) throw PackError(shown + ": cannot be read: " + errno_text(errno));
  if (n > 0) throw PackError(shown + ": changed size while being packed (grew)");
}

struct Slot {
  std::vector<char> data;
  std::string error;            // the file's failure, as the compressing thread reports it
  std::exception_ptr failure;   // any other failure of the reading thread
  bool ready = false;
};

}  // namespace

struct ReadAhead::State {
  int app_fd;
  const std::string &app_dir;
  const std::vector<Entry> &entries;
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable room, ready;
  size_t claimed = 0, consumed = 0;
  uint64_t bytes_ahead = 0;
  bool stopping = false;
  DirectoryHeld own_dirs;  // the compressing thread's
  std::vector<char> large_buffer;

  State(int fd, const std::string &dir, const std::vector<Entry> &all)
      : app_fd(fd), app_dir(dir), entries(all), slots(AHEAD_FILES) {}
  void read_files();
  void fill(DirectoryHeld &dirs, const Entry &e, Slot &slot);
  void feed(size_t index, const std::function<void(const char *, size_t)> &sink);
  std::string shown(const Entry &e) const { return display(join_path(app_dir, e.rel)); }
};

ReadAhead::ReadAhead(int app_fd, const std::string &app_dir, const std::vector<Entry> &entries,
                     int readers)
    : state_(new State(app_fd, app_dir, entries)) {
  State &s = *state_;
  // A thread that cannot be started leaves the reading to those that could (or to the
  // compressing thread).
  try {
    for (int i = 0; i < readers; ++i) s.threads.emplace_back([&s] { s.read_files(); });
  } catch (const std::system_error &) {
  }
}

ReadAhead::~ReadAhead() {
  State &s = *state_;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.room.notify_all();
  for (std::thread &t : s.threads) t.join();
}

void ReadAhead::feed(size_t index, const std::function<void(const char *, size_t)> &sink) {
  state_->feed(index, sink);
}

// A reading thread: takes the next file in table order while the ring has room for it.
void ReadAhead::State::read_files() {
  DirectoryHeld dirs;
  for (;;) {
    size_t index;
    {
      std::unique_lock<std::mutex> lock(mutex);
      room.wait(lock, [&] {
        if (stopping || claimed == entries.size()) return true;
        const size_t size = read_whole(entries[claimed]) ? entries[claimed].size : 0;
        return claimed - consumed < slots.size() &&
               (claimed == consumed || bytes_ahead + size <= AHEAD_BYTES);
      });
      if (stopping || claimed == entries.size()) return;
      index = claimed++;
      if (read_whole(entries[index])) bytes_ahead += entries[index].size;
    }
    Slot &slot = slots[index % slots.size()];
    const Entry &e = entries[index];
    try {
      if (read_whole(e)) fill(dirs, e, slot);
    } catch (const PackError &why) {
      slot.error = why.what();
    } catch (...) {
      slot.failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex);
      slot.ready = true;
    }
    ready.notify_all();
  }
}

void ReadAhead::State::fill(DirectoryHeld &dirs, const Entry &e, Slot &slot) {
  const std::string name = shown(e);
  const HostHandle file = dirs.open_checked(app_fd, e, name);
  slot.data.resize(static_cast<size_t>(e.size));
  read_exactly(file.get(), slot.data.data(), slot.data.size(), name);
  check_at_end(file.get(), name);
}

void ReadAhead::State::feed(size_t index,
                             const std::function<void(const char *, size_t)> &sink) {
  const Entry &e = entries[index];
  Slot &slot = slots[index % slots.size()];
  if (threads.empty()) {
    // No reading threads: this thread reads the file as one of them would.
    try {
      if (read_whole(e)) fill(own_dirs, e, slot);
    } catch (const PackError &why) {
      slot.error = why.what();
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return slot.ready; });
  }
  if (slot.failure) std::rethrow_exception(slot.failure);
  if (!slot.error.empty()) throw PackError(slot.error);

  if (read_whole(e)) {
    if (!slot.data.empty()) sink(slot.data.data(), slot.data.size());
  } else {
    // A large file is read here, a chunk at a time, while the threads read the files after it.
    const std::string name = shown(e);
    const HostHandle file = own_dirs.open_checked(app_fd, e, name);
    std::vector<char> &buf = large_buffer;
    buf.resize(READ_CHUNK);
    for (uint64_t left = e.size; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      read_exactly(file.get(), buf.data(), want, name);
      sink(buf.data(), want);
      left -= want;
    }
    check_at_end(file.get(), name);
  }

  if (slot.data.capacity() > KEPT_BUFFER) std::vector<char>().swap(slot.data);
  slot.error.clear();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    slot.ready = false;
    if (read_whole(e) && !threads.empty()) bytes_ahead -= e.size;
    ++consumed;
  }
  room.notify_all();
}

}  // namespace pack
