// The executable step. Linux: the launcher image with the embedded record written into it, no
// tool run. Windows: the record becomes a section of its own in an object assembled with
// mingw-w64 and linked with the launcher archive.
#include "pack.h"

#include "cache/cache_stamp.h"
#include "payload/embedded_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pack {

namespace {

std::string tool_from_env(const char *var, const char *fallback) {
  const char *v = std::getenv(var);
  return (v && *v) ? v : fallback;
}

std::string command_text(const std::vector<std::string> &argv) {
  std::string text;
  for (const std::string &a : argv) {
    if (!text.empty()) text += ' ';
    text += display(a);
  }
  return text;
}

// Starts argv in `cwd` with its standard output and error going to `output_fd`, and with the
// interruptions that end this run at their default action (an ignored one would stay ignored).
// Returns 0 or the error that kept it from running.
int spawn_tool(const std::vector<std::string> &argv, const std::string &cwd, int output_fd,
               pid_t *pid) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  posix_spawnattr_t attributes;
  error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t interruptions;
  sigemptyset(&interruptions);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, sig);
  if (!cwd.empty()) error = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &interruptions);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = posix_spawnp(pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Runs a tool to its end and collects what it printed; false with *error set when it could not
// be started.
bool run_to_end(const std::vector<std::string> &argv, const std::string &cwd, int *status,
                std::string *output, int *error) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    throw PackError("cannot create a pipe: " + errno_text(errno));
  pid_t pid = 0;
  *error = spawn_tool(argv, cwd, out_pipe[1], &pid);
  close(out_pipe[1]);
  if (*error != 0) {
    close(out_pipe[0]);
    return false;
  }
  set_running_child(pid);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  set_running_child(0);
  return true;
}

// Where posix_spawnp would find the tool, so that a missing one is reported before any
// compressing. The system shell looks a bare name up in PATH by the same rules.
bool program_found(const std::string &name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
  int status = 0, error = 0;
  std::string output;
  return run_to_end({"/bin/sh", "-c", "command -v \"$0\"", name}, "", &status, &output, &error) &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void require_program(const std::string &name, const char *role, const char *var) {
  if (!program_found(name))
    throw PackError("cannot find " + std::string(role) + " '" + display(name) +
                    "' (install it or set " + var + ")");
}

void require_input(const std::string &path, const char *what, const char *remedy) {
  if (!is_regular_file(path))
    throw PackError(std::string(what) + " not found at " + display(path) + ": " + remedy);
}

constexpr const char *BUILD_LAUNCHER = "build the launcher first";
constexpr const char *BUILD_RESOURCES = "build the Windows resources first";

// Runs a tool without a shell in `cwd`; its combined output is shown only when it fails.
void run_tool(const std::vector<std::string> &argv, const std::string &cwd, bool verbose) {
  if (verbose)
    std::fprintf(stderr, "ombrix-pack: (in %s) %s\n", display(cwd).c_str(),
                 command_text(argv).c_str());
  int status = 0, error = 0;
  std::string output;
  if (!run_to_end(argv, cwd, &status, &output, &error))
    throw PackError("cannot run " + display(argv[0]) + ": " + errno_text(error));
  if (verbose && !output.empty()) std::fputs(output.c_str(), stderr);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    throw PackError("command failed (" + how + "): " + command_text(argv) +
                    (output.empty() ? std::string() : "\n" + output));
  }
}

// The record's fixed fields as assembler bytes, in front of the blob that follows them.
std::string byte_lines(const std::string &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    text += (i % 32 == 0 ? "\t.byte " : ",") + std::to_string(static_cast<unsigned char>(bytes[i]));
    if (i % 32 == 31 || i + 1 == bytes.size()) text += "\n";
  }
  return text;
}

// The embedded record (payload/embedded_record.h) in its own read-only section: its fixed fields,
// then the blob.
std::string payload_assembly(Target target, const BlobResult &blob,
                             const std::u16string &cache_name) {
  const std::string head = byte_lines(embedded_record_head(blob, cache_name));
  const std::string section = std::string("\t.section ") + EMBEDDED_SECTION_NAME +
                              (target == Target::Windows ? ",\"dr\"\n" : ",\"a\",@progbits\n");
  std::string text = section + "\t.globl ombrix_embedded_record\n\t.p2align 4\n";
  if (target == Target::Linux) text += "\t.type ombrix_embedded_record, @object\n";
  text += "ombrix_embedded_record:\n" + head + "\t.incbin \"payload.bin\"\n";
  if (target == Target::Linux)
    text += "\t.size ombrix_embedded_record, " + std::to_string(embedded_record_size(blob.size)) +
            "\n\t.section .note.GNU-stack,\"\",@progbits\n";
  return text;
}

