// The executable step: the blob becomes two symbols in read-only data, assembled with
// the target's compiler driver and linked with the launcher archive.
#include "pack.h"

#include "cache/cache_stamp.h"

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

std::string digest_bytes(const BlobResult &blob) {
  std::string text = "\t.byte ";
  for (size_t i = 0; i < sizeof blob.table_digest; ++i)
    text += (i == 0 ? "" : ",") + std::to_string(blob.table_digest[i]);
  return text + "\n";
}

// The run mode, the blob's digest and the name (cache/cache_stamp.h).
std::string cache_stamp_bytes(const BlobResult &blob, const std::u16string &cache_name) {
  std::string text = "\t.byte ";
  text += cache_name.empty() ? "0" : "1";
  for (size_t i = 0; i < CACHE_DIGEST_BYTES; ++i)
    text += "," + std::to_string(cache_name.empty() ? 0 : blob.blob_digest[i]);
  for (size_t i = 0; i < CACHE_NAME_CAPACITY; ++i) {
    const unsigned unit = i < cache_name.size() ? cache_name[i] : 0;
    text += "," + std::to_string(unit & 0xFF) + "," + std::to_string(unit >> 8);
  }
  return text + "\n";
}

std::string payload_assembly(const BlobResult &blob, const std::u16string &cache_name) {
  const std::string n = std::to_string(blob.size);
  const std::string digest = digest_bytes(blob);
  const std::string stamp = cache_stamp_bytes(blob, cache_name);
  return "\t.section .rodata\n"
         "\t.globl ombrix_payload\n"
         "\t.type ombrix_payload, @object\n"
         "\t.p2align 4\n"
         "ombrix_payload:\n"
         "\t.incbin \"payload.bin\"\n"
         "\t.size ombrix_payload, " +
         n +
         "\n"
         "\t.globl ombrix_payload_size\n"
         "\t.type ombrix_payload_size, @object\n"
         "\t.p2align 3\n"
         "ombrix_payload_size:\n"
         "\t.quad " +
         n +
         "\n"
         "\t.size ombrix_payload_size, 8\n"
         "\t.globl ombrix_payload_table_digest\n"
         "\t.type ombrix_payload_table_digest, @object\n"
         "ombrix_payload_table_digest:\n" +
         digest + "\t.size ombrix_payload_table_digest, " + std::to_string(TABLE_DIGEST_BYTES) +
         "\n"
         "\t.globl ombrix_payload_cache\n"
         "\t.type ombrix_payload_cache, @object\n"
         "ombrix_payload_cache:\n" +
         stamp + "\t.size ombrix_payload_cache, " + std::to_string(CACHE_STAMP_BYTES) +
         "\n"
         "\t.section .note.GNU-stack,\"\",@progbits\n";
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

// The record's bytes in front of the blob: magic, payload size, table digest, cache stamp,
// zeros up to the blob.
std::string record_head(const BlobResult &blob, const std::u16string &cache_name) {
  std::string head = "OMBRIXR1";
  for (int i = 0; i < 8; ++i) head += static_cast<char>(blob.size >> (8 * i) & 0xFF);
  head.append(reinterpret_cast<const char *>(blob.table_digest), sizeof blob.table_digest);
  head += static_cast<char>(cache_name.empty() ? 0 : 1);
  for (size_t i = 0; i < CACHE_DIGEST_BYTES; ++i)
    head += static_cast<char>(cache_name.empty() ? 0 : blob.blob_digest[i]);
  for (size_t i = 0; i < CACHE_NAME_CAPACITY; ++i) {
    const unsigned unit = i < cache_name.size() ? cache_name[i] : 0;
    head += static_cast<char>(unit & 0xFF);
    head += static_cast<char>(unit >> 8);
  }
  head.resize(256, '\0');
  return head;
}

void write_windows_output(const BuildPlan &plan, const std::string &blob_path,
                          const BlobResult &blob, const std::string &output) {
  const int blob_fd = open(blob_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (blob_fd < 0) throw PackError(display(blob_path) + ": cannot open: " + errno_text(errno));
  const int out_fd = open(output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out_fd < 0) {
    close(blob_fd);
    throw PackError(display(output) + ": cannot open: " + errno_text(errno));
  }
  try {
    write_windows_executable(plan, plan.image, record_head(blob, plan.cache_name), blob_fd,
                             blob.size, out_fd, output);
  } catch (...) {
    close(blob_fd);
    close(out_fd);
    throw;
  }
  close(blob_fd);
  if (close(out_fd) != 0) throw PackError(display(output) + ": cannot write: " + errno_text(errno));
}

std::string lib_dir(const BuildPlan &plan) {
  return plan.prefix + "/lib/ombrix/" + (plan.target == Target::Windows ? "windows" : "linux");
}

}  // namespace

BuildPlan plan_build(Target target, const ExecutableOptions &executable, bool verbose) {
  BuildPlan plan;
  plan.target = target;
  plan.verbose = verbose;
  plan.prefix = parent_dir(parent_dir(self_exe_path()));
  plan.executable = executable;
  const std::string lib = lib_dir(plan);
  if (target == Target::Linux) {
    plan.compiler = tool_from_env("OMBRIX_LINUX_CXX", OMBRIX_DEFAULT_LINUX_CXX);
    require_program(plan.compiler, "the Linux C++ compiler", "OMBRIX_LINUX_CXX");
    require_input(lib + "/libombrix_launcher.a", "launcher archive", BUILD_LAUNCHER);
    plan.inputs = {lib + "/libombrix_launcher.a"};
    plan.link_inputs = plan.inputs;
    return plan;
  }
  // Written from the prebuilt launcher image: no tool runs for the Windows target.
  plan.image = lib + (executable.keep_debug_info ? "/launcher-debug.exe" : "/launcher.exe");
  require_input(plan.image, "launcher image", BUILD_LAUNCHER);
  const std::string resources = plan.prefix + "/share/ombrix/resources";
  require_input(resources + "/ombrix.manifest", "application manifest", BUILD_RESOURCES);
  plan.inputs = {plan.image};
  plan.link_inputs = {plan.image, resources + "/ombrix.manifest"};
  if (executable.icon.empty()) {
    require_input(resources + "/ombrix.ico", "default icon", BUILD_RESOURCES);
    plan.link_inputs.push_back(resources + "/ombrix.ico");
  } else {
    check_icon(executable.icon);
  }
  return plan;
}

// Expects payload.bin in temp_dir; every file made there is registered for removal.
void link_executable(const BuildPlan &plan, const std::string &temp_dir, const BlobResult &blob,
                     const std::string &output) {
  if (plan.target == Target::Windows) {
    write_windows_output(plan, temp_dir + "/payload.bin", blob, output);
    return;
  }
  const std::string asm_path = temp_dir + "/payload.S";
  register_temp_file(asm_path);
  write_text_file(asm_path, payload_assembly(blob, plan.cache_name));
  register_temp_file(temp_dir + "/payload.o");
  run_tool({plan.compiler, "-c", "payload.S", "-o", "payload.o"}, temp_dir, plan.verbose);

  std::vector<std::string> argv{plan.compiler, "-o", output, "payload.o"};
  argv.insert(argv.end(), plan.inputs.begin(), plan.inputs.end());
  argv.insert(argv.end(), {"-Wl,-Bstatic", "-lzstd", "-Wl,-Bdynamic", "-ldl", "-lpthread",
                           "-static-libgcc", "-static-libstdc++"});
  // The launcher archive carries symbols and DWARF that only a debugger reads.
  if (!plan.executable.keep_debug_info) argv.push_back("-s");
  run_tool(argv, temp_dir, plan.verbose);
}

}  // namespace pack
