// Running a scenario and taking its outcome: how it ended, the captured output, the call log, the
// violations the fake detected, the simulated file system and environment, and the notes the
// body took. The body must not use gtest assertions; they happen on the outcome.
//
// run_here runs the body in this process: for every scenario whose process goes on, the
// process-wide values the logic keeps being reset by the unit tests' fixture around it.
// run_isolated runs it in a forked child, which inherits the fake's state as the test set it up:
// for scenarios whose process really ends (by exit, by abort or by a console event's ending).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fake/fake_platform.h"

namespace fake {

struct FileSnapshot {
  NodeKind kind;
  std::string content;
  std::string target;
};

struct Outcome {
  // ended_by_console_event: a thread gave way to a console event, and its handlers returned.
  enum class Ending { returned, exited, aborted, crashed, ended_by_console_event };
  Ending ending = Ending::crashed;
  int status = 0;       // the body's result, or the exit status
  std::string failure;  // why it crashed

  std::string out, err;
  std::vector<Call> calls;
  std::vector<std::string> violations;
  std::map<std::string, std::string> notes;
  std::map<std::string, FileSnapshot> files;  // UTF-8 paths
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> own_runtime;

  bool exited_with(int expected) const { return ending == Ending::exited && status == expected; }
  bool returned(int expected) const { return ending == Ending::returned && status == expected; }
  bool aborted() const { return ending == Ending::aborted; }
  bool ended_by_console_event() const { return ending == Ending::ended_by_console_event; }

  // The calls of one operation: their key arguments, their numbers, their count.
  std::vector<std::string> texts(const std::string &op) const;
  std::vector<uint64_t> numbers(const std::string &op) const;
  size_t count(const std::string &op) const;
  // The names of all logged calls, in order, restricted to the given operations when not empty.
  std::vector<std::string> sequence(const std::vector<std::string> &ops = {}) const;
  bool has(const std::string &path) const { return files.count(path) != 0; }
  std::string content(const std::string &path) const;
  std::string note(const std::string &key) const;
};

std::ostream &operator<<(std::ostream &stream, const Outcome &outcome);

// Runs body in a forked child; inspect, when given, runs there after the body has ended in any
// way (normally, by exit or by abort), to take notes of the logic's state.
Outcome run_isolated(const std::function<int()> &body, const std::function<void()> &inspect = {});
// The same in this process.
Outcome run_here(const std::function<int()> &body, const std::function<void()> &inspect = {});

// Notes for the outcome, taken by the body or by inspect.
void note(const std::string &key, const std::string &value);
void note(const std::string &key, const char16_t *value);
void note(const std::string &key, long long value);

}  // namespace fake
