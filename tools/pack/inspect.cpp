// ombrix-pack --list and --extract. The embedded record is found through the executable's
// section table, by the same readers that write executables from the launcher images; the record,
// the table digest, the entries and their names are checked by the launcher's own code, so that
// what is listed or extracted is what the launcher would unpack.
#include "inspect.h"

#include "host.h"
#include "library_format.h"
#include "pack.h"
#include "split.h"

#include "payload/cache_stamp.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "payload/table_check.h"
#include "platform/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <zstd.h>

namespace pack {

namespace {

// The executable read-only in memory, for as long as the inspection runs.
class MappedFile {
public:
  explicit MappedFile(const std::string &path) {
    NodeInfo info;
    if (!host_stat(path, true, &info))
      throw PackError(display(path) + ": cannot open: " + errno_text(errno));
    if (info.kind != NodeKind::Regular) throw PackError(display(path) + ": not a regular file");
    file_ = HostHandle(host_open_file(path));
    if (!file_.is_open()) throw PackError(display(path) + ": cannot open: " + errno_text(errno));
    if (!host_fstat(file_.get(), &info) || info.kind != NodeKind::Regular) {
      const int err = info.kind != NodeKind::Regular ? EINVAL : errno;
      throw PackError(display(path) + ": cannot read: " + errno_text(err));
    }
    size_ = static_cast<size_t>(info.size);
    if (size_ == 0) return;
    base_ = host_map(file_.get(), size_);
    if (!base_) throw PackError(display(path) + ": cannot read: " + errno_text(errno));
  }
  ~MappedFile() {
    if (base_) host_unmap(base_, size_);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  std::string_view bytes() const { return {static_cast<const char *>(base_), size_}; }

private:
  HostHandle file_;
  const void *base_ = nullptr;
  size_t size_ = 0;
};

struct PackedEntry {
  std::string name;  // '/'-separated, in the bytes the Linux launcher gives the file
  uint64_t size = 0;
};

struct PackedPayload {
  Target target = Target::Linux;
  CacheStamp stamp{};
  uint64_t payload_size = 0;  // the blob's bytes
  const uint8_t *stream = nullptr;
  uint64_t stream_size = 0;
  uint64_t unpacked_size = 0;  // of every entry together
  bool progress = false;       // packed with --progress
  std::vector<PackedEntry> entries;
  // The stream's frames as its index gives them; one span over the whole stream without one.
  uint32_t frame_count = 0;
  std::vector<FrameSpan> frames;
};

PackError not_ombrix(const std::string &shown, const std::string &why) {
  return PackError(display(shown) + ": not an Ombrix executable (" + why + ")");
}

PackError damaged(const std::string &shown, const std::string &why) {
  return PackError(display(shown) + ": damaged Ombrix executable: " + why);
}

std::string entry_text(size_t index, const std::string &name) {
  return "entry " + std::to_string(index) + " ('" + display(name) + "')";
}

std::string entry_name(const PayloadEntry &entry) {
  std::u16string units(entry.name_length, u'\0');
  for (size_t i = 0; i < entry.name_length; ++i) {
    const char16_t unit = read_le16(entry.name + 2 * i);
    units[i] = unit == u'\\' ? u'/' : unit;
  }
  return bytes_from_text(units.data(), units.size());
}

// The record of the image's section, checked for its magic and a payload that fits in it.
const uint8_t *find_record(std::string_view file, const std::string &shown, Target *target,
                           uint64_t *payload_size, uint32_t *frame_count) {
  const ByteView view{reinterpret_cast<const uint8_t *>(file.data()), file.size()};
  const FileKind kind = file_kind(view);
  if (kind == FileKind::Empty) throw not_ombrix(shown, "an empty file");
  if (!target_of_kind(kind, target)) throw not_ombrix(shown, "neither an ELF nor a PE file");
  RecordSection section;
  try {
    describe(*target).find_record_section(file, &section);
  } catch (const Refusal &unreadable) {
    throw not_ombrix(shown, unreadable.what());
  }
  if (section.offset > view.size || section.size > view.size - section.offset)
    throw damaged(shown, "its " EMBEDDED_SECTION_NAME " section runs past the end of the file "
                         "(is the file cut short?)");
  const uint8_t *record = view.data + section.offset;
  if (section.size < EMBEDDED_RECORD_BLOB_OFFSET ||
      std::memcmp(record + EMBEDDED_RECORD_MAGIC_OFFSET, EMBEDDED_RECORD_MAGIC,
                  EMBEDDED_RECORD_MAGIC_BYTES) != 0)
    throw not_ombrix(shown, "no embedded record in its " EMBEDDED_SECTION_NAME " section");
  *payload_size = read_le64(record + EMBEDDED_RECORD_SIZE_OFFSET);
  if (*payload_size == 0) throw not_ombrix(shown, "a launcher image without a payload");
  if (*payload_size > section.size - EMBEDDED_RECORD_BLOB_OFFSET)
    throw damaged(shown, "the payload runs past its section (is the file cut short?)");
  *frame_count = read_le32(record + EMBEDDED_RECORD_FRAME_COUNT_OFFSET);
  if (uint64_t{FRAME_RECORD_SIZE} * *frame_count >
      section.size - EMBEDDED_RECORD_BLOB_OFFSET - *payload_size)
    throw damaged(shown, "the frame index runs past its section (is the file cut short?)");
  return record;
}

// The entries as the launcher walks them: well-formed records up to the one marked last, which
// ends the table, with names that stay inside the directory and no links.
void read_entries(const uint8_t *blob, const PayloadRanges &ranges, const std::string &shown,
                  PackedPayload *payload) {
  const uint8_t *cursor = blob + ranges.table;
  const uint8_t *table_end = blob + ranges.table_end;
  if (cursor == table_end) throw damaged(shown, "the entry table is empty");
  for (size_t index = 1;; ++index) {
    PayloadEntry entry;
    try {
      read_payload_entry(&cursor, table_end, &entry);
    } catch (const PayloadMalformed &) {
      throw damaged(shown, "entry " + std::to_string(index) + " of the table is malformed");
    }
    const std::string name = entry_name(entry);
    if (!entry_name_stays_inside(&entry, describe(payload->target).windows_name_rules))
      throw damaged(shown, entry_text(index, name) + " would be unpacked outside its directory");
    if (entry.flags & ENTRY_FLAG_LINK)
      throw damaged(shown, entry_text(index, name) + " is a link, which the launcher refuses");
    if (entry.size > UINT64_MAX - payload->unpacked_size)
      throw damaged(shown, "the entries' sizes add up to more than 2^64 bytes");
    payload->unpacked_size += entry.size;
    payload->entries.push_back({name, entry.size});
    if (entry.flags & ENTRY_FLAG_LAST) break;
  }
  if (cursor != table_end) throw damaged(shown, "the entry table goes on behind its end");
}

PackedPayload read_packed(std::string_view file, const std::string &shown) {
  PackedPayload payload;
  const uint8_t *record =
      find_record(file, shown, &payload.target, &payload.payload_size, &payload.frame_count);
  const uint8_t *blob = record + EMBEDDED_RECORD_BLOB_OFFSET;
  const PayloadSource source = in_memory_payload(blob, payload.payload_size, payload.frame_count);
  try {
    check_payload_table(&source, record + EMBEDDED_RECORD_DIGEST_OFFSET);
  } catch (const PayloadMalformed &) {
    throw damaged(shown, payload.frame_count == 0
                             ? "the payload's header and entry table do not match their digest"
                             : "the payload's header, entry table and frame index do not match "
                               "their digest, or the index does not fit the stream and the table");
  }
  PayloadRanges ranges;
  try {
    read_payload_header(blob, payload.payload_size - PAYLOAD_HEADER_SIZE, &ranges);
  } catch (const PayloadMalformed &) {
    throw damaged(shown, "the compressed stream runs past the payload");
  }
  payload.stream = blob + ranges.stream;
  payload.stream_size = ranges.stream_size;
  if (payload.frame_count == 0) {
    // Without an index the content is not counted per frame.
    payload.frames.push_back({0, ranges.stream_size, 0, 0, ranges.table});
  } else {
    payload.frames.resize(payload.frame_count);
    read_frame_spans(&source, payload.frames.data());  // checked above: it cannot fail
  }
  try {
    read_cache_stamp(record + EMBEDDED_RECORD_STAMP_OFFSET,
                     describe(payload.target).windows_name_rules, &payload.stamp);
  } catch (const PayloadMalformed &) {
    throw damaged(shown, "its run mode or cache name is malformed");
  }
  payload.progress =
      (read_le32(record + EMBEDDED_RECORD_FLAGS_OFFSET) & EMBEDDED_RECORD_FLAG_PROGRESS) != 0;
  read_entries(blob, ranges, shown, &payload);
  return payload;
}

std::string header_line(const PackedPayload &payload) {
  const auto bytes = [](uint64_t n) { return std::to_string(n) + " bytes"; };
  std::string mode = "temporary";
  if (payload.stamp.cached)
    mode = "cached (" +
           display(bytes_from_text(payload.stamp.directory_name,
                                   payload.stamp.name_length + 1 + CACHE_KEY_UNITS)) +
           ")";
  if (payload.progress) mode += " with progress";
  const size_t count = payload.entries.size();
  // Only a stream with an index says how many frames it has: the line of one frame stays as it was.
  const uint32_t frames = payload.frame_count;
  const std::string frame_text =
      frames == 0 ? "" : ", " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
  return std::string("target ") + describe(payload.target).name + ", mode " + mode + ", payload " +
         bytes(payload.payload_size) + " (stream " + bytes(payload.stream_size) + frame_text +
         ", unpacked " + bytes(payload.unpacked_size) + "), " + std::to_string(count) +
         (count == 1 ? " entry" : " entries") + "\n";
}

void print(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw PackError("standard output: cannot write: " + errno_text(errno));
}

// The compressed stream decoded front to back, as the entries take their bytes. With a frame
// index each frame is decoded from its own bytes alone and must end exactly at the next frame's
// start, having given exactly its entries' bytes, as the launcher's decoding threads check it.
class StreamDecoder {
public:
  StreamDecoder(const PackedPayload &payload, const std::string &shown)
      : shown_(shown), stream_(payload.stream), frames_(payload.frames),
        indexed_(payload.frame_count > 0), buffer_(ZSTD_DStreamOutSize()) {
    decoder_ = ZSTD_createDCtx();
    if (!decoder_) throw PackError("cannot allocate the decoder: " + errno_text(ENOMEM));
    begin_frame(0);
  }
  ~StreamDecoder() { ZSTD_freeDCtx(decoder_); }
  StreamDecoder(const StreamDecoder &) = delete;
  StreamDecoder &operator=(const StreamDecoder &) = delete;

