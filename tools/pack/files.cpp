// File helpers and the temporaries that a failed or interrupted run removes.
#include "pack.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

namespace {

// Fixed storage so that the signal handler can remove temporaries without allocating.
constexpr int MAX_TEMPS = 16;
constexpr size_t TEMP_PATH_BYTES = 4096;
char temp_paths[MAX_TEMPS][TEMP_PATH_BYTES];
volatile sig_atomic_t temp_used[MAX_TEMPS];
char temp_dir_path[TEMP_PATH_BYTES];
volatile sig_atomic_t temp_dir_set = 0;
volatile sig_atomic_t child_pid = 0;

void on_signal(int sig) {
    if (child_pid > 0) kill(static_cast<pid_t>(child_pid), SIGTERM);
    remove_temporaries();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

void register_temp_file(const std::string& path) {
    if (path.size() >= TEMP_PATH_BYTES) throw PackError(display(path) + ": temporary path too long");
    for (int i = 0; i < MAX_TEMPS; ++i) {
        if (temp_used[i]) continue;
        std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
        temp_used[i] = 1;
        return;
    }
    throw PackError("too many temporary files");
}

void forget_temp_file(const std::string& path) {
    for (int i = 0; i < MAX_TEMPS; ++i)
        if (temp_used[i] && path == temp_paths[i]) temp_used[i] = 0;
}

void register_temp_dir(const std::string& path) {
    if (path.size() >= TEMP_PATH_BYTES) throw PackError(display(path) + ": temporary path too long");
    std::memcpy(temp_dir_path, path.c_str(), path.size() + 1);
    temp_dir_set = 1;
}

// Async-signal-safe: unlink and rmdir only. Files of the temporary directory are
// registered one by one, so the directory is empty once they are gone.
void remove_temporaries() {
    for (int i = 0; i < MAX_TEMPS; ++i)
        if (temp_used[i]) {
            unlink(temp_paths[i]);
            temp_used[i] = 0;
        }
    if (temp_dir_set) {
        rmdir(temp_dir_path);
        temp_dir_set = 0;
    }
}

void install_signal_cleanup() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void set_running_child(int pid) { child_pid = pid; }

InterruptionsHeld::InterruptionsHeld() {
    sigset_t interruptions;
    sigemptyset(&interruptions);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, sig);
    sigprocmask(SIG_BLOCK, &interruptions, &previous);
}

InterruptionsHeld::~InterruptionsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }

void write_all(int fd, const void* data, size_t size, const std::string& what) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PackError(display(what) + ": cannot write: " + errno_text(errno));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void write_text_file(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw PackError(display(path) + ": cannot create: " + errno_text(errno));
    try {
        write_all(fd, text.data(), text.size(), path);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) throw PackError(display(path) + ": cannot write: " + errno_text(errno));
}

std::string read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PackError(display(path) + ": cannot open: " + errno_text(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            throw PackError(display(path) + ": cannot read: " + errno_text(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

void copy_file(const std::string& from, const std::string& to) { write_text_file(to, read_file(from)); }

// $TMPDIR when it is absolute, else /tmp, as the launcher's own platform layer chooses.
std::string make_temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::string base = (env && env[0] == '/') ? env : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string templ = base + "/ombrix-pack.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    InterruptionsHeld held;
    if (!mkdtemp(buf.data()))
        throw PackError(display(templ) + ": cannot create temporary directory: " + errno_text(errno));
    std::string dir(buf.data());
    register_temp_dir(dir);
    return dir;
}

std::string self_exe_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw PackError(std::string("/proc/self/exe: cannot read: ") + errno_text(errno));
    return std::string(buf, static_cast<size_t>(n));
}

std::string parent_dir(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace pack
