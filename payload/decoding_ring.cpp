#include "payload/decoding_ring.h"

#include <cstdlib>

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

bool decoding_ring_running(const DecodingRing *ring) { return ring->thread != nullptr; }

void stop_decoding_ring(DecodingRing *ring) {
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
