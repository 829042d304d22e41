// The hosting instance's command line on Windows: quoting that the system's split undoes, the
// system's limit on the length of a command line, and what the launcher does at that limit.
#include "launcher/child_launch.h"
#include "platform/command_line.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Arguments = std::vector<std::u16string>;

class QuotingTest : public FakeTest {};

// The system's split of a command line after argument 0, with the rules of CommandLineToArgvW.
Arguments split_after_argument_0(const std::u16string &line) {
  size_t i = 0;
  // Argument 0 follows simpler rules: a leading quotation mark runs to the next one, and
  // backslashes have no special meaning. If the closing mark is missing, the whole line counts as
  // argument 0 and the result is empty.
  if (!line.empty() && line[0] == u'"') {
    i = line.find(u'"', 1);
    i = i == std::u16string::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') ++i;
  }
  Arguments arguments;
  for (;;) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string argument;
    // The flag lives for one argument and flips at quotation marks in its middle too, so a"b c"d
    // would come out as the one argument ab cd.
    bool quoted = false;
    while (i < line.size()) {
      char16_t c = line[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t count = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++count;
          ++i;
        }
        // The run was counted whole because its meaning depends on the unit after it. Before a
        // quotation mark two backslashes stand for one, and an odd one left over makes the mark
        // literal: three and a mark give one backslash and a mark. With an even count i stays on
        // the mark, and the next round treats it as a delimiter.
        if (i < line.size() && line[i] == u'"') {
          argument.append(count / 2, u'\\');
          if (count % 2 == 1) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(count, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          argument += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += c;
        ++i;
      }
    }
    // Reached for an empty "" as well, so a builder that wrote quotes for an empty argument would
    // add an element here and fail the table test.
    arguments.push_back(argument);
  }
  return arguments;
}

struct Built {
  bool fits;
  std::u16string line;
};

// The executable is element 0 of arguments.
Built build(const Arguments &arguments) {
  // Static keeps this large buffer off the stack. Calls share it, so the result is copied into
  // Built before the next one.
  static char16_t line[COMMAND_LINE_CAPACITY];
  std::vector<const char16_t *> rest;
  for (size_t i = 1; i < arguments.size(); ++i) rest.push_back(arguments[i].c_str());
  bool fits = build_command_line(arguments[0].c_str(), rest.data(), static_cast<int>(rest.size()),
                                 line, COMMAND_LINE_CAPACITY);
  // The copy stops at the first zero unit, so the builder has to terminate the line even when it
  // reports that it does not fit.
  return Built{fits, line};
}

const std::u16string TOOL = u"C:\\Tools\\app.exe";

struct QuotingCase {
  const char *name;
  Arguments arguments;
  std::u16string line;
};

class QuotingTableTest : public QuotingTest, public ::testing::WithParamInterface<QuotingCase> {};

