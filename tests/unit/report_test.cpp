// The launcher's failure messages and the message box of a GUI program whose messages would
// reach no one: which audiences get the box, and that it shows the line the stream gets.
#include "base/report.h"
#include "base/trace.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Strings = std::vector<std::string>;

class ReportTest : public FakeTest {};

// Started from the desktop shell: a GUI program without console or standard handles.
constexpr MessageAudience NO_ONE{true, false, false, false};

struct AudienceCase {
  const char *name;
  MessageAudience audience;
  bool dialog;
};

// Without this operator the test library would print a row as raw bytes when it fails.
std::ostream &operator<<(std::ostream &out, const AudienceCase &c) { return out << c.name; }

class AudienceTest : public ReportTest, public ::testing::WithParamInterface<AudienceCase> {};

TEST_P(AudienceTest, OnlyAGuiProgramThatReachesNoOneShowsTheBox) {
  sys().audience = GetParam().audience;
  // The return type is spelled out because report_error ends the process and the lambda has no
  // return statement to take int from.
  Outcome outcome =
      run_isolated([]() -> int { report_error("Error, DLL entry point not found."); });
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "Error, DLL entry point not found.\n") << "the stream gets it as before";
  // The box gets the text without the line end that the stream has.
  EXPECT_EQ(outcome.texts("show_error_dialog"),
            GetParam().dialog ? Strings{"Error, DLL entry point not found."} : Strings{});
}

// The four flags are, in order, GUI program, console, redirected output and redirected error. One
// true among the last three is enough to hold the box back, and a console program gets none even
// with all four false.
INSTANTIATE_TEST_SUITE_P(
    Report, AudienceTest,
    ::testing::Values(
        AudienceCase{"double_clicked_gui_program", NO_ONE, true},
        AudienceCase{"gui_program_with_a_console", {true, true, false, false}, false},
        AudienceCase{"gui_program_with_redirected_output", {true, false, true, false}, false},
        AudienceCase{"gui_program_with_redirected_error", {true, false, false, true}, false},
        AudienceCase{"gui_program_with_both_streams", {true, false, true, true}, false},
        AudienceCase{
            "console_program_without_console_or_streams", {false, false, false, false}, false},
        AudienceCase{"console_program_in_a_console", {false, true, true, true}, false}),
    [](const ::testing::TestParamInfo<AudienceCase> &info) { return info.param.name; });

// Each form of message reaches the box whole, without its line end, before the process ends.
TEST_F(ReportTest, TheBoxShowsTheMessageOfEachForm) {
  struct Form {
    const char *name;
    std::function<void()> report;
    std::string stream_text;
    bool on_error_stream;
  };
  const std::vector<Form> forms{
      {"plain", [] { report_error("Error, couldn't find attached data header."); },
       "Error, couldn't find attached data header.\n", false},
      {"system error", [] { report_system_error("Error, load DLL.", 126); },
       "Error, load DLL. ([Error 126] The specified module could not be found.)\n", true},
      {"system error with a note",
       [] {
         report_system_error_with_note("Error, load DLL.", 126,
                                       u"The DLL 'libfoo-1.dll', needed by 'main.dll', was found "
                                       u"neither in 'C:\\T\\onefile_1' nor in the system "
                                       u"directories.");
       },
       "Error, load DLL. ([Error 126] The specified module could not be found.)\nThe DLL "
       "'libfoo-1.dll', needed by 'main.dll', was found neither in 'C:\\T\\onefile_1' nor in the "
       "system directories.\n",
       true},
      {"system error without text",
       [] { report_system_error("Error, couldn't launch child", 9999); },
       "Error, couldn't launch child ([Error 9999] <unknown>)\n", true},
      {"path",
       [] {
         report_path_error("Error, failed to open '%ls' for writing.\n",
                           u"C:\\Temp\\onefile_1\\caf\u00e9\\\U0001F600.txt");
       },
       "Error, failed to open 'C:\\Temp\\onefile_1\\caf\xC3\xA9\\\xF0\x9F\x98\x80.txt' for "
       "writing.\n",
       true},
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    fake::reset(true);
    sys().audience = NO_ONE;
    Outcome outcome = run_isolated([&form] {
      form.report();
      return 0;
    });
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(form.on_error_stream ? outcome.err : outcome.out, form.stream_text);
    const std::string shown = form.stream_text.substr(0, form.stream_text.size() - 1);
    EXPECT_EQ(outcome.texts("show_error_dialog"), Strings{shown});
    EXPECT_EQ(outcome.sequence({"show_error_dialog", "exit_process"}),
              (Strings{"show_error_dialog", "exit_process"}));
  }
}

// OMBRIX_TRACE=1: one line per step with the time and the role; without it nothing.
TEST_F(ReportTest, TraceStepsAreLinesOnTheErrorStreamOnlyWhenAsked) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    fake::reset(true);
    if (asked) sys().environment[u"OMBRIX_TRACE"] = u"1";
    Outcome outcome = run_isolated([]() -> int {
      start_tracing("launcher");
      trace_step("target directory '%ls' (%s)", u"C:\\T\\onefile_1", "temporary");
      trace_role("hosting");
      trace_step("unpacking ends: %llu files", 7ull);
      return 0;
    });
    EXPECT_TRUE(outcome.returned(0)) << outcome;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, asked ? "ombrix: +0.000 ms launcher: target directory "
                                   "'C:\\T\\onefile_1' (temporary)\n"
                                   "ombrix: +0.000 ms hosting: unpacking ends: 7 files\n"
                                 : "");
  }
}

// A POSIX program never shows one, whatever its streams.
TEST_F(ReportTest, PosixShowsNoBox) {
  // false selects a POSIX system, where true in the test above selects Windows.
  fake::reset(false);
  sys().audience = MessageAudience{};
  Outcome outcome = run_isolated([]() -> int { report_error("Error, couldn't allocate memory."); });
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.count("show_error_dialog"), 0u);
}

}  // namespace
}  // namespace unit