  // Up to `wanted` (> 0) next bytes of the decompressed stream at *bytes; how many.
  size_t take(uint64_t wanted, const uint8_t **bytes) {
    if (read_ == fill_) refill();
    const size_t count = wanted < fill_ - read_ ? static_cast<size_t>(wanted) : fill_ - read_;
    *bytes = buffer_.data() + read_;
    read_ += count;
    return count;
  }

  // The rest of the frame (of every frame, with an index), whose end is where the decoder checks
  // the content checksum. An empty stream holds no frame.
  void finish() {
    if (input_.size == 0 && !indexed_) return;
    while (!frame_complete_ || (indexed_ && frame_ + 1 < frames_.size())) refill();
    if (indexed_) check_frame_end();
  }

private:
  void begin_frame(size_t frame) {
    frame_ = frame;
    const FrameSpan &span = frames_[frame];
    input_ = {stream_ + span.stream_offset, static_cast<size_t>(span.stream_size), 0};
    delivered_ = 0;
    frame_complete_ = false;
    buffer_was_full_ = false;
    if (indexed_) ZSTD_DCtx_reset(decoder_, ZSTD_reset_session_only);
  }

  std::string frame_text() const { return "frame " + std::to_string(frame_ + 1); }

  void check_frame_end() {
    if (input_.pos != input_.size)
      throw damaged(shown_, frame_text() + " of the compressed stream ends before the next one "
                                           "starts");
    if (delivered_ != frames_[frame_].content_size)
      throw damaged(shown_, frame_text() + " of the compressed stream holds fewer bytes than its "
                                           "entries");
  }