TEST_P(QuotingTableTest, QuotesSoThatTheSplitGivesEveryNonEmptyArgumentBack) {
  const QuotingCase &row = GetParam();
  Built built = build(row.arguments);
  ASSERT_TRUE(built.fits);
  EXPECT_EQ(fake::utf8(built.line), fake::utf8(row.line));
  // Empty arguments are left out because the builder writes just the separating space for them,
  // and the split cannot see that.
  Arguments expected;
  for (size_t i = 1; i < row.arguments.size(); ++i)
    if (!row.arguments[i].empty()) expected.push_back(row.arguments[i]);
  EXPECT_TRUE(split_after_argument_0(built.line) == expected)
      << "the split does not give the arguments back";
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, QuotingTableTest,
    ::testing::Values(
        QuotingCase{"executable_with_a_space",
                    {u"C:\\Program Files\\App\\app.exe"},
                    u"\"C:\\Program Files\\App\\app.exe\""},
        QuotingCase{"no_arguments", {TOOL}, TOOL},
        QuotingCase{"space", {TOOL, u"a b"}, TOOL + u" \"a b\""},
        QuotingCase{"quotation_marks", {TOOL, u"say \"hi\""}, TOOL + u" \"say \\\"hi\\\"\""},
        QuotingCase{
            "backslash_before_a_quotation_mark", {TOOL, u"a\\\"b"}, TOOL + u" \"a\\\\\\\"b\""},
        QuotingCase{"lone_quotation_mark", {TOOL, u"\""}, TOOL + u" \"\\\"\""},
        QuotingCase{
            "two_backslashes_and_a_quotation_mark", {TOOL, u"\\\\\""}, TOOL + u" \"\\\\\\\\\\\"\""},
        QuotingCase{"quoted_argument_ending_in_a_backslash",
                    {TOOL, u"C:\\my dir\\"},
                    TOOL + u" \"C:\\my dir\\\\\""},
        QuotingCase{
            "unquoted_argument_ending_in_a_backslash", {TOOL, u"C:\\dir\\"}, TOOL + u" C:\\dir\\"},
        QuotingCase{"backslashes_inside_stay", {TOOL, u"x\\\\y z"}, TOOL + u" \"x\\\\y z\""},
        QuotingCase{"tab", {TOOL, u"a\tb"}, TOOL + u" \"a\tb\""},
        QuotingCase{"line_feed", {TOOL, u"a\nb"}, TOOL + u" \"a\nb\""},
        QuotingCase{"vertical_tab", {TOOL, u"a\vb"}, TOOL + u" \"a\vb\""},
        QuotingCase{"carriage_return_alone", {TOOL, u"a\rb"}, TOOL + u" a\rb"},
        QuotingCase{"empty_then_y", {TOOL, u"", u"y"}, TOOL + u"  y"},
        QuotingCase{"single_empty", {TOOL, u""}, TOOL + u" "},
        QuotingCase{"several",
                    {TOOL, u"-v", u"a b", u"c\\\\", u"\"q\""},
                    TOOL + u" -v \"a b\" c\\\\ \"\\\"q\\\"\""}),
    [](const auto &info) { return std::string(info.param.name); });

struct LimitCase {
  const char *name;
  Arguments arguments;
  bool fits;
};

class CommandLineLimitTest : public QuotingTest, public ::testing::WithParamInterface<LimitCase> {};

// The system takes 32767 units with the terminator. C:\a.exe (8 units) and one space leave 32757
// units for the argument.
TEST_P(CommandLineLimitTest, BuildsAtMost32766Units) {
  const LimitCase &row = GetParam();
  Built built = build(row.arguments);
  EXPECT_EQ(built.fits, row.fits);
  // The buffer holds the limit's worth either way, and nothing beyond it.
  EXPECT_EQ(built.line.size(), 32766u);
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, CommandLineLimitTest,
    ::testing::Values(LimitCase{"exactly_32766", {u"C:\\a.exe", repeat16(u'x', 32757)}, true},
                      LimitCase{"one_unit_more", {u"C:\\a.exe", repeat16(u'x', 32758)}, false},
                      LimitCase{"closing_quotation_mark_is_the_32766th",
                                {u"C:\\a.exe", u"a " + repeat16(u'x', 32753)},
                                true},
                      LimitCase{"closing_quotation_mark_is_one_too_many",
                                {u"C:\\a.exe", u"a " + repeat16(u'x', 32754)},
                                false},
                      LimitCase{"doubled_backslashes_are_counted",
                                {u"C:\\a.exe", u"a " + repeat16(u'x', 32752) + u"\\"},
                                false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuotingTest, LineTooLongStartsNoChild) {
  sys().executable = u"C:\\a.exe";
  sys().split_arguments = {u"a", repeat16(u'x', 32758)};
  Outcome outcome = run_isolated([] { return start_hosting_instance(&test_run()); });
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "Error, couldn't launch child: the command line is too long.\n");
  EXPECT_EQ(outcome.count("child_command_line"), 0u);
  EXPECT_EQ(outcome.count("wait_for_process"), 0u);
}

TEST_F(QuotingTest, LineOfExactly32766UnitsReachesTheChild) {
  sys().executable = u"C:\\a.exe";
  sys().split_arguments = {u"a", repeat16(u'x', 32757)};
  Outcome outcome = run_here([] { return start_hosting_instance(&test_run()); });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  ASSERT_EQ(outcome.texts("child_command_line").size(), 1u);
  EXPECT_EQ(outcome.texts("child_command_line")[0].size(), 32766u);
}

}  // namespace
}  // namespace unit
