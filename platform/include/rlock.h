/* Recursive lock of the Tavrel platform layer, built on the kernel's mutex.
 *
 * A thread that holds it may take it again (a sequence that calls operations
 * which lock themselves); it is free once every take has been given back.
 * A zeroed object is a free lock, so one in zero-initialised memory needs no
 * set-up before its first use. Thread context only.
 */
#ifndef TAVREL_RLOCK_H
#define TAVREL_RLOCK_H

#include <stdint.h>

#include "ch.h"

typedef struct {
  Mutex rl_mutex;
  Thread *rl_owner;
  uint8_t rl_depth;
  uint8_t rl_ready; /* rl_mutex initialised */
} RecursiveLock;

#ifdef __cplusplus
extern "C" {
#endif

void rlockInit(RecursiveLock *rlp);
void rlockAcquire(RecursiveLock *rlp);
void rlockRelease(RecursiveLock *rlp);
/* TRUE when the calling thread holds the lock. */
bool_t rlockHeldBySelf(RecursiveLock *rlp);

#ifdef __cplusplus
}
#endif

#endif
