// How the packing's threads are shared out. --threads N names the compressor's worker threads,
// as it always has (0: the packer's own thread compresses), and no other step takes more than N
// threads beside the packer's own; without the option each step takes the threads that pay on
// this machine, as many as the processors.
#include "pack.h"

#include <algorithm>

namespace pack {

namespace {

// Beyond these the file system, not the threads, sets the pace.
constexpr int MAX_WALK_THREADS = 8;
constexpr int MAX_READERS = 4;

int threads_for(const ThreadBudget &budget) {
  return budget.limit >= 0 ? budget.limit : std::max(1, budget.processors);
}

}  // namespace

int walk_threads(const ThreadBudget &budget) {
  return std::max(1, std::min(MAX_WALK_THREADS, threads_for(budget)));
}

int read_ahead_threads(const ThreadBudget &budget) {
  // The reading threads share the cores with the compressor's workers: one for each two of them,
  // and a single one reads on the compressing thread.
  const int threads = threads_for(budget);
  if (threads < 2) return 0;
  return std::min(MAX_READERS, threads / 2);
}

int compression_workers(const ThreadBudget &budget) { return threads_for(budget); }

int frame_compressors(const ThreadBudget &budget, size_t frames) {
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(threads_for(budget)), frames));
}

}  // namespace pack
