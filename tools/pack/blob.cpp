// Writes the payload blob (payload/payload_format.h): header, entry table, one zstd frame with
// every file's content in table order, the end mark and the trailer.
#include "pack.h"

#include "host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
// ZSTD_getCParams (which window a level picks) and ZSTD_getFrameProgression have kept
// their form for many releases.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace pack {

namespace {

// The launcher's decoder keeps zstd's default limit of a 2^27-byte window.
constexpr unsigned MAX_WINDOW_LOG = 27;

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

  void show(bool force) {
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    const uint64_t done = std::min<uint64_t>(ZSTD_getFrameProgression(cctx).consumed, total);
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

  void drive(ZSTD_inBuffer &in, ZSTD_EndDirective mode) {
    for (;;) {
      ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
      const size_t remaining = ZSTD_compressStream2(cctx, &out, &in, mode);
      check_zstd(remaining, "compression failed");
      write_all(out_fd, out_buf.data(), out.pos, out_display);
      written += out.pos;
      progress.show(false);
      if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) return;
    }
  }
};

}  // namespace

BlobResult write_blob(int out_fd, const std::string &out_display, int app_fd,
                      const std::string &app_dir, const std::vector<Entry> &entries,
                      const CompressOptions &options) {
  uint64_t total = 0;
  for (const Entry &e : entries) total += e.size;

  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw PackError("zstd: cannot create a compression context");
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, options.level),
             "compression level");
  // Set explicitly so that no level, present or future, picks a window the launcher refuses.
  const ZSTD_compressionParameters cp = ZSTD_getCParams(options.level, total, 0);
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                                    static_cast<int>(std::min(MAX_WINDOW_LOG, cp.windowLog))),
             "window size");
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, options.threads),
             "worker threads (this libzstd may lack thread support; use --threads 0)");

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
  ReadAhead contents(app_fd, app_dir, entries, ReadAhead::readers_for(host_processor_count()));
  progress.show(true);
  try {
    for (size_t i = 0; i < entries.size(); ++i)
      contents.feed(i, [&](const char *data, size_t size) {
        ZSTD_inBuffer in{data, size, 0};
        fw.drive(in, ZSTD_e_continue);
      });
    ZSTD_inBuffer none{nullptr, 0, 0};
    fw.drive(none, ZSTD_e_end);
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
  std::string stream_size_field;
  put_u64(stream_size_field, stream_size);
  if (host_pwrite(out_fd, stream_size_field.data(), stream_size_field.size(),
                  static_cast<uint64_t>(start) + HEADER_STREAM_SIZE_OFFSET) !=
      static_cast<int64_t>(stream_size_field.size()))
    throw PackError(display(out_display) + ": cannot write: " + errno_text(errno));

  // The launcher trusts the table only when this digest of the final header and the table,
  // linked in beside the blob, still matches.
  BlobResult result;
  result.size = payload_blob_size(table_size, stream_size);
  const std::string covered =
      header.substr(0, HEADER_STREAM_SIZE_OFFSET) + stream_size_field + table;
  payload_table_digest(reinterpret_cast<const uint8_t *>(covered.data()), table_size,
                       result.table_digest);
  return result;
}

}  // namespace pack
