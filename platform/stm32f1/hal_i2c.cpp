// I2C1 master, polled. Every wait on a flag is bounded by the caller's
// time-out, and a transfer given no limit by I2C_MAX_TRANSFER_MS, so a bus
// held by a stuck device cannot freeze the calling thread.
#include "hal.h"

#define I2C_MAX_TRANSFER_MS 100

namespace {

enum class Wait { Ok, Nack, Error, Timeout };

struct Transfer {
  systime_t start;
  systime_t limit;

  bool expired() const { return (systime_t)(chTimeNow() - start) >= limit; }

  // Waits until every bit of `mask` is set in SR1; a NACK or a bus fault ends it.
  Wait until(uint32_t mask) const {
    for (;;) {
      uint32_t sr1 = I2C1->SR1;
      if (sr1 & I2C_SR1_AF) return Wait::Nack;
      if (sr1 & (I2C_SR1_BERR | I2C_SR1_ARLO)) return Wait::Error;
      if ((sr1 & mask) == mask) return Wait::Ok;
      if (expired()) return Wait::Timeout;
    }
  }
  Wait until_idle() const {
    while (I2C1->SR2 & I2C_SR2_BUSY)
      if (expired()) return Wait::Timeout;
    return Wait::Ok;
  }
};

void configure(const I2CConfig *cfg) {
  uint32_t pclk = stm32_pclk1_hz();
  uint32_t mhz = pclk / 1000000u;
  uint32_t speed = cfg && cfg->clock_speed ? cfg->clock_speed : 100000u;
  I2C1->CR1 = I2C_CR1_SWRST;
  I2C1->CR1 = 0;
  I2C1->CR2 = mhz & I2C_CR2_FREQ_MASK;
  uint32_t ccr;
  if (speed <= 100000u) {
    ccr = (pclk + 2u * speed - 1) / (2u * speed);  // rounded up: never above the bus's rate
    if (ccr < 4) ccr = 4;
    I2C1->TRISE = mhz + 1;  // 1000 ns
  } else {
    if (cfg->duty_cycle == FAST_DUTY_CYCLE_16_9)
      ccr = I2C_CCR_FS | I2C_CCR_DUTY | ((pclk + 25u * speed - 1) / (25u * speed));
    else
      ccr = I2C_CCR_FS | ((pclk + 3u * speed - 1) / (3u * speed));
    if ((ccr & 0xFFFu) == 0) ccr |= 1;
    I2C1->TRISE = mhz * 300u / 1000u + 1;  // 300 ns
  }
  I2C1->CCR = ccr;
  I2C1->CR1 = I2C_CR1_PE;
}

msg_t fail(I2CDriver *i2cp, Wait w) {
  if (w == Wait::Nack) {
    I2C1->CR1 = I2C1->CR1 | I2C_CR1_STOP;
    I2C1->SR1 = ~I2C_SR1_AF;
    i2cp->errors = I2CD_ACK_FAILURE;
    return RDY_RESET;
  }
  // A bus error, a lost arbitration or a time-out leave the peripheral in a
  // state only a reset clears.
  i2cp->errors = w == Wait::Timeout ? I2CD_TIMEOUT : 0x01;
  configure(i2cp->config);
  return w == Wait::Timeout ? RDY_TIMEOUT : RDY_RESET;
}

}  // namespace

extern "C" {

I2CDriver I2CD1;

void i2cStart(I2CDriver *i2cp, const I2CConfig *config) {
  RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_I2C1EN;
  if (i2cp->state != I2C_READY || i2cp->config != config) {
    RCC->APB1RSTR = RCC->APB1RSTR | RCC_APB1RSTR_I2C1RST;
    RCC->APB1RSTR = RCC->APB1RSTR & ~RCC_APB1RSTR_I2C1RST;
    i2cp->config = config;
    configure(config);
  }
  i2cp->errors = I2CD_NO_ERROR;
  i2cp->state = I2C_READY;
}

void i2cStop(I2CDriver *i2cp) {
  I2C1->CR1 = 0;
  RCC->APB1ENR = RCC->APB1ENR & ~RCC_APB1ENR_I2C1EN;
  i2cp->state = I2C_STOP;
}

void i2cAcquireBus(I2CDriver *i2cp) { chMtxLock(&i2cp->mutex); }
void i2cReleaseBus(I2CDriver *i2cp) { chMtxUnlock(&i2cp->mutex); }
uint32_t i2cGetErrors(I2CDriver *i2cp) { return i2cp->errors; }

msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, i2caddr_t addr, const uint8_t *txbuf, size_t txbytes,
                               uint8_t *rxbuf, size_t rxbytes, systime_t timeout) {
  if (i2cp->state != I2C_READY) chSysHalt("I2C transfer on a stopped driver");
  Transfer t{chTimeNow(), timeout == TIME_INFINITE || timeout > I2C_MAX_TRANSFER_MS ? (systime_t)I2C_MAX_TRANSFER_MS
                                                                                    : timeout};
  Wait w = t.until_idle();
  if (w != Wait::Ok) return fail(i2cp, w);

  I2C1->CR1 = I2C1->CR1 | I2C_CR1_START;
  if ((w = t.until(I2C_SR1_SB)) != Wait::Ok) return fail(i2cp, w);
  I2C1->DR = static_cast<uint32_t>(addr << 1);  // SR1 read, then DR written: SB clears
  if ((w = t.until(I2C_SR1_ADDR)) != Wait::Ok) return fail(i2cp, w);
  uint32_t sr2 = I2C1->SR2;  // SR1 read, then SR2 read: ADDR clears
  (void)sr2;
  for (size_t i = 0; i < txbytes; ++i) {
    if ((w = t.until(I2C_SR1_TXE)) != Wait::Ok) return fail(i2cp, w);
    I2C1->DR = txbuf[i];
  }
  if ((w = t.until(I2C_SR1_BTF)) != Wait::Ok) return fail(i2cp, w);

  if (rxbytes > 0) {
    // Repeated start, then the bytes, each acknowledged but the last.
    I2C1->CR1 = I2C1->CR1 | I2C_CR1_START | I2C_CR1_ACK;
    if ((w = t.until(I2C_SR1_SB)) != Wait::Ok) return fail(i2cp, w);
    I2C1->DR = static_cast<uint32_t>((addr << 1) | 1u);
    if ((w = t.until(I2C_SR1_ADDR)) != Wait::Ok) return fail(i2cp, w);
    if (rxbytes == 1) I2C1->CR1 = I2C1->CR1 & ~I2C_CR1_ACK;
    sr2 = I2C1->SR2;
    for (size_t i = 0; i < rxbytes; ++i) {
      if (i + 1 == rxbytes) I2C1->CR1 = (I2C1->CR1 & ~I2C_CR1_ACK) | I2C_CR1_STOP;
      if ((w = t.until(I2C_SR1_RXNE)) != Wait::Ok) return fail(i2cp, w);
      rxbuf[i] = static_cast<uint8_t>(I2C1->DR);
    }
  } else {
    I2C1->CR1 = I2C1->CR1 | I2C_CR1_STOP;
  }
  // The stop condition is sent once the hardware clears the bit.
  while (I2C1->CR1 & I2C_CR1_STOP)
    if (t.expired()) return fail(i2cp, Wait::Timeout);
  i2cp->errors = I2CD_NO_ERROR;
  return RDY_OK;
}

}  // extern "C"
