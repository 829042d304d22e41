// Writes the payload blob (payload/payload_format.h): header, entry table, one zstd frame with
// every file's content in table order, the end mark and the trailer. With --parallel-decode the
// stream is a run of independent frames, each starting at an entry, and their index follows the
// blob (payload/embedded_record.h).
#include "pack.h"

#include "host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
// ZSTD_getCParams (which window a level picks) and ZSTD_getFrameProgression have kept
// their form for many releases.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace pack {

namespace {

// The launcher's decoder keeps zstd's default limit of a 2^27-byte window.
constexpr unsigned MAX_WINDOW_LOG = 27;
constexpr size_t READ_CHUNK = 1 << 20;
// --parallel-decode: a frame takes entries as long as they fit in this many bytes of content.
// Each frame starts without the history of the one before it; at 8 MiB that costs little on a
// tree of large libraries (docs/packing.md), and a 166 MB tree still makes enough frames for four
// decoding threads to share. An entry larger than this makes a frame of its own.
constexpr uint64_t FRAME_CONTENT_TARGET = uint64_t{8} << 20;
// --parallel-decode: the frames' window, at most 1 MiB. Decoders running side by side share the
// processor's caches; with a smaller history each finds its matches there, for an output a few
// per cent larger (docs/packing.md). It is also each decoding thread's window in memory.
constexpr unsigned FRAME_WINDOW_LOG = 20;

void put_u32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string entry_table(const std::vector<Entry> &entries) {
  std::string table;
  for (size_t i = 0; i < entries.size(); ++i) {
    put_u32(table, i + 1 == entries.size() ? ENTRY_FLAG_LAST : 0);
    put_u64(table, entries[i].size);
    for (char16_t u : entries[i].name) {
      table.push_back(static_cast<char>(u & 0xFF));
      table.push_back(static_cast<char>(u >> 8));
    }
    table.append(2, '\0');  // the name's zero unit
  }
  return table;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};

void check_zstd(size_t rc, const char *what) {
  if (ZSTD_isError(rc))
    throw PackError(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(rc));
}

// Bytes compressed / total on a terminal, redrawn in place at most ten times a second.
// The compressor's own count is used: worker threads take input well ahead of their work.
struct Progress {
  bool enabled;
  uint64_t total;
  ZSTD_CCtx *cctx;
  std::chrono::steady_clock::time_point last{};
  uint64_t earlier_frames = 0;  // content of the frames finished before the compressor's current

  void show(bool force) {
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    const uint64_t current = cctx != nullptr ? ZSTD_getFrameProgression(cctx).consumed : 0;
    const uint64_t done = std::min<uint64_t>(earlier_frames + current, total);
    const double mib = 1024.0 * 1024.0;
    const unsigned pct = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    std::fprintf(stderr, "\rcompressing: %.1f MiB / %.1f MiB (%u%%)", done / mib, total / mib, pct);
    std::fflush(stderr);
  }
  void finish() {
    if (!enabled) return;
    show(true);
    std::fputc('\n', stderr);
  }
};

struct FrameWriter {
  ZSTD_CCtx *cctx;
  int out_fd;
  const std::string &out_display;
  Progress &progress;
  std::vector<char> out_buf;
  uint64_t written = 0;

  // Where a frame compressed beside others collects until it is written in stream order.
  std::string *held = nullptr;

  void drive(ZSTD_inBuffer &in, ZSTD_EndDirective mode) {
    for (;;) {
      ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
      const size_t remaining = ZSTD_compressStream2(cctx, &out, &in, mode);
      check_zstd(remaining, "compression failed");
      if (held != nullptr)
        held->append(out_buf.data(), out.pos);
      else
        write_all(out_fd, out_buf.data(), out.pos, out_display);
      written += out.pos;
      progress.show(false);
      if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) return;
    }
  }
};