  void refill() {
    for (;;) {
      // Past a frame's end the next frame follows, from its own start.
      if (indexed_ && frame_complete_) {
        check_frame_end();
        if (frame_ + 1 == frames_.size())
          throw damaged(shown_, "the compressed stream holds fewer bytes than its entries");
        begin_frame(frame_ + 1);
      }
      // Input used up after a call that left room in the buffer: nothing more can come.
      if (input_.pos == input_.size && !buffer_was_full_)
        throw damaged(shown_, indexed_ ? frame_text() + " of the compressed stream does not end "
                                                        "where the next one starts"
                                       : "the compressed stream holds fewer bytes than its "
                                         "entries");
      ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
      const size_t result = ZSTD_decompressStream(decoder_, &output, &input_);
      if (ZSTD_isError(result))
        throw damaged(shown_, std::string("the compressed stream is damaged (") +
                                  ZSTD_getErrorName(result) + ")");
      delivered_ += output.pos;
      if (indexed_ && delivered_ > frames_[frame_].content_size)
        throw damaged(shown_, frame_text() + " of the compressed stream holds more bytes than "
                                             "its entries");
      buffer_was_full_ = output.pos == output.size;
      frame_complete_ = result == 0;
      fill_ = output.pos;
      read_ = 0;
      if (fill_ > 0 || frame_complete_) return;
    }
  }

