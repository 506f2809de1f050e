// I2C1 master, polled. Every wait on a flag is bounded by the caller's
// time-out, and a transfer given no limit by I2C_MAX_TRANSFER_MS, so a bus
// held by a stuck device cannot freeze the calling thread.
//
// A bus found busy while this master is idle is recovered: a slave that
// lost a transfer half-way holds SDA low until it has been clocked out, and
// this family's I2C can keep BUSY set after a glitch (an erratum a software
// reset alone does not clear). A bus that stays stuck fails at once, with
// one new recovery tried a second, instead of a time-out on every transfer.
//
// The peripheral stays clocked and enabled between transfers: i2cStop only
// marks the driver stopped. PE cleared takes effect at the end of a
// transfer, which an unclocked peripheral never reaches, so gating the
// clock behind a broken transfer could freeze the lines low; and each
// reconfiguration of the pins is a chance of the glitch the erratum needs.
#include "hal.h"

#define I2C_MAX_TRANSFER_MS 100
#define I2C_RETRY_DEAD_MS 1000

namespace {

constexpr uint32_t kBusError = 0x01;
constexpr int kScl = 6, kSda = 7;  // port B
// Reads of the port as a delay: half a bit of the recovery's clock, about
// 5 us at 72 MHz (a read takes at least one 36 MHz bus cycle).
constexpr uint32_t kHalfBitReads = 100;

enum class Wait { Ok, Nack, Error, Timeout };

const I2CConfig *hw_config;  // what the peripheral is set up for
bool bus_dead;               // the last recovery did not free the bus
systime_t dead_since;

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
  hw_config = cfg;
}

void half_bit() {
  for (uint32_t n = 0; n < kHalfBitReads; ++n) {
    uint32_t idr = GPIOB->IDR;
    (void)idr;
  }
}

bool line_high(int pin) { return (GPIOB->IDR >> pin) & 1u; }
void line(int pin, bool high) {
  if (high)
    GPIOB->BSRR = 1u << pin;
  else
    GPIOB->BRR = 1u << pin;
  half_bit();
}

// With the pins as open-drain outputs: up to nine clocks until the slave
// lets SDA go, then a STOP (which also drives both lines low and high, as
// the erratum's work-around wants); then the pins go back to the
// peripheral, which is reset and set up again. True when the bus is free.
bool recover(const I2CConfig *cfg) {
  I2C1->CR1 = 0;
  uint32_t crl = GPIOB->CRL;
  uint32_t pins = (0xFu << (4 * kScl)) | (0xFu << (4 * kSda));
  GPIOB->BSRR = (1u << kScl) | (1u << kSda);
  GPIOB->CRL = (crl & ~pins) | (0x5u << (4 * kScl)) | (0x5u << (4 * kSda));  // open drain, 10 MHz
  half_bit();
  for (int i = 0; i < 9 && !line_high(kSda); ++i) {
    line(kScl, false);
    line(kScl, true);
  }
  line(kScl, false);
  line(kSda, false);
  line(kScl, true);
  line(kSda, true);
  bool free = line_high(kScl) && line_high(kSda);
  GPIOB->CRL = crl;
  RCC->APB1RSTR = RCC->APB1RSTR | RCC_APB1RSTR_I2C1RST;
  RCC->APB1RSTR = RCC->APB1RSTR & ~RCC_APB1RSTR_I2C1RST;
  configure(cfg);
  return free && !(I2C1->SR2 & I2C_SR2_BUSY);
}

msg_t fail(I2CDriver *i2cp, Wait w) {
  if (w == Wait::Nack) {
    I2C1->CR1 = I2C1->CR1 | I2C_CR1_STOP;
    I2C1->SR1 = ~I2C_SR1_AF;
    i2cp->errors = I2CD_ACK_FAILURE;
    return RDY_RESET;
  }
  // A bus error, a lost arbitration or a time-out can leave a slave holding
  // the bus and the peripheral in a state only a reset clears.
  i2cp->errors = w == Wait::Timeout ? I2CD_TIMEOUT : kBusError;
  if (!recover(i2cp->config)) {
    bus_dead = true;
    dead_since = chTimeNow();
  }
  return w == Wait::Timeout ? RDY_TIMEOUT : RDY_RESET;
}

// The bus must be free before a start: recovered if it is not, and given
// up at once while a recent recovery failed.
bool bus_ready(I2CDriver *i2cp) {
  if (bus_dead && (systime_t)(chTimeNow() - dead_since) < I2C_RETRY_DEAD_MS) return false;
  if (!bus_dead && !(I2C1->SR2 & I2C_SR2_BUSY)) return true;
  bus_dead = !recover(i2cp->config);
  if (bus_dead) dead_since = chTimeNow();
  return !bus_dead;
}

}  // namespace

extern "C" {

I2CDriver I2CD1;

void i2cStart(I2CDriver *i2cp, const I2CConfig *config) {
  if (!(RCC->APB1ENR & RCC_APB1ENR_I2C1EN) || hw_config != config || i2cp->state == I2C_UNINIT) {
    RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_I2C1EN;
    RCC->APB1RSTR = RCC->APB1RSTR | RCC_APB1RSTR_I2C1RST;
    RCC->APB1RSTR = RCC->APB1RSTR & ~RCC_APB1RSTR_I2C1RST;
    configure(config);
    bus_dead = false;
  }
  i2cp->config = config;
  i2cp->errors = I2CD_NO_ERROR;
  i2cp->state = I2C_READY;
}

void i2cStop(I2CDriver *i2cp) { i2cp->state = I2C_STOP; }

void i2cAcquireBus(I2CDriver *i2cp) { chMtxLock(&i2cp->mutex); }
void i2cReleaseBus(I2CDriver *i2cp) { chMtxUnlock(&i2cp->mutex); }
uint32_t i2cGetErrors(I2CDriver *i2cp) { return i2cp->errors; }

msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, i2caddr_t addr, const uint8_t *txbuf, size_t txbytes,
                               uint8_t *rxbuf, size_t rxbytes, systime_t timeout) {
  if (i2cp->state != I2C_READY) chSysHalt("I2C transfer on a stopped driver");
  if (!bus_ready(i2cp)) {
    i2cp->errors = kBusError;
    return RDY_RESET;
  }
  Transfer t{chTimeNow(), timeout == TIME_INFINITE || timeout > I2C_MAX_TRANSFER_MS ? (systime_t)I2C_MAX_TRANSFER_MS
                                                                                    : timeout};
  Wait w;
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
