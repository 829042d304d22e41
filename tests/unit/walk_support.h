// Walking a blob on the fake platform, as the launcher instance does (every entry unpacked) or as
// the hosting instance does (only the main library's path found), in this process: the walk's
// state lives in the unpacking, which is freed however the walk ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "launcher/target_claim.h"
#include "payload/payload_reader.h"
#include "payload/payload_walk.h"
#include "tests/unit/unit_support.h"

namespace unit {

// An unpacking into target for the test's run, which claims the run directory as a temporary
// run's does, without a record.
inline Unpacking *create_claimed_unpacking(const PayloadSource *source,
                                           const std::u16string &target) {
  copy_text(test_run().target_directory, target.c_str(), PATH_CAPACITY);
  Unpacking *unpacking = create_unpacking(source, &test_run());
  static TargetClaim claim;
  claim = {&test_run(), nullptr};
  claim_before_first_file(unpacking, &claim);
  return unpacking;
}

// A Ctrl+C event fired on its own thread (into *handler) as the file at path is opened for
// writing. The writer of that file goes on only once the event is taken, so that the event comes
// while the writers still have files to make, however fast they are; the handler polls for the
// walk's lock, and a pause as real as the system's lets the writers come to their stop.
inline void fire_console_event_at_opening(const char *path, std::thread *handler) {
  std::string opened = path;
  sys().on_call = [opened, handler](const fake::Call &call) {
    if (call.op == "sleep_milliseconds")
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (call.op == "open_file_for_writing" && call.text == opened) {
      *handler = fake::fire_console_event_async(ConsoleEvent::ctrl_c);
      while (!test_run().console_event_taken) std::this_thread::yield();
    }
  };
}

// Unpacks on `writers` writers while a console event's handler thread may run: an event ends the
// walk by an exception of the isolation, which waits for the handler first.
inline void unpack_on_writers_beside_handler(Unpacking *unpacking, unsigned writers,
                                             std::thread &handler) {
  choose_writers(unpacking, writers);
  try {
    unpack_payload(unpacking);
  } catch (...) {
    handler.join();
    throw;
  }
}

// Notes "payload_started" and "main_library_path" (the first entry's full path, empty when the
// walk ended before it was composed).
inline Outcome walk_blob_decoding(const Blob &blob, const std::u16string &target, bool hosting,
                                  DecodingThreads decoding) {
  sys().payload = blob.bytes();
  Unpacking *unpacking = nullptr;
  PayloadSource source{};
  return fake::run_here(
      [&unpacking, &source, &target, hosting, decoding] {
        open_embedded_payload(&source);
        unpacking = create_claimed_unpacking(&source, target);
        choose_decoding_threads(unpacking, decoding);
        if (hosting)
          find_main_library_path(unpacking);
        else
          unpack_payload(unpacking);
        return 0;
      },
      [&unpacking, &source] {
        fake::note("payload_started", test_run().payload_started);
        fake::note("main_library_path", unpacking == nullptr ? u"" : first_entry_path(unpacking));
        free_unpacking(unpacking);
        close_payload_source(&source);
      });
}

// The platform calls that only the choice of decoding threads makes, and the reads of the own
// file, which the decoder makes whichever thread runs it.
inline bool is_decoding_thread_call(const std::string &op) {
  static const std::set<std::string> ops = {"processor_count", "start_thread", "join_thread",
                                            "create_monitor",  "free_monitor", "read_own_image"};
  return ops.count(op) != 0;
}

// What tells two walks apart, in words; empty when they ended alike, printed alike, made the
// same calls in the same order (leaving out those of the decoding threads) and left the same
// files with the same contents.
inline std::string walk_differences(const Outcome &one, const Outcome &other) {
  std::ostringstream text;
  if (one.ending != other.ending || one.status != other.status)
    text << "ending " << one << " against " << other << "; ";
  if (one.out != other.out || one.err != other.err) text << "output differs; ";
  if (one.notes != other.notes) text << "notes differ; ";
  if (one.violations != other.violations) text << "violations differ; ";
  std::vector<fake::Call> calls[2];
  for (int i = 0; i < 2; ++i)
    for (const fake::Call &call : (i == 0 ? one : other).calls)
      if (!is_decoding_thread_call(call.op)) calls[i].push_back(call);
  size_t common = std::min(calls[0].size(), calls[1].size());
  for (size_t i = 0; i < common; ++i) {
    const fake::Call &a = calls[0][i];
    const fake::Call &b = calls[1][i];
    if (a.op != b.op || a.text != b.text || a.number != b.number) {
      text << "call " << i << ": " << a.op << " " << a.text << " " << a.number << " against "
           << b.op << " " << b.text << " " << b.number << "; ";
      break;
    }
  }
  if (calls[0].size() != calls[1].size())
    text << calls[0].size() << " calls against " << calls[1].size() << "; ";
  if (one.files.size() != other.files.size()) text << "a different set of files; ";
  for (const auto &file : one.files) {
    auto found = other.files.find(file.first);
    if (found == other.files.end())
      text << file.first << " only in one; ";
    else if (found->second.kind != file.second.kind || found->second.content != file.second.content)
      text << file.first << " differs; ";
  }
  return text.str();
}

// The walk, decoded on the writing thread alone and then again, from the same fake state, with
// a second thread decoding ahead: both must come to the same outcome, which is returned (the
// second thread's, so that what a test asserts holds for that path too).
inline Outcome walk_blob(const Blob &blob, const std::u16string &target, bool hosting) {
  fake::System before;
  {
    std::lock_guard<std::mutex> guard(fake::lock());
    before = sys();
  }
  Outcome one_thread =
      walk_blob_decoding(blob, target, hosting, DecodingThreads::writing_thread_only);
  {
    std::lock_guard<std::mutex> guard(fake::lock());
    sys() = before;
  }
  reset_process_state();
  Outcome two_threads = walk_blob_decoding(blob, target, hosting, DecodingThreads::second_thread);
  EXPECT_EQ(walk_differences(one_thread, two_threads), "")
      << "decoding on a second thread changed the walk's outcome";
  return two_threads;
}

}  // namespace unit
