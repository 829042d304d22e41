// Decoding ahead: a second thread fills the slots of a small ring in stream order and the writing
// thread takes them in the same order, so each slot is what one decoder call of the
// single-threaded walk would have delivered, and the writer meets a failure at the very byte
// where that walk meets it.
//
// A stream of several frames with an index (payload/embedded_record.h) is decoded by several
// threads instead, each a whole frame at a time with a decoder of its own into a buffer of its
// own; the writer takes the same slots from them in stream order, and meets a frame that fails
// at that frame's first byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload_source.h"
#include "platform/platform.h"

// Sixteen slots (2 MiB) let the decoder run on while the system holds up a write; with four it
// stood waiting for the writer (docs/benchmarks.md).
constexpr size_t DECODING_RING_SLOTS = 16;
// Each wake-up of the other thread costs a system call and a switch, and on a virtual machine an
// interrupt between processors: a waiting writer is woken once this many slots are filled, a
// waiting decoder once this many are free, or at once when nothing more is coming, so that the
// two switch far less often than a wake-up per slot would make them.
constexpr uint64_t WAKE_AFTER_SLOTS = 4;

enum class SlotOutcome { bytes, decoding_failed, stream_used_up };

struct DecodedSlot {
  unsigned char *bytes;
  size_t fill;
  bool frame_complete;
  // How far the decoder had read the stream after this call.
  size_t input_position;
  SlotOutcome outcome;
};

// One decoder call into slot->bytes, with its outcome in the slot; *buffer_was_full carries what
// the call before it delivered.
using SlotDecoder = void (*)(void *context, DecodedSlot *slot, bool *buffer_was_full);

// The decoding threads of a stream of frames (decoding_ring.cpp).
struct FrameDecoding;

// All zero when no second thread runs.
struct DecodingRing {
  MonitorHandle monitor;
  ThreadHandle thread;
  unsigned char *buffers;
  DecodedSlot slots[DECODING_RING_SLOTS];
  SlotDecoder decode;
  void *decoder_context;
  // Guarded by the monitor: slots filled, slots the writer has taken and given back, whether it
  // holds one now, whether either thread waits for the other, and the request to stop decoding.
  uint64_t produced;
  uint64_t taken;
  uint64_t returned;
  bool writer_holds_slot;
  bool writer_waiting;
  bool decoder_waiting;
  bool stopping;
  // Set instead of the second thread while threads decode whole frames.
  FrameDecoding *frames;
};

// The second thread with its ring of slots of slot_size bytes, decoding through decode; false,
// with nothing left over, when any part of it cannot be had: the writing thread then decodes as
// it always can. From here on the decoder is the second thread's until the ring stops.
bool start_decoding_ring(DecodingRing *ring, size_t slot_size, SlotDecoder decode, void *context);
// Threads that decode the source's frames (its index checked by check_payload_table), as many as
// the processors the process may use and the frames allow, up to MAX_FRAME_DECODING_THREADS;
// slots of slot_size bytes. False, with nothing left over, for fewer than two frames or
// processors or when any part of it cannot be had: the caller decodes as it would without an
// index, as the stream still is one that decodes from its start.
bool start_frame_decoding(DecodingRing *ring, const PayloadSource *source, size_t slot_size);
// Each thread holds a frame's content whole while the writer takes it: more threads than this
// add memory sooner than speed.
constexpr unsigned MAX_FRAME_DECODING_THREADS = 8;
// True while a second thread decodes into the ring.
bool decoding_ring_running(const DecodingRing *ring);
// Ends the second thread, if one runs, and gives its ring back.
void stop_decoding_ring(DecodingRing *ring);
// The next slot from the second thread, once the one the writer held is given back; its bytes
// stay the writer's until the next take.
DecodedSlot take_decoded_slot(DecodingRing *ring);
