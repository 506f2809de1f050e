/* The independent watchdog (IWDG) and what feeds it. */
#ifndef TAVREL_WATCHDOG_H
#define TAVREL_WATCHDOG_H

#include <stddef.h>
#include <stdint.h>

/* LSI (30 to 60 kHz on this part) / 64, reload 936: the counter runs
 * reload + 1 counts, so a handset not fed resets 1.0 to 2.0 s after the
 * last feed, whatever its LSI. */
#define WDG_PRESCALER_CODE 4u /* divide by 64 */
#define WDG_RELOAD 936u

/* What a watched thread does now, as the kernel sees it. */
enum {
  WDG_RUNS = 0,   /* ready or running: must block now and then */
  WDG_WAITS = 1,  /* sleeping, or waiting on a semaphore, a queue or a join */
  WDG_LOCKED = 2, /* waiting on a mutex: counts only if it came since the last feed */
  WDG_DONE = 3    /* ended: no longer watched */
};

typedef struct {
  uint8_t work;       /* WDG_RUNS ... */
  uint8_t progressed; /* blocked (any wait) since the last feed */
} WdgThread;

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the IWDG; it cannot be stopped again until the next reset. */
void wdg_start(void);
void wdg_feed(void);
/* Feeds the watchdog when every thread has made progress since the last
 * feed (a thread waiting on a semaphore or sleeping counts), then clears
 * the progress marks. Called every tick. True when it fed. */
bool wdg_tick(WdgThread *threads, size_t n);
/* The cause of the last reset from RCC_CSR ("power-on", "watchdog",
 * "software", "low power", "pin"; "unknown" with no flag); the flags are cleared, so call once. */
const char *wdg_reset_cause(void);

#ifdef __cplusplus
}
#endif

#endif
