// Recursive lock on the kernel's mutex and thread identity only, so every
// port that offers ch.h has it.
#include "rlock.h"

extern "C" {

void rlockInit(RecursiveLock *rlp) {
  chMtxInit(&rlp->rl_mutex);
  rlp->rl_owner = NULL;
  rlp->rl_depth = 0;
  rlp->rl_ready = 1;
}

void rlockAcquire(RecursiveLock *rlp) {
  Thread *self = chThdSelf();
  chSysLock();
  if (!rlp->rl_ready) rlockInit(rlp);
  chSysUnlock();
  /* Only the owner itself can find itself here, so no race on the owner. */
  if (rlp->rl_owner == self && rlp->rl_depth > 0) {
    if (rlp->rl_depth == UINT8_MAX) chSysHalt("recursive lock nested too deep");
    rlp->rl_depth++;
    return;
  }
  chMtxLock(&rlp->rl_mutex);
  rlp->rl_owner = self;
  rlp->rl_depth = 1;
}

void rlockRelease(RecursiveLock *rlp) {
  if (rlp->rl_depth == 0 || rlp->rl_owner != chThdSelf()) chSysHalt("recursive lock released by a non-owner");
  if (--rlp->rl_depth == 0) {
    rlp->rl_owner = NULL;
    chMtxUnlock(&rlp->rl_mutex);
  }
}

bool_t rlockHeldBySelf(RecursiveLock *rlp) {
  return rlp->rl_depth > 0 && rlp->rl_owner == chThdSelf() ? TRUE : FALSE;
}

}  // extern "C"
