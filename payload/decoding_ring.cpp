#include "payload/decoding_ring.h"

// ZSTD_d_stableOutBuffer: a frame decoded straight into its buffer, without a window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>

#include "payload/payload_reader.h"
#include "payload/table_check.h"

// The second thread's body: fills free slots until the stream fails or ends, or the writer
// stops it. Past the frame's end it decodes only what the writer waits for, as the
// single-threaded walk would.
static void decode_ahead(void *argument) {
  auto *ring = static_cast<DecodingRing *>(argument);
  bool buffer_was_full = false;
  bool past_frame_end = false;
  for (;;) {
    enter_monitor(ring->monitor);
    for (;;) {
      if (ring->stopping) break;
      bool room = ring->produced - ring->returned < DECODING_RING_SLOTS;
      if (room && (!past_frame_end || ring->writer_waiting)) break;
      ring->decoder_waiting = true;
      wait_in_monitor(ring->monitor);
      ring->decoder_waiting = false;
    }
    if (ring->stopping) {
      leave_monitor(ring->monitor);
      return;
    }
    DecodedSlot *slot = &ring->slots[ring->produced % DECODING_RING_SLOTS];
    leave_monitor(ring->monitor);
    ring->decode(ring->decoder_context, slot, &buffer_was_full);
    enter_monitor(ring->monitor);
    ++ring->produced;
    past_frame_end = past_frame_end || slot->frame_complete;
    bool failed = slot->outcome != SlotOutcome::bytes;
    bool wake_writer = ring->writer_waiting && (ring->produced - ring->taken >= WAKE_AFTER_SLOTS ||
                                                failed || past_frame_end);
    // Once woken, the writer no longer waits, even before it runs.
    if (wake_writer) ring->writer_waiting = false;
    leave_monitor(ring->monitor);
    // Woken outside the monitor, so that the writer does not at once wait for the lock.
    if (wake_writer) wake_monitor(ring->monitor);
    if (failed) return;
  }
}

static void free_ring(DecodingRing *ring) {
  free_monitor(ring->monitor);
  ring->monitor = nullptr;
  std::free(ring->buffers);
  ring->buffers = nullptr;
}

bool start_decoding_ring(DecodingRing *ring, size_t slot_size, SlotDecoder decode, void *context) {
  ring->buffers = static_cast<unsigned char *>(std::malloc(DECODING_RING_SLOTS * slot_size));
  if (ring->buffers == nullptr) return false;
  ring->monitor = create_monitor();
  if (ring->monitor == nullptr) {
    free_ring(ring);
    return false;
  }
  for (size_t i = 0; i < DECODING_RING_SLOTS; ++i)
    ring->slots[i].bytes = ring->buffers + i * slot_size;
  ring->decode = decode;
  ring->decoder_context = context;
  ring->thread = start_thread(decode_ahead, ring);
  if (ring->thread == nullptr) {
    free_ring(ring);
    return false;
  }
  return true;
}

// ---- Several threads, a frame each --------------------------------------------------------------

// Read from the file, a frame's bytes come in pieces of this size.
constexpr size_t FRAME_INPUT_PIECE_SIZE = size_t{1} << 20;
constexpr uint64_t NO_FRAME = UINT64_MAX;

struct FrameWorker {
  FrameDecoding *decoding;
  uint32_t first_frame;  // it decodes this frame, then every worker_count-th one after it
  ThreadHandle thread;
  ZSTD_DCtx *decoder;
  unsigned char *content;  // room for the largest of its frames
  unsigned char *input;    // a piece of the stream; null when the stream is read in place
  // Guarded by the monitor: the frame whose content it holds, whether that frame failed, and
  // whether it waits for the writer to pass that frame.
  uint64_t held_frame;
  bool failed;
  bool waiting;
};

struct FrameDecoding {
  MonitorHandle monitor;
  const PayloadSource *source;
  uint64_t stream;  // the stream's offset in the blob
  uint64_t stream_size;
  FrameSpan *spans;
  uint32_t count;
  unsigned worker_count;
  FrameWorker workers[MAX_FRAME_DECODING_THREADS];
  size_t slot_size;
  // Guarded by the monitor: the frame the writer takes its slots from, whether it waits for that
  // frame, and the request to stop.
  uint64_t writer_frame;
  bool writer_waiting;
  bool stopping;
  // The writer's own: how much of its frame it has taken, and whether any slot of it yet.
  uint64_t taken_in_frame;
  size_t last_fill;
  bool slot_of_frame_taken;
};

