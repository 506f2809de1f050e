// EXT: the EXTI lines of the configuration, their port selection in AFIO,
// and the handlers of lines 0-4 and of the shared groups 5-9 and 10-15.
#include "cm3.h"
#include "hal.h"

namespace {

constexpr uint8_t kIrqs[] = {IRQ_EXTI0, IRQ_EXTI1, IRQ_EXTI2, IRQ_EXTI3, IRQ_EXTI4, IRQ_EXTI9_5, IRQ_EXTI15_10};
constexpr uint32_t kAllLines = (1u << EXT_MAX_CHANNELS) - 1;

void set_edges(expchannel_t ch, uint32_t mode) {
  uint32_t bit = 1u << ch;
  EXTI->RTSR = (mode & EXT_CH_MODE_RISING_EDGE) ? (EXTI->RTSR | bit) : (EXTI->RTSR & ~bit);
  EXTI->FTSR = (mode & EXT_CH_MODE_FALLING_EDGE) ? (EXTI->FTSR | bit) : (EXTI->FTSR & ~bit);
}

// Pending lines of the group are cleared before their callbacks run, so an
// edge during a callback is served again after it, in ascending line order.
void serve(expchannel_t first, expchannel_t last) {
  uint32_t group = ((2u << last) - 1) & ~((1u << first) - 1);
  uint32_t pr = EXTI->PR & EXTI->IMR & group;
  EXTI->PR = pr;
  for (expchannel_t l = first; l <= last; ++l)
    if ((pr & (1u << l)) && EXTD1.config->channels[l].cb) EXTD1.config->channels[l].cb(&EXTD1, l);
}

}  // namespace

extern "C" {

EXTDriver EXTD1;

void extStart(EXTDriver *extp, const EXTConfig *config) {
  RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_AFIOEN;
  EXTI->IMR = 0;
  for (int i = 0; i < 4; ++i) AFIO->EXTICR[i] = config->exti[i];
  extp->config = config;
  extp->enabled = 0;
  for (expchannel_t ch = 0; ch < EXT_MAX_CHANNELS; ++ch) {
    uint32_t mode = config->channels[ch].mode;
    set_edges(ch, mode);
    if ((mode & EXT_CH_MODE_AUTOSTART) && (mode & EXT_CH_MODE_EDGES_MASK)) extp->enabled |= 1u << ch;
  }
  EXTI->PR = kAllLines;  // edges latched before the start are not served
  EXTI->IMR = extp->enabled;
  for (uint8_t irq : kIrqs) nvic_enable(irq, PRIO_EXTI);
}

void extStop(EXTDriver *extp) {
  for (uint8_t irq : kIrqs) nvic_disable(irq);
  EXTI->IMR = 0;
  EXTI->RTSR = 0;
  EXTI->FTSR = 0;
  EXTI->PR = kAllLines;
  extp->enabled = 0;
}

void extChannelEnable(EXTDriver *extp, expchannel_t channel) {
  set_edges(channel, extp->config->channels[channel].mode);
  extp->enabled |= 1u << channel;
  EXTI->IMR = EXTI->IMR | (1u << channel);
}

void extChannelDisable(EXTDriver *extp, expchannel_t channel) {
  EXTI->IMR = EXTI->IMR & ~(1u << channel);
  extp->enabled &= ~(1u << channel);
}

void irq_exti0(void) { serve(0, 0); }
void irq_exti1(void) { serve(1, 1); }
void irq_exti2(void) { serve(2, 2); }
void irq_exti3(void) { serve(3, 3); }
void irq_exti4(void) { serve(4, 4); }
void irq_exti9_5(void) { serve(5, 9); }
void irq_exti15_10(void) { serve(10, 15); }

}  // extern "C"
