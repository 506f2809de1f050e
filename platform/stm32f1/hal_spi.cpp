// SPI2 master, 8-bit frames, mode 0, software chip select; polled: at the
// fast setting (9 MHz) a byte takes under a microsecond.
#include "hal.h"

namespace {

// Polls of a status flag; a master's transfer always ends, so this only
// guards against a disabled or broken peripheral.
constexpr uint32_t kFlagPolls = 100000;

bool wait_sr(uint32_t flag) {
  for (uint32_t n = 0; n < kFlagPolls; ++n)
    if (SPI2->SR & flag) return true;
  return false;
}

uint8_t exchange_byte(uint8_t out) {
  if (!wait_sr(SPI_SR_TXE)) return 0xFF;
  SPI2->DR = out;
  if (!wait_sr(SPI_SR_RXNE)) return 0xFF;
  return static_cast<uint8_t>(SPI2->DR);  // every byte read, so none overruns
}

}  // namespace

extern "C" {

SPIDriver SPID2;

void spiStart(SPIDriver *spip, const SPIConfig *config) {
  RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_SPI2EN;
  // The bit rate changes only with the peripheral off, and that only once
  // the last byte has left.
  for (uint32_t n = 0; n < kFlagPolls && (SPI2->SR & SPI_SR_BSY); ++n) {
  }
  SPI2->CR1 = SPI2->CR1 & ~SPI_CR1_SPE;
  SPI2->CR2 = 0;
  SPI2->CR1 = (config->cr1 & ~SPI_CR1_SPE) | SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI;
  SPI2->CR1 = SPI2->CR1 | SPI_CR1_SPE;
  spip->config = config;
  spip->state = SPI_READY;
}

void spiStop(SPIDriver *spip) {
  for (uint32_t n = 0; n < kFlagPolls && (SPI2->SR & SPI_SR_BSY); ++n) {
  }
  SPI2->CR1 = 0;
  RCC->APB1ENR = RCC->APB1ENR & ~RCC_APB1ENR_SPI2EN;
  spip->state = SPI_STOP;
}

void spiAcquireBus(SPIDriver *spip) { chMtxLock(&spip->mutex); }
void spiReleaseBus(SPIDriver *spip) { chMtxUnlock(&spip->mutex); }
void spiSelect(SPIDriver *spip) { palClearPad(spip->config->ssport, spip->config->sspad); }
void spiUnselect(SPIDriver *spip) { palSetPad(spip->config->ssport, spip->config->sspad); }

void spiExchange(SPIDriver *spip, size_t n, const void *txbuf, void *rxbuf) {
  if (spip->state != SPI_READY) chSysHalt("SPI transfer on a stopped driver");
  auto tx = static_cast<const uint8_t *>(txbuf);
  auto rx = static_cast<uint8_t *>(rxbuf);
  for (size_t i = 0; i < n; ++i) {
    uint8_t in = exchange_byte(tx ? tx[i] : 0xFF);
    if (rx) rx[i] = in;
  }
}

void spiIgnore(SPIDriver *spip, size_t n) { spiExchange(spip, n, nullptr, nullptr); }
void spiSend(SPIDriver *spip, size_t n, const void *txbuf) { spiExchange(spip, n, txbuf, nullptr); }
void spiReceive(SPIDriver *spip, size_t n, void *rxbuf) { spiExchange(spip, n, nullptr, rxbuf); }

}  // extern "C"