  std::string shown_;
  const uint8_t *stream_;
  const std::vector<FrameSpan> &frames_;
  bool indexed_;
  size_t frame_ = 0;
  uint64_t delivered_ = 0;  // by the current frame
  ZSTD_DCtx *decoder_ = nullptr;
  ZSTD_inBuffer input_{};
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0, read_ = 0;
  bool buffer_was_full_ = false, frame_complete_ = false;
};

// The tree below a new directory of ours: every directory and file is created there, never
// opened when it exists, and each directory is entered without following a link. What is made is
// registered for removal at once.
class TreeWriter {
public:
  TreeWriter(const std::string &top, const std::string &shown_dir)
      : top_path_(top), shown_dir_(shown_dir) {
    top_ = HostHandle(host_open_dir(top));
    if (!top_.is_open()) throw PackError(display(top) + ": cannot open: " + errno_text(errno));
  }
  TreeWriter(const TreeWriter &) = delete;
  TreeWriter &operator=(const TreeWriter &) = delete;

  void write_file(const PackedEntry &entry, StreamDecoder &stream) {
    const size_t slash = entry.name.rfind('/');
    const int dir = enter_directory(slash == std::string::npos ? "" : entry.name.substr(0, slash));
    const std::string shown = join_path(shown_dir_, entry.name);
    HostHandle file;
    {
      InterruptionsHeld held;
      file = HostHandle(host_create_file_at(dir, entry.name.substr(slash + 1)));
      if (file.is_open()) register_made_path(join_path(top_path_, entry.name), false);
    }
    if (!file.is_open()) throw PackError(display(shown) + ": cannot create: " + errno_text(errno));
    for (uint64_t remaining = entry.size; remaining > 0;) {
      const uint8_t *bytes;
      const size_t count = stream.take(remaining, &bytes);
      write_all(file.get(), bytes, count, shown);
      remaining -= count;
    }
    if (file.close() != 0) throw PackError(display(shown) + ": cannot write: " + errno_text(errno));
  }

private:
  // The directory of the entry, made on the way where it is new; consecutive entries of one
  // directory reuse its handle.
  int enter_directory(const std::string &rel) {
    if (rel.empty()) return top_.get();
    if (current_.is_open() && rel == current_rel_) return current_.get();
    current_ = HostHandle();
    HostHandle below;  // the directory reached so far, once below the top
    std::string walked;
    for (const std::string &component : split_at(rel, '/')) {
      const int handle = below.is_open() ? below.get() : top_.get();
      walked = walked.empty() ? component : walked + "/" + component;
      if (made_.insert(walked).second) {
        InterruptionsHeld held;
        if (!host_make_dir_at(handle, component))
          throw PackError(display(join_path(shown_dir_, walked)) +
                          ": cannot create directory: " + errno_text(errno));
        register_made_path(join_path(top_path_, walked), true);
      }
      HostHandle next(host_open_dir_at(handle, component));
      if (!next.is_open())
        throw PackError(display(join_path(shown_dir_, walked)) +
                        ": cannot open: " + errno_text(errno));
      below = std::move(next);
    }
    current_ = std::move(below);
    current_rel_ = rel;
    return current_.get();
  }