// A bad icon is reported here rather than as a resource compiler diagnostic.
void check_icon(const std::string &path) {
  const std::string data = read_file(path);
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() < 6 || byte(0) != 0 || byte(1) != 0 || byte(2) != 1 || byte(3) != 0)
    throw PackError(display(path) + ": not an icon file (.ico)");
  const size_t count = byte(4) | (byte(5) << 8);
  if (count == 0 || data.size() < 6 + 16 * count)
    throw PackError(display(path) + ": damaged icon file");
}

std::string lib_dir(const BuildPlan &plan) {
  return plan.prefix + "/lib/ombrix/" + (plan.target == Target::Windows ? "windows" : "linux");
}

}  // namespace

std::string embedded_record_head(const BlobResult &blob, const std::u16string &cache_name) {
  std::string head(EMBEDDED_RECORD_BLOB_OFFSET, '\0');
  const auto put = [&](size_t offset, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) head[offset + i] = static_cast<char>(value >> (8 * i));
  };
  head.replace(EMBEDDED_RECORD_MAGIC_OFFSET, EMBEDDED_RECORD_MAGIC_BYTES,
               reinterpret_cast<const char *>(EMBEDDED_RECORD_MAGIC), EMBEDDED_RECORD_MAGIC_BYTES);
  put(EMBEDDED_RECORD_SIZE_OFFSET, blob.size, 8);
  for (size_t i = 0; i < TABLE_DIGEST_BYTES; ++i)
    head[EMBEDDED_RECORD_DIGEST_OFFSET + i] = static_cast<char>(blob.table_digest[i]);
  // The cache stamp: the run mode, the blob's digest and the name, all zero for a temporary run.
  const size_t stamp = EMBEDDED_RECORD_STAMP_OFFSET;
  if (!cache_name.empty()) {
    head[stamp + CACHE_STAMP_MODE_OFFSET] = static_cast<char>(CACHE_MODE_CACHED);
    for (size_t i = 0; i < CACHE_DIGEST_BYTES; ++i)
      head[stamp + CACHE_STAMP_DIGEST_OFFSET + i] = static_cast<char>(blob.blob_digest[i]);
    for (size_t i = 0; i < CACHE_NAME_CAPACITY - 1 && i < cache_name.size(); ++i)
      put(stamp + CACHE_STAMP_NAME_OFFSET + 2 * i, cache_name[i], 2);
  }
  return head;
}

BuildPlan plan_build(Target target, const ExecutableOptions &executable, bool verbose) {
  BuildPlan plan;
  plan.target = target;
  plan.verbose = verbose;
  plan.prefix = parent_dir(parent_dir(self_exe_path()));
  plan.executable = executable;
  const std::string lib = lib_dir(plan);
  if (target == Target::Linux) {
    // The image with its symbols is installed beside the stripped one.
    const std::string image = lib + (executable.keep_debug_info ? "/launcher-debug" : "/launcher");
    require_input(image, "launcher image", BUILD_LAUNCHER);
    plan.linux_image = read_linux_image(image);
    plan.inputs = {image};
    plan.link_inputs = plan.inputs;
    return plan;
  }
  plan.compiler = tool_from_env("OMBRIX_WINDOWS_CXX", OMBRIX_DEFAULT_WINDOWS_CXX);
  require_program(plan.compiler, "the Windows C++ compiler", "OMBRIX_WINDOWS_CXX");
  require_input(lib + "/libombrix_launcher.a", "launcher archive", BUILD_LAUNCHER);
  require_input(lib + "/libombrix_zstd.a", "zstd decoder archive", BUILD_LAUNCHER);
  // The prebuilt resources object holds the default icon and the manifest only; anything else
  // is compiled for this executable.
  if (executable.icon.empty() && executable.version_info.empty()) {
    require_input(lib + "/ombrix_resources.o", "resources object", BUILD_RESOURCES);
    plan.inputs = {lib + "/ombrix_resources.o", lib + "/libombrix_launcher.a",
                   lib + "/libombrix_zstd.a"};
    plan.link_inputs = plan.inputs;
  } else {
    plan.windres = tool_from_env("OMBRIX_WINDRES", OMBRIX_DEFAULT_WINDRES);
    require_program(plan.windres, "the resource compiler", "OMBRIX_WINDRES");
    const std::string resources = plan.prefix + "/share/ombrix/resources";
    require_input(resources + "/ombrix.manifest", "application manifest", BUILD_RESOURCES);
    plan.link_inputs = {resources + "/ombrix.manifest"};
    if (executable.icon.empty()) {
      plan.resource_icon = resources + "/ombrix.ico";
      require_input(plan.resource_icon, "default icon", BUILD_RESOURCES);
      plan.link_inputs.push_back(plan.resource_icon);
    } else {
      plan.resource_icon = executable.icon;
      check_icon(executable.icon);
    }
    plan.inputs = {"resources.o", lib + "/libombrix_launcher.a", lib + "/libombrix_zstd.a"};
    plan.link_inputs.insert(plan.link_inputs.end(),
                            {lib + "/libombrix_launcher.a", lib + "/libombrix_zstd.a"});
  }
  return plan;
}

