// Helpers for the ombrix-pack tests: scratch directories, running programs, and an
// independent reader of the payload blob.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace packtest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv[0] (searched in PATH) with extra environment variables ("" value: unset).
RunResult run(const std::vector<std::string> &argv,
              const std::map<std::string, std::string> &env = {}, const std::string &cwd = "");
RunResult run_pack(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env = {});
std::string pack_exe();

std::string make_scratch_dir();
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Writes path, making the directories on its way.
void put(const std::string &path, const std::string &data = "x");
// Creates base/rel with its directories one level at a time, whatever the total length.
void write_deep(const std::string &base, const std::string &rel, const std::string &data);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);
bool exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path);
// Every file below dir by its '/'-separated path, with its bytes, and every directory with the
// value "<dir>"; anything else (a link, a device) as "<other>". Links are never followed.
std::map<std::string, std::string> read_tree(const std::string &dir);
std::string find_in_path(const std::string &name);
// Whether the process has a file open whose path lies in directory (Linux; an unnamed file
// shows there as "#<inode> (deleted)").
bool has_file_open_in(int pid, const std::string &directory);
// A slow packing (level 22, one thread, standard output and error to /dev/null) of app's
// main.so into out, returned once it has a file open in out's directory out_dir; -1 when it
// ended before that.
int start_pack_until_it_writes(const std::string &app, const std::string &out,
                               const std::string &out_dir);
// Bytes that compress a little, from a fixed seed.
std::string pseudo_random(size_t n, uint32_t seed);

// A scratch directory holding an application directory to pack and an output directory. The
// packing tests' fixtures derive from it beside their test base.
struct ScratchApp {
  std::string root, app, out_dir, out;  // out: out_dir/<name given to make_scratch_app>

  void make_scratch_app(const std::string &out_name);
  void remove_scratch_app() const { remove_tree(root); }
  // Writes app/rel, making the directories on its way.
  void file(const std::string &rel, const std::string &data = "x") const {
    put(app + "/" + rel, data);
  }
};

struct BlobEntry {
  uint32_t flags = 0;
  uint64_t size = 0;
  std::u16string name;
};

struct Blob {
  uint64_t table_size = 0;   // header: bytes of the entry table
  uint64_t stream_size = 0;  // header: bytes of the compressed stream
  std::vector<BlobEntry> entries;
  std::string frame;    // the compressed stream
  std::string content;  // the decompressed stream
  uint8_t zero_byte = 0xFF;
  uint64_t trailer = 0;
};

// Returns "" or what is wrong with the blob's structure.
std::string parse_blob(const std::string &data, Blob &blob);
std::u16string u16(const std::string &utf8);

// The offset of the embedded record in an executable's bytes, npos when there is none: the
// occurrence of the record's magic (the launcher's code holds the magic too) whose size field
// names a blob inside the file whose table and stream fill it.
size_t find_embedded_record(const std::string &exe);

}  // namespace packtest