void compress_entry(FrameWriter &fw, int app_fd, const std::string &app_dir, const Entry &e,
                    std::vector<char> &buf) {
  const std::string shown = display(join_path(app_dir, e.rel));
  const HostHandle file = open_below(app_fd, e.rel);
  if (!file.is_open()) throw PackError(shown + ": cannot be read: " + errno_text(errno));
  const int fd = file.get();
  NodeInfo st;
  if (!host_fstat(fd, &st) || st.kind != NodeKind::Regular)
    throw PackError(shown + ": is no longer a regular file");
  if (st.size != e.size) throw PackError(shown + ": changed size while being packed");

  uint64_t left = e.size;
  while (left > 0) {
    // Fill whole chunks so that the input the compressor sees does not depend on how reads split.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t have = 0;
    while (have < want) {
      const int64_t n = host_read(fd, buf.data() + have, want - have);
      if (n < 0) {
        throw PackError(shown + ": cannot be read: " + errno_text(errno));
      }
      if (n == 0) throw PackError(shown + ": changed size while being packed (shrank)");
      have += static_cast<size_t>(n);
    }
    ZSTD_inBuffer in{buf.data(), have, 0};
    fw.drive(in, ZSTD_e_continue);
    left -= have;
  }
  char extra;
  for (;;) {
    const int64_t n = host_read(fd, &extra, 1);
    if (n < 0) throw PackError(shown + ": cannot be read: " + errno_text(errno));
    if (n > 0) throw PackError(shown + ": changed size while being packed (grew)");
    break;
  }
}

// One frame of the stream: where it starts in the stream and which entries it holds.
struct FramePlan {
  uint64_t stream_offset = 0;
  size_t first_entry = 0, end_entry = 0;
  uint64_t content = 0;
};

// The entries cut into frames of at most FRAME_CONTENT_TARGET bytes, each starting at an entry;
// an entry that does not fit the frame before it starts the next, one larger than a frame has a
// frame of its own.
std::vector<FramePlan> plan_frames(const std::vector<Entry> &entries) {
  std::vector<FramePlan> frames;
  for (size_t i = 0; i < entries.size(); ++i) {
    // An empty file joins the frame before it: no frame is left without content.
    const bool fits = !frames.empty() && (entries[i].size == 0 || frames.back().content == 0 ||
                                          entries[i].size <= FRAME_CONTENT_TARGET - std::min(
                                              FRAME_CONTENT_TARGET, frames.back().content));
    if (!fits) {
      if (!frames.empty()) frames.back().end_entry = i;
      frames.push_back(FramePlan{0, i, i, 0});
    }
    frames.back().content += entries[i].size;
  }
  if (!frames.empty()) frames.back().end_entry = entries.size();
  return frames;
}

// The frame index (payload/embedded_record.h): a record per frame, in stream order.
std::string frame_index(const std::vector<FramePlan> &frames) {
  std::string index;
  for (const FramePlan &frame : frames) {
    put_u64(index, frame.stream_offset);
    put_u64(index, frame.first_entry);
  }
  return index;
}

uint64_t largest_frame(const std::vector<FramePlan> &frames) {
  uint64_t largest = 0;
  for (const FramePlan &frame : frames) largest = std::max(largest, frame.content);
  return largest;
}

using CCtxPointer = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// A compression context with the blob's parameters: level, window (set explicitly so that no
// level, present or future, picks a window the launcher refuses), checksum and workers.
CCtxPointer compression_context(const CompressOptions &options, uint64_t sized_for, int workers,
                                unsigned window_log_limit = MAX_WINDOW_LOG) {
  CCtxPointer cctx(ZSTD_createCCtx());
  if (!cctx) throw PackError("zstd: cannot create a compression context");
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level),
             "compression level");
  const ZSTD_compressionParameters cp = ZSTD_getCParams(options.level, sized_for, 0);
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                                    static_cast<int>(std::min(window_log_limit, cp.windowLog))),
             "window size");
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers),
             "worker threads (this libzstd may lack thread support; use --threads 1)");
  return cctx;
}

