// How the packing's threads are shared out: --threads N bounds the threads that work at once,
// the calling thread included (it walks, reads and compresses too); without the option each
// step takes the threads that pay on this machine, as many as the processors.
#include "pack.h"

#include <algorithm>

namespace pack {

namespace {

// Beyond these the file system, not the threads, sets the pace.
constexpr int MAX_WALK_THREADS = 8;
constexpr int MAX_READERS = 4;

int available(const ThreadBudget &budget) {
  return budget.limit > 0 ? budget.limit : std::max(1, budget.processors);
}

}  // namespace

int walk_threads(const ThreadBudget &budget) {
  return std::min(MAX_WALK_THREADS, available(budget));
}

int read_ahead_threads(const ThreadBudget &budget) {
  // A bounded run gives the compressor the threads first: a reader for each four threads, none
  // below four, where the compressing thread reads the files itself.
  if (budget.limit > 0) return std::min(MAX_READERS, budget.limit / 4);
  // The reading threads share the cores with the compressor's workers; one of them is enough to
  // keep the compressor fed on two cores, and a single core reads on the compressing thread.
  if (budget.processors < 2) return 0;
  return std::min(MAX_READERS, std::max(1, budget.processors / 2));
}

int compression_workers(const ThreadBudget &budget) {
  if (budget.limit <= 0) return std::max(1, budget.processors);
  // Beside the calling thread, which reads and feeds the compressor, and the readers; one thread
  // in all compresses on the calling thread itself.
  return budget.limit - 1 - read_ahead_threads(budget);
}

int frame_compressors(const ThreadBudget &budget, size_t frames) {
  // Beside the calling thread, which writes the frames in order; one thread in all compresses
  // them on the calling thread itself.
  const int beside = budget.limit > 0 ? budget.limit - 1 : std::max(1, budget.processors);
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(beside), frames));
}

}  // namespace pack
