// The serial drivers' 16-byte queues, one ring each way, shared by every port.
// The caller checks for room (or for a byte) first, under the lock that
// guards the queue.
#pragma once

#include "hal.h"

inline bool q_full(const SerialQueue &q) { return q.count >= SERIAL_BUFFERS_SIZE; }

inline void q_push(SerialQueue &q, uint8_t b) {
  q.buf[(q.head + q.count) % SERIAL_BUFFERS_SIZE] = b;
  ++q.count;
}

inline uint8_t q_pop(SerialQueue &q) {
  uint8_t b = q.buf[q.head];
  q.head = static_cast<uint8_t>((q.head + 1) % SERIAL_BUFFERS_SIZE);
  --q.count;
  return b;
}
