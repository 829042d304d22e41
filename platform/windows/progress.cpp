// Progress of the unpacking: a GUI program's window, a console program's line on standard error.
#include "platform/windows/windows_layer.h"

#include <commctrl.h>

#include <atomic>
#include <cstring>

#include "platform/progress_line.h"

namespace {

// ---- The title: the version information's ProductName, else the executable's file name -----------

// One block of the version resource: length, value length, type, key, value, children, each
// part on a 4-byte boundary.
struct VersionBlock {
  const wchar_t *key;
  const unsigned char *value;
  size_t value_units;  // text blocks (type 1): units with the terminator
  const unsigned char *children;
  const unsigned char *end;
};

const unsigned char *align4(const unsigned char *at) {
  return at + ((4 - reinterpret_cast<uintptr_t>(at) % 4) % 4);
}

bool read_version_block(const unsigned char *at, const unsigned char *limit, VersionBlock *block) {
  if (limit - at < 6) return false;
  uint16_t length, value_length, type;
  std::memcpy(&length, at, 2);
  std::memcpy(&value_length, at + 2, 2);
  std::memcpy(&type, at + 4, 2);
  if (length < 6 || length > limit - at) return false;
  block->end = at + length;
  block->key = reinterpret_cast<const wchar_t *>(at + 6);
  const unsigned char *cursor = at + 6;
  for (;; cursor += 2) {
    if (block->end - cursor < 2) return false;
    if (cursor[0] == 0 && cursor[1] == 0) break;
  }
  block->value = align4(cursor + 2);
  size_t value_bytes = type == 1 ? 2u * value_length : value_length;
  block->value_units = type == 1 ? value_length : 0;
  if (block->value > block->end || value_bytes > static_cast<size_t>(block->end - block->value))
    return false;
  block->children = align4(block->value + value_bytes);
  if (block->children > block->end) block->children = block->end;
  return true;
}

// The child of parent whose key is key (the first one for null).
bool find_version_child(const VersionBlock &parent, const wchar_t *key, VersionBlock *child) {
  for (const unsigned char *at = parent.children; at < parent.end; at = align4(child->end)) {
    if (!read_version_block(at, parent.end, child)) return false;
    if (key == nullptr || lstrcmpW(child->key, key) == 0) return true;
  }
  return false;
}

// The first string table's ProductName, as the packer writes it (--version-info ProductName=).
bool read_product_name(wchar_t *name, size_t capacity) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const auto *bytes = static_cast<const unsigned char *>(LockResource(loaded));
  DWORD size = SizeofResource(nullptr, found);
  VersionBlock root, string_info, table, product;
  if (bytes == nullptr || !read_version_block(bytes, bytes + size, &root)) return false;
  if (!find_version_child(root, L"StringFileInfo", &string_info)) return false;
  if (!find_version_child(string_info, nullptr, &table)) return false;
  if (!find_version_child(table, L"ProductName", &product)) return false;
  if (product.value_units < 2 || product.value_units > capacity) return false;
  std::memcpy(name, product.value, 2 * product.value_units);
  name[product.value_units - 1] = 0;
  return name[0] != 0;
}

// The file name alone, as the shell shows it.
void read_title(wchar_t *title, size_t capacity) {
  if (read_product_name(title, capacity)) return;
  wchar_t path[PATH_CAPACITY];
  DWORD length = GetModuleFileNameW(nullptr, path, PATH_CAPACITY);
  if (length == 0 || length >= PATH_CAPACITY) {
    lstrcpynW(title, L"Ombrix", static_cast<int>(capacity));
    return;
  }
  const wchar_t *name = path;
  for (DWORD i = 0; i < length; ++i)
    if (path[i] == L'\\' || path[i] == L'/') name = path + i + 1;
  lstrcpynW(title, name, static_cast<int>(capacity));
}

// ---- A console program's line ---------------------------------------------------------------------

// The main thread writes the line; a console event's thread may erase it at any moment.
CRITICAL_SECTION line_lock;
ProgressLine line;
HANDLE line_console = nullptr;