  std::string top_path_, shown_dir_;
  HostHandle top_;
  HostHandle current_;  // the directory of the last entry written, below the top
  std::string current_rel_;
  std::unordered_set<std::string> made_;
};

// Names the payload gives twice, or to a file and a directory, cannot both be created; names
// this system cannot store as they are would be changed by it. Both are refused before anything
// is made.
void check_names_can_be_made(const PackedPayload &payload, const std::string &shown) {
  std::unordered_set<std::string> files, dirs;
  for (size_t i = 0; i < payload.entries.size(); ++i) {
    const std::string &name = payload.entries[i].name;
    const std::string entry = entry_text(i + 1, name);
    const std::vector<std::string> components = split_at(name, '/');
    if (host_has_windows_names())
      for (const std::string &component : components) {
        try {
          check_component(component, Target::Windows);
        } catch (const Refusal &why) {
          throw PackError(display(shown) + ": " + entry +
                          " cannot be extracted on this system: " + why.what());
        }
      }
    std::string walked;
    for (size_t c = 0; c + 1 < components.size(); ++c) {
      walked = walked.empty() ? components[c] : walked + "/" + components[c];
      if (files.count(walked))
        throw damaged(shown, entry + " lies below a file of the same payload");
      dirs.insert(walked);
    }
    if (dirs.count(name) || !files.insert(name).second)
      throw damaged(shown, entry + " is named twice in the payload");
  }
}

// The destination: absent, or an empty directory that is no link.
void check_destination(const std::string &dir) {
  NodeInfo info;
  if (!host_stat(dir, false, &info)) {
    if (errno == ENOENT) return;
    throw PackError(display(dir) + ": cannot examine: " + errno_text(errno));
  }
  if (info.kind == NodeKind::Link)
    throw PackError(display(dir) + ": is a link; give the directory itself or a new one");
  if (info.kind != NodeKind::Directory)
    throw PackError(display(dir) + ": exists and is no directory; give a new or an empty one");
  const HostHandle handle(host_open_dir(dir));
  std::vector<std::string> names;
  if (!handle.is_open() || !host_list_dir(handle.get(), &names))
    throw PackError(display(dir) + ": cannot read: " + errno_text(errno));
  if (!names.empty())
    throw PackError(display(dir) + ": is not empty; give a new or an empty directory");
}

}  // namespace

void list_executable(const std::string &executable) {
  const MappedFile file(executable);
  const PackedPayload payload = read_packed(file.bytes(), executable);
  uint64_t largest = 0;
  for (const PackedEntry &entry : payload.entries) largest = std::max(largest, entry.size);
  const int width = static_cast<int>(std::to_string(largest).size());
  std::string text = header_line(payload);
  for (const PackedEntry &entry : payload.entries) {
    char size[32];
    std::snprintf(size, sizeof size, "%*llu\t", width, static_cast<unsigned long long>(entry.size));
    text += size + display(entry.name) + "\n";
  }
  print(text);
}

void extract_executable(const std::string &executable, const std::string &given_dir) {
  std::string dir = given_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const MappedFile file(executable);
  const PackedPayload payload = read_packed(file.bytes(), executable);
  check_names_can_be_made(payload, executable);
  check_destination(dir);

  std::string top;
  {
    InterruptionsHeld held;
    if (!host_create_temp_dir(dir + ".tmp.", &top))
      throw PackError(display(dir) + ": cannot create a directory beside it: " + errno_text(errno));
    register_made_path(top, true);
  }
  {
    TreeWriter tree(top, dir);
    StreamDecoder stream(payload, executable);
    for (const PackedEntry &entry : payload.entries) tree.write_file(entry, stream);
    stream.finish();
  }
  // Made private while it filled; it gets what a new directory of the user gets.
  if (!host_set_mode(top, host_new_dir_mode()))
    throw PackError(display(top) + ": cannot set permissions: " + errno_text(errno));
  if (!host_move_dir(top, dir))
    throw PackError(display(dir) +
                    ": cannot put the extracted tree in place: " + errno_text(errno));
  {
    InterruptionsHeld held;
    forget_made_paths();
  }
  const size_t count = payload.entries.size();
  print("ombrix-pack: " + display(dir) + ": " + std::to_string(count) +
        (count == 1 ? " file, " : " files, ") + std::to_string(payload.unpacked_size) +
        " bytes extracted\n");
}

}  // namespace pack