// The frame decoded whole into the worker's content buffer: true only when it ends exactly at its
// span's end with exactly the content its entries take.
static bool decode_frame(FrameWorker *worker, const FrameSpan *span) {
  FrameDecoding *decoding = worker->decoding;
  if (ZSTD_isError(ZSTD_DCtx_reset(worker->decoder, ZSTD_reset_session_only))) return false;
  ZSTD_outBuffer output = {worker->content, static_cast<size_t>(span->content_size), 0};
  ZSTD_inBuffer input = {nullptr, 0, 0};
  uint64_t read = 0;
  for (;;) {
    if (input.pos == input.size) {
      // The frame runs on behind the start of the next one.
      if (read == span->stream_size) return false;
      uint64_t left = span->stream_size - read;
      size_t count = worker->input == nullptr || left < FRAME_INPUT_PIECE_SIZE
                         ? static_cast<size_t>(left)
                         : FRAME_INPUT_PIECE_SIZE;
      const uint8_t *bytes = payload_bytes(
          decoding->source, decoding->stream + span->stream_offset + read, count, worker->input);
      if (bytes == nullptr) return false;
      input = {bytes, count, 0};
      read += count;
    }
    size_t input_before = input.pos;
    size_t output_before = output.pos;
    size_t result = ZSTD_decompressStream(worker->decoder, &output, &input);
    if (ZSTD_isError(result)) return false;
    if (result == 0)
      return input.pos == input.size && read == span->stream_size &&
             output.pos == span->content_size;
    // No step forward: the frame holds more than its entries take.
    if (input.pos == input_before && output.pos == output_before) return false;
  }
}

// A worker's body: its frames in turn, each once the writer has passed the one it held before.
static void decode_frames(void *argument) {
  auto *worker = static_cast<FrameWorker *>(argument);
  FrameDecoding *decoding = worker->decoding;
  for (uint64_t frame = worker->first_frame; frame < decoding->count;
       frame += decoding->worker_count) {
    enter_monitor(decoding->monitor);
    while (!decoding->stopping && worker->held_frame != NO_FRAME &&
           decoding->writer_frame <= worker->held_frame) {
      worker->waiting = true;
      wait_in_monitor(decoding->monitor);
      worker->waiting = false;
    }
    bool stopping = decoding->stopping;
    leave_monitor(decoding->monitor);
    if (stopping) return;
    bool decoded = decode_frame(worker, &decoding->spans[frame]);
    enter_monitor(decoding->monitor);
    worker->held_frame = frame;
    worker->failed = !decoded;
    bool wake_writer = decoding->writer_waiting && decoding->writer_frame == frame;
    if (wake_writer) decoding->writer_waiting = false;
    leave_monitor(decoding->monitor);
    if (wake_writer) wake_monitor(decoding->monitor);
    if (!decoded) return;
  }
}

static void free_frame_decoding(FrameDecoding *decoding) {
  for (unsigned i = 0; i < decoding->worker_count; ++i) {
    FrameWorker *worker = &decoding->workers[i];
    ZSTD_freeDCtx(worker->decoder);
    std::free(worker->content);
    std::free(worker->input);
  }
  free_monitor(decoding->monitor);
  std::free(decoding->spans);
  std::free(decoding);
}

// Ends the workers that run and gives everything back.
static void stop_frame_decoding(FrameDecoding *decoding) {
  enter_monitor(decoding->monitor);
  decoding->stopping = true;
  leave_monitor(decoding->monitor);
  wake_monitor(decoding->monitor);
  for (unsigned i = 0; i < decoding->worker_count; ++i)
    if (decoding->workers[i].thread != nullptr) join_thread(decoding->workers[i].thread);
  free_frame_decoding(decoding);
}

// A worker's decoder, buffers and nothing else yet; false when any cannot be had.
static bool prepare_worker(FrameDecoding *decoding, unsigned index) {
  FrameWorker *worker = &decoding->workers[index];
  worker->decoding = decoding;
  worker->first_frame = index;
  worker->held_frame = NO_FRAME;
  uint64_t largest = 1;
  for (uint64_t frame = index; frame < decoding->count; frame += decoding->worker_count)
    if (decoding->spans[frame].content_size > largest)
      largest = decoding->spans[frame].content_size;
  if (largest > SIZE_MAX) return false;
  worker->content = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(largest)));
  if (!reads_in_place(decoding->source))
    worker->input = static_cast<unsigned char *>(std::malloc(FRAME_INPUT_PIECE_SIZE));
  worker->decoder = ZSTD_createDCtx();
  if (worker->content == nullptr || worker->decoder == nullptr ||
      (worker->input == nullptr && !reads_in_place(decoding->source)))
    return false;
  return !ZSTD_isError(ZSTD_DCtx_setParameter(worker->decoder, ZSTD_d_stableOutBuffer, 1));
}

