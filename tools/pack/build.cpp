// The executable step: the prebuilt launcher image of the target with the embedded record
// (payload/embedded_record.h) written into it. No tool runs: the Linux image is written by
// elf_image.cpp, the Windows one by pe_writer.cpp.
#include "pack.h"
#include "byte_fields.h"
#include "host.h"

#include "payload/cache_stamp.h"
#include "payload/embedded_record.h"

#include <cerrno>
#include <cstdio>

namespace pack {

namespace {

void require_input(const std::string &path, const char *what, const char *remedy) {
  if (!is_regular_file(path))
    throw PackError(std::string(what) + " not found at " + display(path) + ": " + remedy);
}

constexpr const char *BUILD_LAUNCHER = "build the launcher first";
constexpr const char *BUILD_RESOURCES = "build the Windows resources first";

std::string lib_dir(const BuildPlan &plan) {
  return plan.prefix + "/lib/ombrix/" + describe(plan.target).name;
}

// The cached mode's key: the digest of the blob as it lies in the file, with the frame index
// behind it (so that the two forms of one tree never share a cache directory), read back in
// pieces so that no payload needs to fit in memory whole.
void digest_blob(int fd, uint64_t offset, const std::string &shown, BlobResult *blob) {
  static uint8_t piece[1 << 20];
  Sha256 hash;
  sha256_begin(&hash);
  const uint64_t size = record_body_size(*blob);
  for (uint64_t done = 0; done < size;) {
    const uint64_t left = size - done;
    const size_t want = left < sizeof piece ? static_cast<size_t>(left) : sizeof piece;
    const int64_t n = host_pread(fd, piece, want, offset + done);
    if (n <= 0) throw PackError(display(shown) + ": cannot read back: " + errno_text(errno));
    sha256_add(&hash, piece, static_cast<uint64_t>(n));
    done += static_cast<uint64_t>(n);
  }
  sha256_finish(&hash, blob->blob_digest);
}

void show_image(const BuildPlan &plan, const BlobResult &blob) {
  if (plan.verbose)
    std::fprintf(stderr, "ombrix-pack: launcher image %s, payload of %llu bytes\n",
                 display(plan.image).c_str(), static_cast<unsigned long long>(blob.size));
}

}  // namespace

uint64_t record_body_size(const BlobResult &blob) {
  return embedded_record_size(blob.size, blob.frame_count) - EMBEDDED_RECORD_BLOB_OFFSET;
}

std::string embedded_record_head(const BlobResult &blob, uint64_t blob_offset,
                                 const std::u16string &cache_name, uint32_t flags) {
  std::string head(EMBEDDED_RECORD_BLOB_OFFSET, '\0');
  head.replace(EMBEDDED_RECORD_MAGIC_OFFSET, EMBEDDED_RECORD_MAGIC_BYTES,
               reinterpret_cast<const char *>(EMBEDDED_RECORD_MAGIC), EMBEDDED_RECORD_MAGIC_BYTES);
  put_field(head, EMBEDDED_RECORD_SIZE_OFFSET, blob.size, 8);
  put_field(head, EMBEDDED_RECORD_FILE_SIZE_OFFSET, blob_offset + record_body_size(blob), 8);
  for (size_t i = 0; i < TABLE_DIGEST_BYTES; ++i)
    head[EMBEDDED_RECORD_DIGEST_OFFSET + i] = static_cast<char>(blob.table_digest[i]);
  // The cache stamp: the run mode, the blob's digest and the name, all zero for a temporary run.
  const size_t stamp = EMBEDDED_RECORD_STAMP_OFFSET;
  if (!cache_name.empty()) {
    head[stamp + CACHE_STAMP_MODE_OFFSET] = static_cast<char>(CACHE_MODE_CACHED);
    for (size_t i = 0; i < CACHE_DIGEST_BYTES; ++i)
      head[stamp + CACHE_STAMP_DIGEST_OFFSET + i] = static_cast<char>(blob.blob_digest[i]);
    for (size_t i = 0; i < CACHE_NAME_CAPACITY - 1 && i < cache_name.size(); ++i)
      put_field(head, stamp + CACHE_STAMP_NAME_OFFSET + 2 * i, cache_name[i], 2);
  }
  put_field(head, EMBEDDED_RECORD_FLAGS_OFFSET, flags, 4);
  put_field(head, EMBEDDED_RECORD_FRAME_COUNT_OFFSET, blob.frame_count, 4);
  return head;
}

BuildPlan plan_build(Target target, const ExecutableOptions &executable, bool verbose) {
  const TargetDescription &description = describe(target);
  BuildPlan plan;
  plan.target = target;
  plan.verbose = verbose;
  plan.prefix = parent_dir(parent_dir(self_exe_path()));
  plan.executable = executable;
  // The image with its symbols is installed beside the stripped one.
  plan.image = lib_dir(plan) + "/" +
               (executable.keep_debug_info ? description.debug_image : description.image);
  require_input(plan.image, "launcher image", BUILD_LAUNCHER);
  plan.inputs = {plan.image};
  plan.link_inputs = plan.inputs;
  description.prepare_build(&plan);
  return plan;
}

void prepare_linux_build(BuildPlan *plan) { plan->linux_image = read_linux_image(plan->image); }

void prepare_windows_build(BuildPlan *plan) {
  const std::string resources = plan->prefix + "/share/ombrix/resources";
  require_input(resources + "/ombrix.manifest", "application manifest", BUILD_RESOURCES);
  plan->link_inputs.push_back(resources + "/ombrix.manifest");
  if (plan->executable.icon.empty()) {
    require_input(resources + "/ombrix.ico", "default icon", BUILD_RESOURCES);
    plan->link_inputs.push_back(resources + "/ombrix.ico");
  } else {
    // A bad icon is reported before anything is packed.
    icon_image_count(read_file(plan->executable.icon), plan->executable.icon);
  }
}

BlobResult write_linux_executable(const BuildPlan &plan, int fd, const std::string &shown,
                                  const std::function<BlobResult()> &write_payload) {
  begin_linux_executable(plan.linux_image, fd, shown);
  BlobResult blob = write_payload();
  const uint64_t blob_offset = plan.linux_image.record_offset + EMBEDDED_RECORD_BLOB_OFFSET;
  if (!plan.cache_name.empty()) digest_blob(fd, blob_offset, shown, &blob);
  show_image(plan, blob);
  finish_linux_executable(plan.linux_image,
                          embedded_record_head(blob, blob_offset, plan.cache_name, plan.record_flags),
                          record_body_size(blob), fd, shown);
  return blob;
}

BlobResult write_windows_output(const BuildPlan &plan, int fd, const std::string &shown,
                                const std::function<BlobResult()> &write_payload) {
  return write_windows_executable(plan, plan.image, fd, shown, [&](uint64_t blob_offset) {
    WrittenRecord record{write_payload(), {}};
    if (!plan.cache_name.empty()) digest_blob(fd, blob_offset, shown, &record.blob);
    show_image(plan, record.blob);
    record.head =
        embedded_record_head(record.blob, blob_offset, plan.cache_name, plan.record_flags);
    return record;
  });
}

}  // namespace pack