// One frame without the history of the one before; its header carries its content size, which
// the walk checked each file against, so the decoder's window is no larger.
void compress_frame(FrameWriter &fw, const FramePlan &frame, int app_fd, const std::string &app_dir,
                    const std::vector<Entry> &entries, std::vector<char> &buf) {
  check_zstd(ZSTD_CCtx_reset(fw.cctx, ZSTD_reset_session_only), "new frame");
  check_zstd(ZSTD_CCtx_setPledgedSrcSize(fw.cctx, frame.content), "frame size");
  for (size_t i = frame.first_entry; i < frame.end_entry; ++i)
    compress_entry(fw, app_fd, app_dir, entries[i], buf);
  ZSTD_inBuffer none{nullptr, 0, 0};
  fw.drive(none, ZSTD_e_end);
}

// A frame's compressed bytes at the end of the stream.
void write_frame(FrameWriter &out, FramePlan &frame, const std::string &bytes) {
  frame.stream_offset = out.written;
  write_all(out.out_fd, bytes.data(), bytes.size(), out.out_display);
  out.written += bytes.size();
  out.progress.earlier_frames += frame.content;
  out.progress.show(false);
}

// The frames compressed one after the other on the calling thread, by one single-threaded
// context: the bytes that any number of compressing threads writes.
void compress_frames_here(FrameWriter &out, std::vector<FramePlan> &frames,
                          const CompressOptions &options, uint64_t sized_for, int app_fd,
                          const std::string &app_dir, const std::vector<Entry> &entries) {
  const CCtxPointer cctx = compression_context(options, sized_for, 0, FRAME_WINDOW_LOG);
  Progress quiet{false, 0, nullptr};
  FrameWriter fw{cctx.get(), -1, out.out_display, quiet, std::vector<char>(ZSTD_CStreamOutSize())};
  std::vector<char> buf(READ_CHUNK);
  for (FramePlan &frame : frames) {
    std::string bytes;
    fw.held = &bytes;
    compress_frame(fw, frame, app_fd, app_dir, entries, buf);
    write_frame(out, frame, bytes);
  }
}

// The frames compressed on several threads at once (frame_compressors), each frame by a
// single-threaded context of its own, so that the bytes do not depend on the number of threads;
// written in stream order by the calling thread, with at most two frames per thread compressed
// ahead of the writing. A failure is the first one in stream order.
void compress_frames(FrameWriter &out, std::vector<FramePlan> &frames,
                     const CompressOptions &options, uint64_t sized_for, int app_fd,
                     const std::string &app_dir, const std::vector<Entry> &entries) {
  const size_t count = frames.size();
  const size_t threads = static_cast<size_t>(frame_compressors(options.threads, count));
  if (threads == 0) {
    compress_frames_here(out, frames, options, sized_for, app_fd, app_dir, entries);
    return;
  }
  std::vector<CCtxPointer> contexts;
  for (size_t i = 0; i < threads; ++i)
    contexts.push_back(compression_context(options, sized_for, 0, FRAME_WINDOW_LOG));
  std::vector<std::string> compressed(count);
  std::vector<std::exception_ptr> failures(count);
  std::vector<char> finished(count, 0);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0, written = 0;
  bool stopping = false;
  const auto work = [&](ZSTD_CCtx *cctx) {
    Progress quiet{false, 0, nullptr};
    FrameWriter fw{cctx, -1, out.out_display, quiet, std::vector<char>(ZSTD_CStreamOutSize())};
    std::vector<char> buf(READ_CHUNK);
    for (;;) {
      size_t frame;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock,
                     [&] { return stopping || next >= count || next < written + 2 * threads; });
        if (stopping || next >= count) return;
        frame = next++;
      }
      std::string bytes;
      std::exception_ptr failure;
      fw.held = &bytes;
      try {
        compress_frame(fw, frames[frame], app_fd, app_dir, entries, buf);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        compressed[frame] = std::move(bytes);
        failures[frame] = failure;
        finished[frame] = 1;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  const auto stop = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread &worker : workers) worker.join();
    workers.clear();
  };
  try {
    for (size_t i = 0; i < threads; ++i) workers.emplace_back(work, contexts[i].get());
    for (size_t frame = 0; frame < count; ++frame) {
      std::string bytes;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished[frame] != 0; });
        if (failures[frame]) std::rethrow_exception(failures[frame]);
        bytes = std::move(compressed[frame]);
      }
      write_frame(out, frames[frame], bytes);
      {
        std::lock_guard<std::mutex> lock(mutex);
        written = frame + 1;
      }
      changed.notify_all();
    }
  } catch (...) {
    stop();
    throw;
  }
  stop();
}

}  // namespace