bool start_frame_decoding(DecodingRing *ring, const PayloadSource *source, size_t slot_size) {
  uint32_t count = source->frame_count;
  // A stream of one frame asks nothing of the system.
  if (count < 2) return false;
  unsigned threads = processor_count();
  if (threads > MAX_FRAME_DECODING_THREADS) threads = MAX_FRAME_DECODING_THREADS;
  if (threads > count) threads = count;
  if (count < 2 || threads < 2) return false;
  auto *decoding = static_cast<FrameDecoding *>(std::calloc(1, sizeof(FrameDecoding)));
  if (decoding == nullptr) return false;
  decoding->spans = static_cast<FrameSpan *>(std::malloc(sizeof(FrameSpan) * count));
  decoding->monitor = create_monitor();
  decoding->worker_count = threads;
  if (decoding->spans == nullptr || decoding->monitor == nullptr) {
    free_frame_decoding(decoding);
    return false;
  }
  PayloadRanges ranges;
  read_source_header(source, &ranges);
  read_frame_spans(source, decoding->spans);
  decoding->source = source;
  decoding->stream = ranges.stream;
  decoding->stream_size = ranges.stream_size;
  decoding->count = count;
  decoding->slot_size = slot_size;
  for (unsigned i = 0; i < threads; ++i)
    if (!prepare_worker(decoding, i)) {
      free_frame_decoding(decoding);
      return false;
    }
  for (unsigned i = 0; i < threads; ++i) {
    decoding->workers[i].thread = start_thread(decode_frames, &decoding->workers[i]);
    if (decoding->workers[i].thread == nullptr) {
      stop_frame_decoding(decoding);
      return false;
    }
  }
  ring->frames = decoding;
  return true;
}

// The next slot of the stream: the next piece of the writer's frame, once its worker has
// decoded it; frames without content are passed, except the last, whose empty slot completes
// the stream.
static DecodedSlot take_frame_slot(FrameDecoding *decoding) {
  DecodedSlot slot = {nullptr, 0, false, 0, SlotOutcome::bytes};
  decoding->taken_in_frame += decoding->last_fill;
  decoding->last_fill = 0;
  bool wake_workers = false;
  enter_monitor(decoding->monitor);
  for (;;) {
    uint64_t frame = decoding->writer_frame;
    if (frame == decoding->count) {
      slot.outcome = SlotOutcome::stream_used_up;
      slot.input_position = decoding->stream_size;
      break;
    }
    FrameWorker *worker = &decoding->workers[frame % decoding->worker_count];
    if (worker->held_frame != frame) {
      // A worker whose frame was just passed starts on its next one before the writer sleeps.
      if (wake_workers) wake_monitor(decoding->monitor);
      wake_workers = false;
      decoding->writer_waiting = true;
      wait_in_monitor(decoding->monitor);
      continue;
    }
    const FrameSpan &span = decoding->spans[frame];
    slot.input_position = span.stream_offset;
    if (worker->failed) {
      slot.outcome = SlotOutcome::decoding_failed;
      break;
    }
    bool last = frame + 1 == decoding->count;
    if (decoding->taken_in_frame == span.content_size &&
        (decoding->slot_of_frame_taken || !last)) {
      // Passed: the worker may decode its next frame into the buffer.
      ++decoding->writer_frame;
      decoding->taken_in_frame = 0;
      decoding->slot_of_frame_taken = false;
      wake_workers = wake_workers || worker->waiting;
      continue;
    }
    uint64_t left = span.content_size - decoding->taken_in_frame;
    slot.bytes = worker->content + decoding->taken_in_frame;
    slot.fill = left < decoding->slot_size ? static_cast<size_t>(left) : decoding->slot_size;
    slot.frame_complete = last && slot.fill == left;
    if (slot.frame_complete) slot.input_position = decoding->stream_size;
    decoding->last_fill = slot.fill;
    decoding->slot_of_frame_taken = true;
    break;
  }
  leave_monitor(decoding->monitor);
  if (wake_workers) wake_monitor(decoding->monitor);
  return slot;
}

bool decoding_ring_running(const DecodingRing *ring) {
  return ring->thread != nullptr || ring->frames != nullptr;
}

void stop_decoding_ring(DecodingRing *ring) {
  if (ring->frames != nullptr) {
    stop_frame_decoding(ring->frames);
    ring->frames = nullptr;
    return;
  }
  if (ring->thread == nullptr) return;
  enter_monitor(ring->monitor);
  ring->stopping = true;
  wake_monitor(ring->monitor);
  leave_monitor(ring->monitor);
  join_thread(ring->thread);
  ring->thread = nullptr;
  free_ring(ring);
}

DecodedSlot take_decoded_slot(DecodingRing *ring) {
  if (ring->frames != nullptr) return take_frame_slot(ring->frames);
  enter_monitor(ring->monitor);
  if (ring->writer_holds_slot) {
    ++ring->returned;
    ring->writer_holds_slot = false;
  }
  bool wake_decoder = false;
  if (ring->taken == ring->produced) {
    ring->writer_waiting = true;
    // Past the frame's end the decoder waits for exactly this.
    if (ring->decoder_waiting) wake_monitor(ring->monitor);
    while (ring->taken == ring->produced) wait_in_monitor(ring->monitor);
    ring->writer_waiting = false;
  } else {
    uint64_t free_slots = DECODING_RING_SLOTS - (ring->produced - ring->returned);
    wake_decoder = ring->decoder_waiting && free_slots >= WAKE_AFTER_SLOTS;
    if (wake_decoder) ring->decoder_waiting = false;
  }
  DecodedSlot slot = ring->slots[ring->taken % DECODING_RING_SLOTS];
  ++ring->taken;
  ring->writer_holds_slot = true;
  leave_monitor(ring->monitor);
  if (wake_decoder) wake_monitor(ring->monitor);
  return slot;
}
