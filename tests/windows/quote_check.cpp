// Driver (b): the quoting rules of the launcher, checked against both parsers of a Windows
// program. Each argument of ARGS_FILE (escaped, one per line) is quoted as the launcher quotes
// the hosting instance's arguments; the joined command line must split back into the non-empty
// arguments with CommandLineToArgvW and in the C runtime's own argv of a child (this program
// again, which reports its argv when OMBRIX_QUOTE_CHECK_ECHO names a file).
//   ombrix_quote_check.exe RESULT_FILE ARGS_FILE
// RESULT_FILE gets "command_line=...", then "ok" or the lines that differ.
//   ombrix_quote_check.exe --split RESULT_FILE LINES_FILE
// splits each command line of LINES_FILE with CommandLineToArgvW: "N=argument" for line N.
#include "driver_common.h"

namespace {

bool forces_quotes(const std::wstring &argument) {
  return argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

// n backslashes before a quotation mark become 2n + 1, before the end 2n, elsewhere n.
std::wstring quote(const std::wstring &argument) {
  if (!forces_quotes(argument)) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(unit == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    out += unit;
    backslashes = 0;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

std::string compare(const char *what, const std::vector<std::wstring> &expected, int count,
                    wchar_t **got) {
  std::string report;
  if (static_cast<size_t>(count) != expected.size())
    report += std::string(what) + " count " + std::to_string(count) + " expected " +
              std::to_string(expected.size()) + "\n";
  for (size_t i = 0; i < expected.size() && i < static_cast<size_t>(count); ++i)
    if (expected[i] != got[i])
      report += std::string(what) + " [" + std::to_string(i) + "] got '" + driver::escape(got[i]) +
                "' expected '" + driver::escape(expected[i]) + "'\n";
  return report;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  wchar_t echo[4096];
  if (GetEnvironmentVariableW(L"OMBRIX_QUOTE_CHECK_ECHO", echo, 4096) != 0) {
    std::string lines;
    for (int i = 0; i < argc; ++i) lines += driver::escape(argv[i]) + "\n";
    driver::write_file(echo, lines);
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"--split") {
    std::string lines;
    std::vector<std::wstring> command_lines = driver::read_escaped_lines(argv[3]);
    for (size_t n = 0; n < command_lines.size(); ++n) {
      int count = 0;
      wchar_t **split = CommandLineToArgvW(command_lines[n].c_str(), &count);
      for (int i = 0; split != nullptr && i < count; ++i)
        lines += std::to_string(n) + "=" + driver::escape(split[i]) + "\n";
    }
    driver::write_file(argv[2], lines);
    return 0;
  }
  if (argc < 3) return 120;
  std::wstring result = argv[1];
  std::vector<std::wstring> arguments = driver::read_escaped_lines(argv[2]);

  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  std::vector<std::wstring> expected = {self};
  std::wstring command_line = quote(self);
  for (const std::wstring &argument : arguments) {
    command_line += L" " + quote(argument);
    if (!argument.empty()) expected.push_back(argument);
  }
  std::string report = "command_line=" + driver::escape(command_line) + "\n";

  int split_count = 0;
  wchar_t **split = CommandLineToArgvW(command_line.c_str(), &split_count);
  std::string differences = compare("CommandLineToArgvW", expected, split_count, split);

  std::wstring echo_file = result + L".echo";
  SetEnvironmentVariableW(L"OMBRIX_QUOTE_CHECK_ECHO", echo_file.c_str());
  driver::StartOptions options;
  options.application = self;
  options.command_line = command_line;
  DWORD error = 0;
  HANDLE child = driver::start_program(options, GetStdHandle(STD_INPUT_HANDLE),
                                       GetStdHandle(STD_OUTPUT_HANDLE),
                                       GetStdHandle(STD_ERROR_HANDLE), &error);
  if (child == nullptr) {
    differences += "child start_error=" + std::to_string(error) + "\n";
  } else {
    WaitForSingleObject(child, INFINITE);
    CloseHandle(child);
    std::vector<std::wstring> echoed = driver::read_escaped_lines(echo_file);
    std::vector<wchar_t *> pointers;
    for (std::wstring &line : echoed) pointers.push_back(&line[0]);
    differences +=
        compare("C runtime argv", expected, static_cast<int>(pointers.size()), pointers.data());
  }
  driver::write_file(result, report + (differences.empty() ? "ok\n" : differences));
  return differences.empty() ? 0 : 1;
}
