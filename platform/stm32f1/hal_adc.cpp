// ADC1: a conversion group in scan mode, moved to the buffer by DMA1
// channel 1; the start returns at once and the DMA end interrupt ends it.
#include "cm3.h"
#include "hal.h"

namespace {

constexpr uint32_t kCalPolls = 100000;
constexpr uint32_t kPowerUpReads = 40;  // 1.1 us at 36 MHz; 16 would be two clocks at /8

void wait_clear(uint32_t bit) {
  for (uint32_t n = 0; n < kCalPolls && (ADC1->CR2 & bit); ++n) {
  }
}

void stop_dma() {
  DMA1->CH[0].CCR = 0;
  DMA1->IFCR = DMA_IFCR_ALL(1);
}

}  // namespace

extern "C" {

ADCDriver ADCD1;

void adcStart(ADCDriver *adcp, const ADCConfig *config) {
  (void)config;
  if (adcp->state == ADC_READY || adcp->state == ADC_ACTIVE || adcp->state == ADC_COMPLETE) return;
  RCC->AHBENR = RCC->AHBENR | RCC_AHBENR_DMA1EN;
  RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_ADC1EN;
  ADC1->CR1 = 0;
  ADC1->CR2 = ADC_CR2_ADON;  // power up
  // Calibration wants the converter on for two ADC clocks first, and it
  // needs tSTAB (1 us) to settle: reads of SR, each at least one bus
  // cycle, cover both at any prescaler (at most 8 bus cycles a clock).
  for (uint32_t n = 0; n < kPowerUpReads; ++n) {
    uint32_t sr = ADC1->SR;
    (void)sr;
  }
  ADC1->CR2 = ADC_CR2_ADON | ADC_CR2_RSTCAL;
  wait_clear(ADC_CR2_RSTCAL);
  ADC1->CR2 = ADC_CR2_ADON | ADC_CR2_CAL;
  wait_clear(ADC_CR2_CAL);
  stop_dma();
  nvic_enable(IRQ_DMA1_CH1, PRIO_DMA);
  adcp->state = ADC_READY;
}

void adcStop(ADCDriver *adcp) {
  nvic_disable(IRQ_DMA1_CH1);
  chSysLock();
  stop_dma();
  ADC1->CR1 = 0;
  ADC1->CR2 = 0;  // powered down
  RCC->APB2ENR = RCC->APB2ENR & ~RCC_APB2ENR_ADC1EN;
  adcp->state = ADC_STOP;
  ++adcp->gen;
  chSysUnlock();
}

void adcStartConversion(ADCDriver *adcp, const ADCConversionGroup *grpp, adcsample_t *samples, size_t depth) {
  chSysLock();
  if (adcp->state != ADC_READY && adcp->state != ADC_COMPLETE) chSysHalt("ADC conversion while not ready");
  adcp->state = ADC_ACTIVE;
  adcp->grpp = grpp;
  adcp->samples = samples;
  adcp->depth = depth;
  stop_dma();
  DMA1->CH[0].CPAR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ADC1->DR));
  DMA1->CH[0].CMAR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(samples));
  DMA1->CH[0].CNDTR = static_cast<uint32_t>(grpp->num_channels * depth);
  DMA1->CH[0].CCR = DMA_CCR_MINC | DMA_CCR_PSIZE_16 | DMA_CCR_MSIZE_16 | DMA_CCR_TCIE | DMA_CCR_TEIE |
                    (grpp->circular ? DMA_CCR_CIRC : 0u) | DMA_CCR_EN;
  ADC1->SMPR1 = grpp->smpr1;
  ADC1->SMPR2 = grpp->smpr2;
  ADC1->SQR1 = grpp->sqr1;
  ADC1->SQR2 = grpp->sqr2;
  ADC1->SQR3 = grpp->sqr3;
  ADC1->CR1 = grpp->cr1 | ADC_CR1_SCAN;
  // Sequences one after another until the DMA has taken `depth` of them.
  uint32_t cr2 = grpp->cr2 | ADC_CR2_ADON | ADC_CR2_DMA | ADC_CR2_EXTTRIG | ADC_CR2_EXTSEL_SWSTART |
                 (depth > 1 || grpp->circular ? ADC_CR2_CONT : 0u);
  ADC1->CR2 = cr2;
  ADC1->CR2 = cr2 | ADC_CR2_SWSTART;
  chSysUnlock();
}

void irq_dma1_ch1(void) {
  chSysLockFromIsr();
  uint32_t isr = DMA1->ISR;
  DMA1->IFCR = DMA_IFCR_ALL(1);
  ADCDriver *adcp = &ADCD1;
  bool done = (isr & (DMA_ISR_TCIF(1) | DMA_ISR_TEIF(1))) && adcp->state == ADC_ACTIVE;
  if (done && !adcp->grpp->circular) {
    ADC1->CR2 = ADC_CR2_ADON;  // conversions stop, the ADC stays powered
    stop_dma();
    adcp->state = ADC_READY;
  }
  chSysUnlockFromIsr();
  if (!done) return;
  if ((isr & DMA_ISR_TEIF(1)) && adcp->grpp->error_cb)
    adcp->grpp->error_cb(adcp, 1);
  else if (adcp->grpp->end_cb)
    adcp->grpp->end_cb(adcp, adcp->samples, adcp->depth);
}

}  // extern "C"
