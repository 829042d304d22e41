/*
 * Runs a test scenario and reports what it did as an Outcome, normally in a forked child, so that
 * the process-wide state it changes disappears with that child. The child runs the body and then
 * the inspection, copies the fake system's state into an Outcome, encodes it and sends it through
 * a pipe; the parent reads to the end, reaps the child and decodes the bytes. Failures on the way
 * end up in the outcome's failure text. The query methods and the stream operator then let tests
 * examine and print the result.
 */
#include "tests/fake/isolation.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace fake {

namespace {

// Filled by note() and copied into the outcome by run_body. No lock guards it, unlike the fake
// system's state.
std::map<std::string, std::string> child_notes;

// A plain length-prefixed encoding; both ends are this same program.
struct Writer {
  std::string bytes;
  // Numbers take eight bytes in native byte order, so the text "abc" takes 8 + 3 = 11 bytes.
  void number(uint64_t value) {
    bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
  }
  void text(const std::string &value) {
    number(value.size());
    bytes += value;
  }
  void texts(const std::map<std::string, std::string> &values) {
    number(values.size());
    for (const auto &item : values) {
      text(item.first);
      text(item.second);
    }
  }
};

// Reads what Writer wrote. The first read past the end clears ok, and it stays cleared, so callers
// may read many fields and test once. It refers to the bytes without copying them, so they must
// outlive the reader.
struct Reader {
  const std::string &bytes;
  size_t position = 0;
  bool ok = true;
  uint64_t number() {
    uint64_t value = 0;
    if (position + sizeof value > bytes.size()) {
      // The 0 returned here also ends loops that use it as a count.
      ok = false;
      return 0;
    }
    std::memcpy(&value, bytes.data() + position, sizeof value);
    position += sizeof value;
    return value;
  }
  std::string text() {
    uint64_t size = number();
    if (!ok || position + size > bytes.size()) {
      ok = false;
      return {};
    }
    std::string value = bytes.substr(position, size);
    position += size;
    return value;
  }
  std::map<std::string, std::string> texts() {
    std::map<std::string, std::string> values;
    for (uint64_t count = number(); ok && count > 0; --count) {
      // The key needs its own statement: in values[text()] = text(), C++17 evaluates the right
      // side first and would take the key as the value.
      std::string key = text();
      values[key] = text();
    }
    return values;
  }
};

std::map<std::string, std::string>
utf8_map(const std::map<std::u16string, std::u16string> &values) {
  std::map<std::string, std::string> result;
  for (const auto &item : values) result[utf8(item.first)] = utf8(item.second);
  return result;
}

// The format has no field names or tags, so the order here must match decode exactly; a new field
// has to be added to both at the same place.
std::string encode(const Outcome &outcome) {
  Writer writer;
  writer.number(static_cast<uint64_t>(outcome.ending));
  // Widening through int64_t keeps the sign: -1 travels as all one bits and decode turns it back
  // into -1.
  writer.number(static_cast<uint64_t>(static_cast<int64_t>(outcome.status)));
  writer.text(outcome.failure);
  writer.text(outcome.out);
  writer.text(outcome.err);
  writer.number(outcome.calls.size());
  for (const Call &call : outcome.calls) {
    writer.text(call.op);
    writer.text(call.text);
    writer.number(call.number);
  }
  writer.number(outcome.violations.size());
  for (const std::string &violation : outcome.violations) writer.text(violation);
  writer.texts(outcome.notes);
  writer.number(outcome.files.size());
  for (const auto &item : outcome.files) {
    writer.text(item.first);
    writer.number(static_cast<uint64_t>(item.second.kind));
    writer.text(item.second.content);
    writer.text(item.second.target);
  }
  writer.texts(outcome.environment);
  writer.texts(outcome.own_runtime);
  return writer.bytes;
}

// Returns false for a truncated report and also for one with bytes left over, which would mean
// that encode and decode disagree. The outcome may then be partly filled.
bool decode(const std::string &bytes, Outcome *outcome) {
  Reader reader{bytes};
  outcome->ending = static_cast<Outcome::Ending>(reader.number());
  outcome->status = static_cast<int>(static_cast<int64_t>(reader.number()));
  outcome->failure = reader.text();
  outcome->out = reader.text();
  outcome->err = reader.text();
  for (uint64_t count = reader.number(); reader.ok && count > 0; --count) {
    Call call;
    call.op = reader.text();
    call.text = reader.text();
    call.number = reader.number();
    outcome->calls.push_back(call);
  }
  for (uint64_t count = reader.number(); reader.ok && count > 0; --count)
    outcome->violations.push_back(reader.text());
  outcome->notes = reader.texts();
  for (uint64_t count = reader.number(); reader.ok && count > 0; --count) {
    std::string path = reader.text();
    FileSnapshot file;
    file.kind = static_cast<NodeKind>(reader.number());
    file.content = reader.text();
    file.target = reader.text();
    outcome->files[path] = file;
  }
  outcome->environment = reader.texts();
  outcome->own_runtime = reader.texts();
  return reader.ok && reader.position == bytes.size();
}

// write may accept only part of the data, so this continues from what was taken. On an error it
// gives up silently; the parent notices because the shortened report does not decode.
void write_all(int descriptor, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

// Runs the body, then inspect, and takes the fake's record of what they did.
Outcome run_body(const std::function<int()> &body, const std::function<void()> &inspect) {
  // Drops notes left by an earlier run_here or inherited through fork.
  child_notes.clear();
  Outcome outcome;
  try {
    outcome.status = body();
    outcome.ending = Outcome::Ending::returned;
  } catch (const ProcessEnd &end) {
    // The console event is tested first, so it wins even if aborted is set too.
    outcome.ending = end.by_console_event ? Outcome::Ending::ended_by_console_event
                     : end.aborted        ? Outcome::Ending::aborted
                                          : Outcome::Ending::exited;
    outcome.status = end.status;
  } catch (const std::exception &error) {
    outcome.failure = std::string("exception: ") + error.what();
  } catch (...) {
    outcome.failure = "unknown exception";
  }
  // Runs even when the body ended by an exception, and before the lock is taken below, because the
  // fake's helpers take that same non-recursive mutex.
  if (inspect) {
    try {
      inspect();
    } catch (...) {
      outcome.failure += " (inspect ended by an exception)";
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock());
    const System &state = sys();
    outcome.out = state.out;
    outcome.err = state.err;
    outcome.calls = state.calls;
    outcome.violations = state.violations;
    for (const auto &item : state.files)
      outcome.files[utf8(item.first)] =
          FileSnapshot{item.second.kind, item.second.content, utf8(item.second.target)};
    outcome.environment = utf8_map(state.environment);
    outcome.own_runtime = utf8_map(state.own_runtime);
  }
  outcome.notes = child_notes;
  return outcome;
}

[[noreturn]] void run_child(int descriptor, const std::function<int()> &body,
                            const std::function<void()> &inspect) {
  // A scenario that hangs ends here instead of stalling the suite.
  alarm(30);
  write_all(descriptor, encode(run_body(body, inspect)));
  close(descriptor);
  // _exit skips the exit handlers and stdio flushing that belong to the parent's copy of the
  // program.
  _exit(0);
}

}  // namespace

std::vector<std::string> Outcome::texts(const std::string &op) const {
  std::vector<std::string> result;
  for (const Call &call : calls)
    if (call.op == op) result.push_back(call.text);
  return result;
}

std::vector<uint64_t> Outcome::numbers(const std::string &op) const {
  std::vector<uint64_t> result;
  for (const Call &call : calls)
    if (call.op == op) result.push_back(call.number);
  return result;
}

size_t Outcome::count(const std::string &op) const { return texts(op).size(); }

// The names of the logged calls in order, limited to ops; an empty ops keeps every call. With ops
// {a, b}, the log a, c, b, a gives a, b, a.
std::vector<std::string> Outcome::sequence(const std::vector<std::string> &ops) const {
  std::vector<std::string> result;
  for (const Call &call : calls) {
    bool wanted = ops.empty();
    for (const std::string &op : ops) wanted = wanted || call.op == op;
    if (wanted) result.push_back(call.op);
  }
  return result;
}

// The marker tells an absent path from an empty file, which gives an empty string.
std::string Outcome::content(const std::string &path) const {
  auto found = files.find(path);
  return found == files.end() ? std::string("<missing>") : found->second.content;
}

std::string Outcome::note(const std::string &key) const {
  auto found = notes.find(key);
  return found == notes.end() ? std::string("<no note>") : found->second;
}

std::ostream &operator<<(std::ostream &stream, const Outcome &outcome) {
  // Indexed by the numeric value of Outcome::Ending, so the order must follow the enumerators.
  static const char *const ENDINGS[] = {"returned", "exited", "aborted", "crashed",
                                        "ended by a console event"};
  stream << "[" << ENDINGS[static_cast<int>(outcome.ending)] << " " << outcome.status;
  if (!outcome.failure.empty()) stream << " (" << outcome.failure << ")";
  stream << "; stdout \"" << outcome.out << "\"; stderr \"" << outcome.err << "\"";
  for (const std::string &violation : outcome.violations) stream << "; violation: " << violation;
  return stream << "]";
}

Outcome run_isolated(const std::function<int()> &body, const std::function<void()> &inspect) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  int pipe_ends[2];
  Outcome outcome;
  if (pipe(pipe_ends) != 0) {
    outcome.failure = "pipe failed";
    return outcome;
  }
  pid_t child = fork();
  if (child < 0) {
    outcome.failure = "fork failed";
    return outcome;
  }
  if (child == 0) {
    close(pipe_ends[0]);
    run_child(pipe_ends[1], body, inspect);
  }
  // The parent must close its copy of the write end, or read would never report the end of the
  // data.
  close(pipe_ends[1]);
  std::string bytes;
  char buffer[65536];
  // Reading comes before waitpid: a report larger than the pipe's buffer blocks the child until
  // someone reads, so waiting first would deadlock.
  for (;;) {
    ssize_t count = read(pipe_ends[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A scenario stopped by the alarm arrives here as a death by signal. One that really calls
  // exit(0) passes this test, but leaves an empty report that fails to decode.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.failure = WIFSIGNALED(status)
                          ? std::string("child died by signal ") + strsignal(WTERMSIG(status))
                          : "child exited with " + std::to_string(WEXITSTATUS(status));
    return outcome;
  }
  if (!decode(bytes, &outcome)) {
    // Discards the fields decoded before the error.
    outcome = Outcome();
    outcome.failure = "the child's report could not be read";
  }
  return outcome;
}

// Without the fork, changes to the fake system remain in the calling process, there is no time
// limit, and a real crash takes the caller down.
Outcome run_here(const std::function<int()> &body, const std::function<void()> &inspect) {
  return run_body(body, inspect);
}

void note(const std::string &key, const std::string &value) { child_notes[key] = value; }
void note(const std::string &key, const char16_t *value) { child_notes[key] = utf8(value); }
void note(const std::string &key, long long value) { child_notes[key] = std::to_string(value); }

}  // namespace fake
