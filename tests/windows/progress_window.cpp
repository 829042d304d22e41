// Driver: starts a program and watches for the launcher's progress window while it runs.
//   ombrix_progress_window.exe RESULT_FILE MODE SHOT_FILE MARKER_FILE [common options]
// MODE "watch" only looks; "close" closes the window (WM_CLOSE, as its close box does) once its
// bar has moved. The driver first shows a window of its own and makes it the foreground one, so
// that a window that took the focus would show. SHOT_FILE gets a picture of the progress window
// (a 24-bit BMP) once its bar has moved, taken again at its next move. MARKER_FILE is the fixture's marker: once it holds
// "running ", the application runs, and the driver notes whether the window still stands.
// RESULT_FILE gets key=value lines: holder_foreground, window_seen, title, window_when_running,
// visible (at any look), kept_focus (at every look), bar_moved, then the program's exit_code (or
// start_error), and "done".
#include "driver_common.h"

#include <commctrl.h>

namespace {

constexpr wchar_t PROGRESS_WINDOW_CLASS[] = L"OmbrixUnpackingProgress";

LRESULT CALLBACK holder_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND show_focus_holder() {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = holder_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"OmbrixFocusHolder";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, L"OmbrixFocusHolder", L"focus holder", WS_OVERLAPPEDWINDOW, 0, 0,
                                200, 120, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  return window;
}

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

// The window's pixels as the screen shows them, into a bottom-up 24-bit BMP.
bool save_picture(HWND window, const std::wstring &path) {
  RECT rect;
  if (!GetWindowRect(window, &rect)) return false;
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void *bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  GdiFlush();
  const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  const DWORD pixels = row * static_cast<DWORD>(height);
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + pixels;
  std::string content(reinterpret_cast<const char *>(&file), sizeof file);
  content.append(reinterpret_cast<const char *>(&info.bmiHeader), sizeof info.bmiHeader);
  content.append(static_cast<const char *>(bits), pixels);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  driver::write_file(path, content);
  return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 5) return 120;
  const std::wstring result = argv[1], mode = argv[2], shot = argv[3], marker = argv[4];
  driver::write_file(result, "driver_started\n");
  driver::StartOptions options;
  for (int i = 5; i < argc;)
    if (!driver::take_common_option(argv, argc, &i, &options)) {
      driver::write_file(result, "bad_option=" + driver::escape(argv[i]) + "\n");
      return 121;
    }
  if (!options.have_command_line) options.command_line = L"\"" + options.application + L"\"";
  HWND holder = show_focus_holder();
  pump_messages();
  std::string lines =
      std::string("holder_foreground=") + (GetForegroundWindow() == holder ? "1" : "0") + "\n";

  DWORD error = 0;
  HANDLE process = driver::start_program(options, GetStdHandle(STD_INPUT_HANDLE),
                                         GetStdHandle(STD_OUTPUT_HANDLE),
                                         GetStdHandle(STD_ERROR_HANDLE), &error);
  if (process == nullptr) {
    driver::write_file(result, "start_error=" + std::to_string(error) + "\n");
    return 122;
  }
  bool seen = false, bar_moved = false, running_noted = false, closed = false;
  LRESULT pictured_position = 0;
  int pictures = 0;
  bool kept_focus = true, visible = false;
  // Until the program ends: every 10 ms a look at the windows and the marker.
  while (WaitForSingleObject(process, 10) == WAIT_TIMEOUT) {
    pump_messages();
    HWND window = FindWindowW(PROGRESS_WINDOW_CLASS, nullptr);
    if (window != nullptr && !seen) {
      seen = true;
      wchar_t title[256] = {};
      GetWindowTextW(window, title, 256);
      lines += "window_seen=1\ntitle=" + driver::escape(title) + "\n";
    }
    if (window != nullptr) {
      // Found at once it may not be shown yet; the picture and the close wait for that.
      bool shown = IsWindowVisible(window) != FALSE;
      visible = visible || shown;
      kept_focus = kept_focus && GetForegroundWindow() == holder;
      HWND bar = FindWindowExW(window, nullptr, PROGRESS_CLASSW, nullptr);
      LRESULT position = !shown || bar == nullptr ? 0 : SendMessageW(bar, PBM_GETPOS, 0, 0);
      bar_moved = bar_moved || position > 0;
      // A picture at the bar's first move, and a better one at its next, once the first move
      // has been drawn.
      if (position > 0 && position != pictured_position && pictures < 2) {
        pictured_position = position;
        ++pictures;
        save_picture(window, shot);
      }
      if (bar_moved && mode == L"close" && !closed) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        closed = true;
      }
    }
    std::string text;
    if (!running_noted && driver::read_file(marker, &text) &&
        text.find("running ") != std::string::npos) {
      running_noted = true;
      lines += std::string("window_when_running=") +
               (FindWindowW(PROGRESS_WINDOW_CLASS, nullptr) != nullptr ? "1" : "0") + "\n";
    }
  }
  if (!seen) lines += "window_seen=0\n";
  lines += std::string("visible=") + (visible ? "1" : "0") + "\n";
  lines += std::string("kept_focus=") + (kept_focus ? "1" : "0") + "\n";
  lines += std::string("bar_moved=") + (bar_moved ? "1" : "0") + "\n";
  lines += driver::exit_code_line(process);
  CloseHandle(process);
  driver::write_file(result, lines + "done\n");
  return 0;
}
