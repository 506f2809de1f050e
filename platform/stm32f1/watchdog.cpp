// Independent watchdog: started at boot, fed from the tick only while every
// watched thread keeps making progress, so a thread spinning on a flag that
// never comes, or one that never yields, ends in a reset.
#include "watchdog.h"

#include "stm32f1_regs.h"

extern "C" {

void wdg_start(void) {
  IWDG->KR = IWDG_KR_UNLOCK;
  IWDG->PR = WDG_PRESCALER_CODE;
  IWDG->RLR = WDG_RELOAD;
  // The values cross into the watchdog's own clock domain (PVU, RVU);
  // bounded, so a dead LSI cannot hold the boot.
  for (uint32_t n = 0; n < 100000 && (IWDG->SR & (IWDG_SR_PVU | IWDG_SR_RVU)); ++n) {
  }
  IWDG->KR = IWDG_KR_START;  // counts from 0xFFF: the feed loads the reload
  IWDG->KR = IWDG_KR_FEED;
}

void wdg_feed(void) { IWDG->KR = IWDG_KR_FEED; }

bool wdg_tick(WdgThread *threads, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const WdgThread &t = threads[i];
    if (t.work == WDG_DONE || t.work == WDG_WAITS || t.progressed) continue;
    return false;
  }
  for (size_t i = 0; i < n; ++i) threads[i].progressed = 0;
  wdg_feed();
  return true;
}

const char *wdg_reset_cause(void) {
  uint32_t csr = RCC->CSR;
  RCC->CSR = csr | RCC_CSR_RMVF;
  // A power-on and the watchdogs also pull the reset pin: the pin comes last.
  if (csr & RCC_CSR_PORRSTF) return "power-on";
  if (csr & (RCC_CSR_IWDGRSTF | RCC_CSR_WWDGRSTF)) return "watchdog";
  if (csr & RCC_CSR_SFTRSTF) return "software";
  if (csr & RCC_CSR_LPWRRSTF) return "low power";
  if (csr & RCC_CSR_PINRSTF) return "pin";
  return "unknown";
}

}  // extern "C"