BlobResult write_blob(int out_fd, const std::string &out_display, int app_fd,
                      const std::string &app_dir, const std::vector<Entry> &entries,
                      const CompressOptions &options) {
  uint64_t total = 0;
  for (const Entry &e : entries) total += e.size;

  // An empty stream stays one frame: the index names frames that start below the stream's end.
  std::vector<FramePlan> frames;
  if (options.parallel_decode && total > 0) frames = plan_frames(entries);
  const uint64_t sized_for = frames.empty() ? total : largest_frame(frames);
  // The frames' own contexts compress them side by side; this one writes the single frame.
  const CCtxPointer cctx = compression_context(
      options, sized_for, frames.empty() ? compression_workers(options.threads) : 0);

  // The blob may follow other bytes in the file (an executable's image in front of it).
  const int64_t start = host_position(out_fd);
  if (start < 0) throw PackError(display(out_display) + ": cannot write: " + errno_text(errno));
  const std::string table = entry_table(entries);
  std::string header;
  put_u64(header, table.size());
  put_u64(header, 0);  // the stream size, filled in once the frame is written
  write_all(out_fd, header.data(), header.size(), out_display);
  write_all(out_fd, table.data(), table.size(), out_display);

  Progress progress{options.progress, total, cctx.get()};
  FrameWriter fw{cctx.get(), out_fd, out_display, progress,
                 std::vector<char>(ZSTD_CStreamOutSize())};
  progress.show(true);
  try {
    if (frames.empty()) {
      // One frame: the files are read ahead of the compressor, in table order.
      ReadAhead contents(app_fd, app_dir, entries, read_ahead_threads(options.threads));
      for (size_t i = 0; i < entries.size(); ++i)
        contents.feed(i, [&](const char *data, size_t size) {
          ZSTD_inBuffer in{data, size, 0};
          fw.drive(in, ZSTD_e_continue);
        });
      ZSTD_inBuffer none{nullptr, 0, 0};
      fw.drive(none, ZSTD_e_end);
    } else {
      // Frames: each compressing thread reads the files of the frame it compresses.
      progress.cctx = nullptr;
      compress_frames(fw, frames, options, sized_for, app_fd, app_dir, entries);
    }
  } catch (...) {
    if (progress.enabled) std::fputc('\n', stderr);
    throw;
  }
  progress.finish();

  const uint64_t table_size = table.size();
  const uint64_t stream_size = fw.written;
  std::string tail(PAYLOAD_END_MARK_SIZE, '\0');
  put_u64(tail, payload_trailer_value(table_size, stream_size));
  write_all(out_fd, tail.data(), tail.size(), out_display);
  // The index follows the blob, inside the record.
  const std::string index = frame_index(frames);
  write_all(out_fd, index.data(), index.size(), out_display);
  std::string stream_size_field;
  put_u64(stream_size_field, stream_size);
  if (host_pwrite(out_fd, stream_size_field.data(), stream_size_field.size(),
                  static_cast<uint64_t>(start) + HEADER_STREAM_SIZE_OFFSET) !=
      static_cast<int64_t>(stream_size_field.size()))
    throw PackError(display(out_display) + ": cannot write: " + errno_text(errno));

  // The launcher trusts the table and the index only when this digest of the final header, the
  // table and the index, linked in beside the blob, still matches.
  BlobResult result;
  result.size = payload_blob_size(table_size, stream_size);
  result.frame_count = static_cast<uint32_t>(frames.size());
  const std::string covered =
      header.substr(0, HEADER_STREAM_SIZE_OFFSET) + stream_size_field + table + index;
  sha256_digest(reinterpret_cast<const uint8_t *>(covered.data()), covered.size(),
                result.table_digest);
  return result;
}

}  // namespace pack
