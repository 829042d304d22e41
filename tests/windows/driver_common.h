// Shared parts of the Windows test drivers: options, the escaped text form of the fixture's
// output, result files, and starting a program with a command line of the driver's own making.
//
// Options every driver takes after its own leading arguments:
//   --cwd DIR             current directory of the driver (and so of the program it starts)
//   --env NAME=VALUE      set in the driver's environment, which the program inherits
//   --unset NAME          removed from it
//   --self-pid NAME       set to the driver's own process id (a running process of another program)
//   --app PATH            the application name given to CreateProcessW (else none)
//   --cmdline TEXT        the command line, as it stands
//   --cmdline-file FILE   the command line, read from a UTF-8 file in the escaped form below
// Escaped form: "\\" is a backslash, "\xHH" the unit 0xHH, "\uHHHH" the UTF-16 unit 0xHHHH;
// everything else is UTF-8. One item per line where a file holds a list.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/test_text.h"

namespace driver {

inline std::wstring from_utf8(const std::string &text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

using test_text::append_utf8;

// The escaped form of UTF-16 text (the inverse of unescape).
inline std::string escape(const std::wstring &text) {
  std::string out;
  char hex[16];
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t unit = static_cast<uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
        static_cast<uint16_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(text[i + 1]) <= 0xDFFF) {
      uint32_t low = static_cast<uint16_t>(text[++i]);
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      std::snprintf(hex, sizeof hex, "\\u%04X", unit);
      out += hex;
    } else if (unit == '\\') {
      out += "\\\\";
    } else if (unit < 0x20 || unit == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", unit);
      out += hex;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

inline std::wstring unescape(const std::string &text) {
  std::wstring out;
  std::string plain;
  auto flush = [&]() {
    out += from_utf8(plain);
    plain.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      plain += text[i];
      continue;
    }
    char kind = text[i + 1];
    if (kind == '\\') {
      plain += '\\';
      ++i;
    } else if (kind == 'x' && i + 3 < text.size()) {
      flush();
      out += static_cast<wchar_t>(std::stoul(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else if (kind == 'u' && i + 5 < text.size()) {
      flush();
      out += static_cast<wchar_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
      i += 5;
    } else {
      plain += text[i];
    }
  }
  flush();
  return out;
}

inline bool read_file(const std::wstring &path, std::string *content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  content->clear();
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    content->append(buffer, got);
  CloseHandle(file);
  return true;
}

// Lines of a file, each unescaped; a final line without newline counts too.
inline std::vector<std::wstring> read_escaped_lines(const std::wstring &path) {
  std::string content;
  std::vector<std::wstring> lines;
  if (!read_file(path, &content)) return lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(unescape(content.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

inline void write_file(const std::wstring &path, const std::string &content) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

struct StartOptions {
  std::wstring application;  // empty: none
  std::wstring command_line;
  bool have_command_line = false;
};

// Consumes one common option at argv[*index]; false when it is not one.
inline bool take_common_option(wchar_t **argv, int argc, int *index, StartOptions *options) {
  std::wstring option = argv[*index];
  if (*index + 1 >= argc) return false;
  std::wstring value = argv[*index + 1];
  if (option == L"--cwd") {
    SetCurrentDirectoryW(value.c_str());
  } else if (option == L"--env") {
    size_t cut = value.find(L'=');
    if (cut == std::wstring::npos) return false;
    SetEnvironmentVariableW(value.substr(0, cut).c_str(), value.substr(cut + 1).c_str());
  } else if (option == L"--unset") {
    SetEnvironmentVariableW(value.c_str(), nullptr);
  } else if (option == L"--self-pid") {
    SetEnvironmentVariableW(value.c_str(), std::to_wstring(GetCurrentProcessId()).c_str());
  } else if (option == L"--app") {
    options->application = value;
  } else if (option == L"--cmdline") {
    options->command_line = value;
    options->have_command_line = true;
  } else if (option == L"--cmdline-file") {
    std::string content;
    if (!read_file(value, &content)) return false;
    while (!content.empty() && (content.back() == '\n')) content.pop_back();
    options->command_line = unescape(content);
    options->have_command_line = true;
  } else {
    return false;
  }
  *index += 2;
  return true;
}

// Starts the program with the driver's standard handles (saved by the caller where they may
// change) and its environment and current directory. Returns the process handle, or null with
// the error in *error.
inline HANDLE start_program(const StartOptions &options, HANDLE input, HANDLE output,
                            HANDLE error_stream, DWORD *error) {
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error_stream;
  std::wstring command_line = options.command_line;
  command_line.push_back(L'\0');
  PROCESS_INFORMATION process;
  // Under load Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR before the
  // program has run: that start is made again, any other failure is the outcome.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(options.application.empty() ? nullptr : options.application.c_str(),
                       &command_line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process))
      break;
    *error = GetLastError();
    if (*error != ERROR_INTERNAL_ERROR || attempt == 3) return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

inline std::string exit_code_line(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code))
    return "exit_code_error=" + std::to_string(GetLastError()) + "\n";
  return "exit_code=" + std::to_string(code) + "\n";
}

}  // namespace driver