void write_line_text(const char16_t *text) {
  if (text == nullptr) return;
  DWORD written = 0;
  WriteConsoleW(line_console, wide(text), static_cast<DWORD>(lstrlenW(wide(text))), &written,
                nullptr);
}

// ---- A GUI program's window ---------------------------------------------------------------------

// USER32 and the common controls are loaded only for the window, from the system directory, as
// for the error dialog: a run without progress never pays for them.
#define OMBRIX_WINDOW_CALLS(X)                                                                     \
  X(RegisterClassExW)                                                                              \
  X(CreateWindowExW)                                                                               \
  X(DefWindowProcW)                                                                                \
  X(DestroyWindow)                                                                                 \
  X(ShowWindow)                                                                                    \
  X(UpdateWindow)                                                                                  \
  X(MsgWaitForMultipleObjects)                                                                     \
  X(PeekMessageW)                                                                                  \
  X(DispatchMessageW)                                                                              \
  X(SendMessageW)                                                                                  \
  X(SetTimer)                                                                                      \
  X(GetSystemMetrics)                                                                              \
  X(AdjustWindowRectEx)                                                                            \
  X(LoadCursorW)                                                                                   \
  X(LoadIconW)

struct WindowCalls {
#define OMBRIX_DECLARE_CALL(name) decltype(&::name) name;
  OMBRIX_WINDOW_CALLS(OMBRIX_DECLARE_CALL)
#undef OMBRIX_DECLARE_CALL
};

WindowCalls calls;

template <typename Function>
bool resolve(HMODULE module, const char *name, Function *function) {
  *function =
      reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return *function != nullptr;
}

bool load_window_calls() {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE comctl32 = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr || comctl32 == nullptr) return false;
  bool all = true;
#define OMBRIX_RESOLVE_CALL(name) all = resolve(user32, #name, &calls.name) && all;
  OMBRIX_WINDOW_CALLS(OMBRIX_RESOLVE_CALL)
#undef OMBRIX_RESOLVE_CALL
  decltype(&::InitCommonControlsEx) init_common_controls = nullptr;
  if (!all || !resolve(comctl32, "InitCommonControlsEx", &init_common_controls)) return false;
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_PROGRESS_CLASS};
  return init_common_controls(&classes) != FALSE;
}

constexpr wchar_t WINDOW_CLASS[] = L"OmbrixUnpackingProgress";
constexpr UINT_PTR REFRESH_TIMER = 1;
constexpr UINT REFRESH_MS = 100;
constexpr int BAR_STEPS = 1000;
constexpr int CLIENT_WIDTH = 400, CLIENT_HEIGHT = 56, MARGIN = 16;

HANDLE window_thread = nullptr;
DWORD window_thread_id = 0;
HANDLE window_end = nullptr;
std::atomic<uint64_t> window_total{0};
std::atomic<uint64_t> window_done{0};
HWND window_bar = nullptr;

