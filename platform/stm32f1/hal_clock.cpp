// Clock tree: 8 MHz crystal, PLL x9 to 72 MHz; AHB 72 MHz, both APB buses
// 36 MHz, ADC 9 MHz. Runs before memory is set up, so it keeps no variable:
// what it reached is read back from RCC afterwards.
#include "hal.h"
#include "stm32f1_regs.h"

namespace {

// Polls of a ready bit before giving up: well over the crystal's few
// milliseconds of start-up at 8 MHz, and bounded so that a board whose
// crystal is dead still boots.
constexpr uint32_t kReadyPolls = 50000;

bool wait_bits(Reg &reg, uint32_t mask, uint32_t want) {
  for (uint32_t n = 0; n < kReadyPolls; ++n)
    if ((reg & mask) == want) return true;
  return false;
}

// Internal 8 MHz oscillator, buses undivided, ADC at 4 MHz, no wait state.
void run_on_hsi() {
  RCC->CFGR = RCC->CFGR & ~RCC_CFGR_SW_MASK;
  wait_bits(RCC->CFGR, RCC_CFGR_SWS_MASK, RCC_CFGR_SWS_HSI);
  RCC->CR = RCC->CR & ~(RCC_CR_PLLON | RCC_CR_HSEON);
  RCC->CFGR = RCC_CFGR_HPRE_DIV1 | RCC_CFGR_ADCPRE_DIV2;
  FLASH->ACR = FLASH_ACR_PRFTBE;
}

uint32_t apb_divider(uint32_t ppre) { return (ppre & 4u) ? 2u << (ppre & 3u) : 1u; }

}  // namespace

extern "C" {

void stm32_clock_init(void) {
  // Internal oscillator first, selected while the rest is set up.
  RCC->CR = RCC->CR | RCC_CR_HSION;
  wait_bits(RCC->CR, RCC_CR_HSIRDY, RCC_CR_HSIRDY);
  RCC->CFGR = RCC->CFGR & ~RCC_CFGR_SW_MASK;
  wait_bits(RCC->CFGR, RCC_CFGR_SWS_MASK, RCC_CFGR_SWS_HSI);

  RCC->CR = RCC->CR | RCC_CR_HSEON;
  bool hse = wait_bits(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY);
  RCC->CSR = RCC->CSR | RCC_CSR_LSION;
  wait_bits(RCC->CSR, RCC_CSR_LSIRDY, RCC_CSR_LSIRDY);  // only the watchdog would use it
  if (!hse) {
    run_on_hsi();
    return;
  }

  RCC->CFGR = RCC_CFGR_PLLMUL9 | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_ADCPRE_DIV4 | RCC_CFGR_PPRE2_DIV2 |
              RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_HPRE_DIV1;
  // Two wait states before the flash is read at 72 MHz.
  FLASH->ACR = FLASH_ACR_LATENCY_2 | FLASH_ACR_PRFTBE;
  RCC->CR = RCC->CR | RCC_CR_PLLON;
  if (!wait_bits(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY)) {
    run_on_hsi();
    return;
  }
  RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
  if (!wait_bits(RCC->CFGR, RCC_CFGR_SWS_MASK, RCC_CFGR_SWS_PLL)) run_on_hsi();
}

uint32_t stm32_sysclk_hz(void) {
  return (RCC->CFGR & RCC_CFGR_SWS_MASK) == RCC_CFGR_SWS_PLL ? 72000000u : 8000000u;
}
uint32_t stm32_pclk1_hz(void) { return stm32_sysclk_hz() / apb_divider((RCC->CFGR >> 8) & 7u); }
uint32_t stm32_pclk2_hz(void) { return stm32_sysclk_hz() / apb_divider((RCC->CFGR >> 11) & 7u); }
bool_t stm32_clock_fell_back(void) { return (RCC->CFGR & RCC_CFGR_SWS_MASK) != RCC_CFGR_SWS_PLL; }

}  // extern "C"