// Expects payload.bin in temp_dir; every file made there is registered for removal.
void link_executable(const BuildPlan &plan, const std::string &temp_dir, const BlobResult &blob,
                     const std::string &output) {
  const std::string asm_path = temp_dir + "/payload.S";
  register_temp_file(asm_path);
  write_text_file(asm_path, payload_assembly(plan.target, blob, plan.cache_name));
  register_temp_file(temp_dir + "/payload.o");
  run_tool({plan.compiler, "-c", "payload.S", "-o", "payload.o"}, temp_dir, plan.verbose);

  std::vector<std::string> argv{plan.compiler};
  // The launcher archives and the runtime libraries carry symbols and DWARF that only a
  // debugger reads; without them the Windows executable is less than half the size.
  const bool strip = !plan.executable.keep_debug_info;
  if (plan.target == Target::Linux) {
    argv.insert(argv.end(), {"-o", output, "payload.o"});
    argv.insert(argv.end(), plan.inputs.begin(), plan.inputs.end());
    argv.insert(argv.end(), {"-Wl,-Bstatic", "-lzstd", "-Wl,-Bdynamic", "-ldl", "-lpthread",
                             "-static-libgcc", "-static-libstdc++"});
    if (strip) argv.push_back("-s");
  } else {
    if (!plan.resource_icon.empty()) {
      for (const char *name : {"icon.ico", "ombrix.manifest", "resources.rc", "resources.o"})
        register_temp_file(temp_dir + "/" + name);
      copy_file(plan.resource_icon, temp_dir + "/icon.ico");
      copy_file(plan.prefix + "/share/ombrix/resources/ombrix.manifest",
                temp_dir + "/ombrix.manifest");
      std::string script = "1 ICON \"icon.ico\"\n1 24 \"ombrix.manifest\"\n";
      if (!plan.executable.version_info.empty())
        script += version_info_script(plan.executable.version_info);
      write_text_file(temp_dir + "/resources.rc", script);
      run_tool({plan.windres, "-O", "coff", "-i", "resources.rc", "-o", "resources.o"}, temp_dir,
               plan.verbose);
    }
    // The entry point lives in an archive, and only the C runtime, linked after it,
    // asks for it: -u makes the linker take it from the launcher archive. Page-aligned
    // sections let the loader map the payload instead of reading it into each process.
    // No time stamp goes into the header, so the same input links to the same bytes (the
    // header's checksum is then computed over those bytes too).
    argv.insert(argv.end(),
                {"-municode", plan.executable.console ? "-mconsole" : "-mwindows", "-static",
                 "-static-libgcc", "-static-libstdc++", "-Wl,--stack,8388608",
                 "-Wl,--file-alignment,4096", "-Wl,--no-insert-timestamp", "-Wl,-u,wWinMain", "-o",
                 output, "payload.o"});
    argv.insert(argv.end(), plan.inputs.begin(), plan.inputs.end());
    if (strip) argv.push_back("-s");
  }
  run_tool(argv, temp_dir, plan.verbose);
}

BlobResult write_linux_executable(const BuildPlan &plan, int fd, const std::string &shown,
                                  const std::function<BlobResult()> &write_payload) {
  begin_linux_executable(plan.linux_image, fd, shown);
  const uint64_t blob_offset = plan.linux_image.record_offset + EMBEDDED_RECORD_BLOB_OFFSET;
  BlobResult blob = write_payload();
  if (!plan.cache_name.empty()) {
    // The cached mode's key: the digest of the blob as it lies in the file.
    std::string whole(blob.size, '\0');
    size_t done = 0;
    while (done < whole.size()) {
      const ssize_t n =
          pread(fd, &whole[done], whole.size() - done, static_cast<off_t>(blob_offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw PackError(display(shown) + ": cannot read back: " + errno_text(errno));
      done += static_cast<size_t>(n);
    }
    sha256_digest(reinterpret_cast<const uint8_t *>(whole.data()), whole.size(), blob.blob_digest);
  }
  if (plan.verbose)
    std::fprintf(stderr, "ombrix-pack: launcher image %s, payload at offset %llu, %llu bytes\n",
                 display(plan.linux_image.path).c_str(),
                 static_cast<unsigned long long>(blob_offset),
                 static_cast<unsigned long long>(blob.size));
  finish_linux_executable(plan.linux_image, embedded_record_head(blob, plan.cache_name), blob.size,
                          fd, shown);
  return blob;
}

}  // namespace pack