void refresh_bar() {
  uint64_t total = window_total.load(std::memory_order_relaxed);
  uint64_t done = window_done.load(std::memory_order_relaxed);
  if (done > total) done = total;
  WPARAM steps =
      total == 0 ? BAR_STEPS : static_cast<WPARAM>(static_cast<double>(done) / total * BAR_STEPS);
  calls.SendMessageW(window_bar, PBM_SETPOS, steps, 0);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      refresh_bar();
      return 0;
    case WM_CLOSE:
      // As Ctrl+C during the unpacking: the window goes at once, the run ends as that event ends it.
      calls.ShowWindow(window, SW_HIDE);
      end_as_ctrl_c();
    default:
      return calls.DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND create_progress_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = calls.LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hCursor = calls.LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = WINDOW_CLASS;
  if (calls.RegisterClassExW(&window_class) == 0) return nullptr;
  wchar_t title[256];
  read_title(title, 256);
  // Not activated: the user's work keeps the focus; the taskbar shows it all the same.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  const DWORD extended = WS_EX_NOACTIVATE | WS_EX_APPWINDOW;
  RECT frame = {0, 0, CLIENT_WIDTH, CLIENT_HEIGHT};
  calls.AdjustWindowRectEx(&frame, style, FALSE, extended);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  int x = (calls.GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (calls.GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  HWND window = calls.CreateWindowExW(extended, WINDOW_CLASS, title, style, x, y, width, height,
                                      nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  window_bar = calls.CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, MARGIN,
                                     MARGIN, CLIENT_WIDTH - 2 * MARGIN, CLIENT_HEIGHT - 2 * MARGIN,
                                     window, nullptr, instance, nullptr);
  calls.SendMessageW(window_bar, PBM_SETRANGE32, 0, BAR_STEPS);
  refresh_bar();
  calls.SetTimer(window, REFRESH_TIMER, REFRESH_MS, nullptr);
  calls.ShowWindow(window, SW_SHOWNOACTIVATE);
  calls.UpdateWindow(window);
  return window;
}

// The window's own thread, started once the unpacking has lasted the delay: the window and its
// messages until the unpacking ends. The main thread never waits for a message loop.
DWORD WINAPI run_progress_window(void *) {
  if (!load_window_calls()) return 0;
  HWND window = create_progress_window();
  if (window == nullptr) return 0;
  for (;;) {
    DWORD woken = calls.MsgWaitForMultipleObjects(1, &window_end, FALSE, INFINITE, QS_ALLINPUT);
    if (woken != WAIT_OBJECT_0 + 1) break;
    MSG message;
    while (calls.PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) calls.DispatchMessageW(&message);
  }
  calls.DestroyWindow(window);
  return 0;
}

enum class Display { none, line, window };
std::atomic<Display> display{Display::none};

// The window's thread is started, and ended, under this lock: a console event may end the
// display while the main thread starts it.
CRITICAL_SECTION window_lock;
uint64_t window_started_ms = 0;
// The main thread's own note that it has asked for the thread (it looks at the clock until then).
bool window_asked = false;

// A run shorter than the delay never pays for a thread, a window or the libraries behind them.
void start_window_after_delay() {
  if (GetTickCount64() - window_started_ms < PROGRESS_DELAY_MS) return;
  window_asked = true;
  EnterCriticalSection(&window_lock);
  if (display.load() == Display::window) {
    window_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (window_end != nullptr)
      window_thread = CreateThread(nullptr, 0, run_progress_window, nullptr, 0, &window_thread_id);
  }
  LeaveCriticalSection(&window_lock);
}

}  // namespace

void progress_begin(uint64_t total) {
  if (is_gui_program()) {
    InitializeCriticalSection(&window_lock);
    window_total = total;
    window_started_ms = GetTickCount64();
    display = Display::window;
    return;
  }
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return;
  InitializeCriticalSection(&line_lock);
  line_console = error;
  wchar_t title[256];
  read_title(title, 256);
  start_progress_line(&line, total, reinterpret_cast<const char16_t *>(title), GetTickCount64());
  display = Display::line;
}

void progress_update(uint64_t done) {
  Display shown = display.load(std::memory_order_relaxed);
  if (shown == Display::window) {
    window_done.store(done, std::memory_order_relaxed);
    if (!window_asked) start_window_after_delay();
  } else if (shown == Display::line) {
    EnterCriticalSection(&line_lock);
    write_line_text(progress_line_text(&line, done, GetTickCount64()));
    LeaveCriticalSection(&line_lock);
  }
}

void progress_end() {
  Display shown = display.exchange(Display::none);
  if (shown == Display::line) {
    EnterCriticalSection(&line_lock);
    write_line_text(progress_line_erasure(&line));
    LeaveCriticalSection(&line_lock);
  } else if (shown == Display::window) {
    EnterCriticalSection(&window_lock);
    HANDLE thread = window_thread;
    bool own_thread = thread != nullptr && GetCurrentThreadId() == window_thread_id;
    if (thread != nullptr) SetEvent(window_end);
    LeaveCriticalSection(&window_lock);
    // The window's own thread ends the process after its close; it never waits for itself.
    if (thread != nullptr && !own_thread) WaitForSingleObject(thread, INFINITE);
  }
}
