// One file whose bytes stop being readable on request: a file system in user space (the kernel's
// FUSE protocol, served on a thread of the test) that shows a copy of a file as <mount>/app and,
// once told, answers every read that reaches past a given offset with EIO, as a failing medium
// or a shared file cut short on another machine would. The kernel keeps what it already read
// in its page cache; everything else is read from the server. Needs root and /dev/fuse.
#pragma once

#include <linux/fuse.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace it {

class FailingFile {
public:
  // Serves backing (a regular file) as mount_point/app.
  FailingFile(const std::string &backing, const std::string &mount_point)
      : mount_point_(mount_point) {
    backing_ = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status = {};
    if (backing_ < 0 || fstat(backing_, &status) != 0) return;
    size_ = static_cast<uint64_t>(status.st_size);
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) return;
    std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("ombrix-it", mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return;
    mounted_ = true;
    server_ = std::thread([this] { serve(); });
  }
  ~FailingFile() {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    if (server_.joinable()) server_.join();
    if (device_ >= 0) close(device_);
    if (backing_ >= 0) close(backing_);
  }
  FailingFile(const FailingFile &) = delete;
  FailingFile &operator=(const FailingFile &) = delete;

  bool mounted() const { return mounted_; }
  std::string path() const { return mount_point_ + "/app"; }
  // From now on, reads that reach past offset fail.
  void fail_from(uint64_t offset) { failing_from_ = offset; }

private:
  static constexpr uint64_t ROOT = FUSE_ROOT_ID, FILE = 2;

  fuse_attr attributes(uint64_t node) const {
    fuse_attr attr = {};
    attr.ino = node;
    attr.mode = node == ROOT ? (S_IFDIR | 0755) : (S_IFREG | 0755);
    attr.nlink = node == ROOT ? 2 : 1;
    attr.size = node == ROOT ? 0 : size_;
    attr.blocks = (attr.size + 511) / 512;
    attr.blksize = 4096;
    return attr;
  }

  void reply(uint64_t unique, int error, const void *body, size_t size) {
    fuse_out_header header = {static_cast<uint32_t>(sizeof header + size), -error, unique};
    std::vector<char> message(sizeof header + size);
    std::memcpy(message.data(), &header, sizeof header);
    if (size != 0) std::memcpy(message.data() + sizeof header, body, size);
    (void)!write(device_, message.data(), message.size());
  }

  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    std::vector<char> data;
    for (;;) {
      ssize_t got = read(device_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in;
      std::memcpy(&in, buffer.data(), sizeof in);
      const char *body = buffer.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_out out = {};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = FUSE_KERNEL_MINOR_VERSION;
          out.max_readahead = 65536;
          out.max_write = 65536;
          out.max_pages = 16;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != ROOT || std::strcmp(body, "app") != 0) {
            reply(in.unique, ENOENT, nullptr, 0);
            break;
          }
          fuse_entry_out out = {};
          out.nodeid = FILE;
          out.entry_valid = out.attr_valid = 3600;
          out.attr = attributes(FILE);
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out = {};
          out.attr_valid = 3600;
          out.attr = attributes(in.nodeid);
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
          fuse_open_out out = {};
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_READ: {
          fuse_read_in read_in;
          std::memcpy(&read_in, body, sizeof read_in);
          if (read_in.offset + read_in.size > failing_from_) {
            reply(in.unique, EIO, nullptr, 0);
            break;
          }
          data.resize(read_in.size);
          ssize_t n = pread(backing_, data.data(), data.size(), static_cast<off_t>(read_in.offset));
          reply(in.unique, n < 0 ? EIO : 0, data.data(), n < 0 ? 0 : static_cast<size_t>(n));
          break;
        }
        case FUSE_READDIR:
          reply(in.unique, 0, nullptr, 0);
          break;
        case FUSE_STATFS: {
          fuse_statfs_out out = {};
          out.st.bsize = out.st.frsize = 4096;
          out.st.namelen = 255;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_ACCESS:
          reply(in.unique, 0, nullptr, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // no reply expected
        case FUSE_DESTROY:
          reply(in.unique, 0, nullptr, 0);
          return;
        default:
          reply(in.unique, ENOSYS, nullptr, 0);
          break;
      }
    }
  }

  std::string mount_point_;
  int backing_ = -1;
  int device_ = -1;
  uint64_t size_ = 0;
  bool mounted_ = false;
  std::atomic<uint64_t> failing_from_{UINT64_MAX};
  std::thread server_;
};

}  // namespace it
