// A GUI executable started without a console and without standard handles, as the desktop shell
// starts it, shows a failure's message in a message box as well; with its streams, or as a
// console program, it shows none and ends as before. Wine without a display lets MessageBoxW
// return at once, and its relay trace, limited to that function through the prefix's
// RelayInclude, shows every call with its text and title on the trace's stream.
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

struct DialogCase {
  const char *name;
  const char *application;  // a fixture application, or "console" for by_name packed --console
  bool standard_handles;
  std::string box_text;  // a regular expression; empty: no box
  std::string stdout_text;
};

void PrintTo(const DialogCase &c, std::ostream *out) { *out << c.name; }

const std::string LOAD_FAILURE = "Error, load DLL\\. \\(\\[Error 126\\] [^\"]+\\)";

const DialogCase CASES[] = {
    {"entry_missing_without_handles", "by_name", false, "Error, DLL entry point not found\\.", ""},
    // The box shows the line that names the missing DLL too ("\n" as the relay trace quotes it).
    {"dependency_missing_without_handles", "missing_dep", false,
     LOAD_FAILURE + "\\\\nThe DLL 'ombrix_fixture_dep\\.dll', needed by "
                    "'ombrix_fixture_linked\\.dll', was found neither in '[^']+' nor in the "
                    "system directories\\.",
     ""},
    {"entry_missing_with_streams", "by_name", true, "", "Error, DLL entry point not found.\r\n"},
    {"console_program_without_handles", "console", false, "", ""},
};

// The MessageBoxW calls of a relay trace: text and title, as the trace quotes them.
std::vector<std::pair<std::string, std::string>> message_boxes(const std::string &trace) {
  static const std::regex CALL(
      R"re(Call user32\.MessageBoxW\([0-9a-fA-F]+,[0-9a-fA-F]+ L"(.*)",[0-9a-fA-F]+ L"(.*)",[0-9a-fA-F]+\))re");
  std::vector<std::pair<std::string, std::string>> boxes;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), CALL);
       it != std::sregex_iterator(); ++it)
    boxes.emplace_back((*it)[1].str(), (*it)[2].str());
  return boxes;
}

class ErrorDialog : public testing::TestWithParam<DialogCase> {};

TEST_P(ErrorDialog, ShownOnlyWhereTheMessageWouldReachNoOne) {
  IT_REQUIRE(WINDOWS);
  const DialogCase &c = GetParam();
  Workspace workspace;
  // Relay tracing of the one function; other runs do not trace, so nothing else changes.
  Outcome setting =
      run_wine(workspace, {"reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t",
                           "REG_SZ", "/d", "user32.MessageBoxW", "/f"});
  ASSERT_TRUE(setting.exited && setting.code == 0) << describe(setting);

  std::string program =
      c.application == std::string("console") ? "" : app_path(WINDOWS, c.application);
  if (program.empty()) {
#ifndef OMBRIX_IT_PACK
    GTEST_SKIP() << "the packer is not part of this build";
#else
    // The fixture lacks its entry on purpose, which the packer's checks would refuse.
    program = workspace.path("by_name_console.exe");
    const std::string command =
        std::string("'") + OMBRIX_IT_PACK + "' --target windows --console --level 1 --no-check '" +
        payload_source(WINDOWS, "by_name") + "' ombrix_fixture_by_name.dll -o '" + program +
        "' >'" + workspace.path("pack.log") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_text(workspace.path("pack.log"));
#endif
  }
  const std::string result = workspace.path("result.txt");
  const std::string temp = windows_path(workspace.temp());
  std::vector<std::string> driver = {windows_tool("ombrix_run.exe"), windows_path(result)};
  if (!c.standard_handles) driver.push_back("--no-standard-handles");
  // The driver runs untraced; the launcher and its hosting instance trace.
  driver.insert(driver.end(), {"--env", "WINEDEBUG=+relay", "--env", "TEMP=" + temp, "--env",
                               "TMP=" + temp, "--app", windows_path(program), "--cmdline",
                               quote_windows_argument(windows_path(program))});
  Outcome outcome = run_wine(workspace, driver);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_EQ(read_text(result), "exit_code=2\n") << "the status stays the reported failure's";
  EXPECT_EQ(outcome.out, c.stdout_text);

  const auto boxes = message_boxes(outcome.err);
  if (c.box_text.empty()) {
    EXPECT_TRUE(boxes.empty()) << "a box with '" << boxes.front().first << "'";
  } else {
    ASSERT_EQ(boxes.size(), 1u) << outcome.err;
    EXPECT_TRUE(std::regex_match(boxes[0].first, std::regex(c.box_text))) << boxes[0].first;
    EXPECT_EQ(boxes[0].second, fs::path(program).filename().string()) << "titled with its name";
  }
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Windows, ErrorDialog, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<DialogCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace it
