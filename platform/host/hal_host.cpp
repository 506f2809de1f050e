// Host drivers: PAL, EXT, serial, I2C, ADC and SPI, bridging to the Board.
#include <algorithm>
#include <array>
#include <string>
#include <cstdint>
#include <vector>

#include "hal.h"
#include "serial_queue.h"
#include "kernel_internal.h"
#include "pin_modes.h"

using hostport::Time;
using hostport::kSec;
namespace hd = hostport::detail;

// Board file of the target (boards/<board>/board.cpp).
extern "C" const PALConfig pal_default_config;
extern "C" void boardInit(void);

struct stm32_gpio_t {
  int index;
  uint32_t odr;
  uint32_t crl;
  uint32_t crh;
};

namespace {

std::array<stm32_gpio_t, 5> gpio{{{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}}};

unsigned pin_cfg(const stm32_gpio_t &g, int pin) {
  uint32_t word = pin < 8 ? g.crl : g.crh;
  return (word >> ((pin % 8) * 4)) & 0xF;
}
bool is_output(const stm32_gpio_t &g, int pin) { return (pin_cfg(g, pin) & 3) != 0; }

// An input nobody drives and no resistor holds reads noise: a seeded
// pseudo-random level at every read, so a pull-up missing from the pin table
// shows instead of reading high by luck.
std::uint32_t noise_state = 1;

bool noise_bit(bool advance) {
  std::uint32_t x = noise_state;  // xorshift32
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  if (advance) noise_state = x;
  return x >> 31;
}

// The debounce reads a pin hundreds of thousands of times while its level
// stands still: a level a device promised to hold is answered from here.
struct SteadyInput {
  std::uint32_t gen = 0;
  Time until = 0;
  bool level = false;
};
std::uint32_t input_gen = 1;  // bumped when a device changes its plan
std::array<std::array<SteadyInput, 16>, 5> steady{};

// Inside an EXT callback nothing but the callback runs until it returns, and
// a pin read there only moves time on. So a run of reads of a steady pin is
// answered here and its time handed to the kernel in one step, when the
// callback returns or a read needs the device again: the same virtual time,
// without a call into the kernel per read.
bool batching = false;
tavrel_steady_run &run = ::tavrel_pad_run;  // its fast path is inline in hal_lld.h

void flush_reads() {
  if (const std::uint32_t done = run.given - run.left) hd::charge(Time{done} * hostport::kPinReadCost);
  run = tavrel_steady_run{};
}

// `sample`: a read by the MCU (advances the noise), not a look from the world.
bool level_of(const stm32_gpio_t &g, int pin, bool sample = true) {
  unsigned cfg = pin_cfg(g, pin);
  if ((cfg & 3) != 0) return (g.odr >> pin) & 1;  // output: the latch
  unsigned cnf = cfg >> 2;
  if (cnf == 0) return false;  // analogue: the digital input reads 0
  SteadyInput &c = steady[static_cast<std::size_t>(g.index)][static_cast<std::size_t>(pin)];
  const Time now = hostport::now();
  if (c.gen == input_gen && now < c.until) return c.level;
  if (auto ext = hd::board().pin_input(g.index, pin)) {
    const Time until = hd::board().pin_input_steady_until(g.index, pin);
    if (until > now) c = SteadyInput{input_gen, until, *ext};
    return *ext;
  }
  if (cnf == 2) return (g.odr >> pin) & 1;  // pull-up or pull-down
  return noise_bit(sample);                 // floating and undriven
}

// ---- Pin modes: a peripheral's signal reaches the world only through a pin
// set up for it; otherwise the pin keeps what its own mode gives.
using hostport::PinRoute;
using hostport::PinUse;
std::vector<std::string> recorded_faults;

// True when the pin is in the signal's mode; otherwise the fault is recorded.
bool routed(const PinRoute &r) {
  const unsigned cfg = pin_cfg(gpio[static_cast<std::size_t>(r.port)], r.pin);
  if (hostport::pin_fits(cfg, r.use)) return true;
  std::string f = std::string(r.signal) + " on P" + static_cast<char>('A' + r.port) + std::to_string(r.pin) +
                  ": the pin is " + hostport::pin_cfg_name(cfg) + ", not " + hostport::pin_use_name(r.use);
  if (std::find(recorded_faults.begin(), recorded_faults.end(), f) == recorded_faults.end())
    recorded_faults.push_back(std::move(f));
  return false;
}

// Eight samples of a line whose signal is not the peripheral's.
uint8_t line_byte(const PinRoute &r) {
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = static_cast<uint8_t>((v << 1) | (level_of(gpio[static_cast<std::size_t>(r.port)], r.pin) ? 1u : 0u));
  return v;
}

constexpr PinRoute kUartTx[3] = {{"", 0, 0, PinUse::AltPushPull},
                                 {"USART1 TX", 0, 9, PinUse::AltPushPull},
                                 {"USART2 TX", 0, 2, PinUse::AltPushPull}};
constexpr PinRoute kUartRx[3] = {{"", 0, 0, PinUse::Input}, {"USART1 RX", 0, 10, PinUse::Input}, {"USART2 RX", 0, 3, PinUse::Input}};
constexpr PinRoute kScl{"I2C1 SCL", 1, 6, PinUse::AltOpenDrain}, kSda{"I2C1 SDA", 1, 7, PinUse::AltOpenDrain};
constexpr PinRoute kSck{"SPI2 SCK", 1, 13, PinUse::AltPushPull}, kMiso{"SPI2 MISO", 1, 14, PinUse::Input},
    kMosi{"SPI2 MOSI", 1, 15, PinUse::AltPushPull};

void write_latch(stm32_gpio_t *g, int pin, bool level) {
  bool before = (g->odr >> pin) & 1;
  if (level)
    g->odr |= 1u << pin;
  else
    g->odr &= ~(1u << pin);
  if (is_output(*g, pin) && before != level) hd::board().pin_output(g->index, pin, level);
}

// ---- EXT state ---------------------------------------------------------------
uint32_t ext_pending = 0;
bool ext_started = false;
bool ext_entry_posted = false;

int ext_port_of_line(int line) {
  if (!EXTD1.config) return 0;
  return (EXTD1.config->exti[line / 4] >> ((line % 4) * 4)) & 0xF;
}

// Interrupt request order: lines 0..4 have their own vectors, 5..9 and 10..15
// share one each; a shared handler serves its pending lines in ascending order.
void ext_serve() {
  hd::run_isr([] {
    while (uint32_t pr = ext_pending & EXTD1.enabled) {
      int line = __builtin_ctz(pr);
      int group_end = line < 5 ? line : (line < 10 ? 9 : 15);
      for (int l = line; l <= group_end; ++l) {
        if (!(ext_pending & EXTD1.enabled & (1u << l))) continue;
        ext_pending &= ~(1u << l);
        if (auto cb = EXTD1.config->channels[l].cb) {
          batching = true;
          cb(&EXTD1, static_cast<expchannel_t>(l));
          flush_reads();
          batching = false;
        }
      }
    }
  });
}

// ---- Serial --------------------------------------------------------------
struct SerialHost {
  ThreadsQueue readers{};
  ThreadsQueue writers{};
  Time char_time = 0;  // per character with the framing it was started with
};
std::array<SerialHost, 3> serial_host;

SerialHost &host_of(SerialDriver *sdp) { return serial_host[sdp->index]; }


void serial_start_tx(SerialDriver *sdp);

void serial_tx_done(SerialDriver *sdp, uint8_t b) {
  if (routed(kUartTx[sdp->index])) hd::board().uart_tx(sdp->index, b);
  sdp->tx_busy = 0;
  if (sdp->oqueue.count) serial_start_tx(sdp);
}

// The transmitter takes the next byte from the queue and shifts it out.
void serial_start_tx(SerialDriver *sdp) {
  uint8_t b = q_pop(sdp->oqueue);
  sdp->tx_busy = 1;
  hd::queue_wake_one(&host_of(sdp).writers, RDY_OK);
  Time t = host_of(sdp).char_time ? host_of(sdp).char_time : hostport::uart_byte_time(sdp->speed);
  hostport::post(hostport::now() + t, [sdp, b] { serial_tx_done(sdp, b); });
}

}  // namespace

std::string hostport::UartFraming::name() const {
  static const char *const kStop[5] = {"?", "0.5", "1", "1.5", "2"};
  std::string s = std::to_string(data_bits) + parity + kStop[stop_half_bits >= 1 && stop_half_bits <= 4 ? stop_half_bits : 0];
  if (flow_control) s += " RTS/CTS";
  return s;
}

namespace {

// USART control-register fields that shape a character on the line.
constexpr uint16_t kCr1M = 1u << 12;    // 9-bit word
constexpr uint16_t kCr1Pce = 1u << 10;  // parity control: the word's last bit is parity
constexpr uint16_t kCr1Ps = 1u << 9;    // odd parity
constexpr int kCr2StopShift = 12;       // STOP[1:0]: 1, 0.5, 2, 1.5 stop bits
constexpr uint16_t kCr3Rtse = 1u << 8;
constexpr uint16_t kCr3Ctse = 1u << 9;

hostport::UartFraming decode_framing(const SerialConfig *config) {
  hostport::UartFraming f;
  f.baud = SERIAL_DEFAULT_BITRATE;
  if (!config) return f;  // the driver's default: 8N1
  f.baud = config->sc_speed;
  const bool parity = config->sc_cr1 & kCr1Pce;
  f.data_bits = ((config->sc_cr1 & kCr1M) ? 9 : 8) - (parity ? 1 : 0);
  f.parity = !parity ? 'N' : (config->sc_cr1 & kCr1Ps) ? 'O' : 'E';
  static constexpr int kStopHalfBits[4] = {2, 1, 4, 3};
  f.stop_half_bits = kStopHalfBits[(config->sc_cr2 >> kCr2StopShift) & 3];
  f.flow_control = config->sc_cr3 & (kCr3Rtse | kCr3Ctse);
  return f;
}

msg_t serial_put(BaseSequentialStream *ip, uint8_t b) { return sdPut(reinterpret_cast<SerialDriver *>(ip), b); }

uint32_t spi_rate(const SPIDriver *spip) {
  unsigned br = (spip->config->cr1 >> 3) & 7;
  return 36'000'000u >> (br + 1);
}

}  // namespace

extern "C" {

stm32_gpio_t *const GPIOA = &gpio[0];
stm32_gpio_t *const GPIOB = &gpio[1];
stm32_gpio_t *const GPIOC = &gpio[2];
stm32_gpio_t *const GPIOD = &gpio[3];
stm32_gpio_t *const GPIOE = &gpio[4];

EXTDriver EXTD1;
SerialDriver SD1;
SerialDriver SD2;
I2CDriver I2CD1;
ADCDriver ADCD1;
SPIDriver SPID2;

// The board's clock tree: nothing to set up on the host.
void stm32_clock_init(void) {}

void halInit(void) {
  const stm32_gpio_setup_t *setup[5] = {&pal_default_config.PAData, &pal_default_config.PBData,
                                        &pal_default_config.PCData, &pal_default_config.PDData,
                                        &pal_default_config.PEData};
  for (int p = 0; p < 5; ++p) {
    gpio[p].odr = setup[p]->odr;
    gpio[p].crh = setup[p]->crh;
    gpio[p].crl = setup[p]->crl;
    ++input_gen;  // inputs may have become outputs
    for (int pin = 0; pin < 16; ++pin)
      if (is_output(gpio[p], pin)) hd::board().pin_output(p, pin, (gpio[p].odr >> pin) & 1);
  }
  SD1.state = SD_STOP;
  SD2.state = SD_STOP;
  I2CD1.state = I2C_STOP;
  ADCD1.state = ADC_STOP;
  SPID2.state = SPI_STOP;
  boardInit();
}

ioportmask_t palReadPort(ioportid_t port) {
  flush_reads();
  hd::charge(hostport::kPinReadCost);
  ioportmask_t m = 0;
  for (int pin = 0; pin < 16; ++pin)
    if (level_of(*port, pin)) m |= 1u << pin;
  return m;
}

tavrel_steady_run tavrel_pad_run;

uint8_t tavrel_pal_read_pad(ioportid_t port, iopadid_t pad) {
  flush_reads();
  hd::charge(hostport::kPinReadCost);
  const Time now = hostport::now();
  const bool level = level_of(*port, static_cast<int>(pad));
  // A level the device promised to hold: the reads up to its end are a run.
  const SteadyInput &c = steady[static_cast<std::size_t>(port->index)][pad & 15];
  if (batching && c.gen == input_gen && now < c.until) {
    // Read k from here falls at now + k * cost: those before `until` see this level.
    const Time reads = (c.until - now - 1) / hostport::kPinReadCost;
    const auto n = static_cast<std::uint32_t>(std::min<Time>(reads, UINT32_MAX));
    run = tavrel_steady_run{port, pad, n, n, static_cast<std::uint8_t>(level ? PAL_HIGH : PAL_LOW)};
  }
  return level ? PAL_HIGH : PAL_LOW;
}

void palSetPad(ioportid_t port, iopadid_t pad) { write_latch(port, static_cast<int>(pad), true); }
void palClearPad(ioportid_t port, iopadid_t pad) { write_latch(port, static_cast<int>(pad), false); }
void palWritePad(ioportid_t port, iopadid_t pad, uint8_t bit) { write_latch(port, static_cast<int>(pad), bit & 1); }

void extStart(EXTDriver *extp, const EXTConfig *config) {
  extp->config = config;
  extp->enabled = 0;
  for (int l = 0; l < EXT_MAX_CHANNELS; ++l)
    if (config->channels[l].mode & EXT_CH_MODE_AUTOSTART) extp->enabled |= 1u << l;
  ext_pending = 0;
  ext_started = true;
}

void extStop(EXTDriver *extp) {
  extp->enabled = 0;
  ext_started = false;
}
void extChannelEnable(EXTDriver *extp, expchannel_t channel) { extp->enabled |= 1u << channel; }
void extChannelDisable(EXTDriver *extp, expchannel_t channel) { extp->enabled &= ~(1u << channel); }

void sdStart(SerialDriver *sdp, const SerialConfig *config) {
  const hostport::UartFraming framing = decode_framing(config);
  sdp->speed = config ? config->sc_speed : SERIAL_DEFAULT_BITRATE;
  host_of(sdp).char_time = hostport::uart_char_time(framing);
  sdp->state = SD_READY;
  hd::board().uart_framing(sdp->index, framing);
  hd::board().uart_started(sdp->index, sdp->speed);
}

void sdStop(SerialDriver *sdp) { sdp->state = SD_STOP; }

msg_t sdPutTimeout(SerialDriver *sdp, uint8_t b, systime_t time) {
  if (sdp->state != SD_READY) chSysHalt("serial write on a stopped driver");
  while (q_full(sdp->oqueue)) {
    msg_t m = hd::queue_wait(&host_of(sdp).writers, time);
    if (m == RDY_TIMEOUT) return Q_TIMEOUT;
  }
  q_push(sdp->oqueue, b);
  if (!sdp->tx_busy) serial_start_tx(sdp);
  return Q_OK;
}

msg_t sdPut(SerialDriver *sdp, uint8_t b) { return sdPutTimeout(sdp, b, TIME_INFINITE); }

msg_t sdGetTimeout(SerialDriver *sdp, systime_t time) {
  if (sdp->state != SD_READY) chSysHalt("serial read on a stopped driver");
  while (sdp->iqueue.count == 0) {
    msg_t m = hd::queue_wait(&host_of(sdp).readers, time);
    if (m == RDY_TIMEOUT) return Q_TIMEOUT;
  }
  return q_pop(sdp->iqueue);
}

msg_t sdGet(SerialDriver *sdp) { return sdGetTimeout(sdp, TIME_INFINITE); }

void i2cStart(I2CDriver *i2cp, const I2CConfig *config) {
  i2cp->config = config;
  i2cp->state = I2C_READY;
}
void i2cStop(I2CDriver *i2cp) { i2cp->state = I2C_STOP; }
void i2cAcquireBus(I2CDriver *i2cp) { chMtxLock(&i2cp->mutex); }
void i2cReleaseBus(I2CDriver *i2cp) { chMtxUnlock(&i2cp->mutex); }
uint32_t i2cGetErrors(I2CDriver *i2cp) { return i2cp->errors; }

msg_t i2cMasterTransmitTimeout(I2CDriver *i2cp, i2caddr_t addr, const uint8_t *txbuf, size_t txbytes,
                               uint8_t *rxbuf, size_t rxbytes, systime_t timeout) {
  (void)timeout;
  if (i2cp->state != I2C_READY) chSysHalt("I2C transfer on a stopped driver");
  auto a = static_cast<uint8_t>(addr);
  // Lines in another mode: the device never sees the address, or the MCU
  // drives SDA high against its acknowledge. No acknowledge either way.
  const bool scl = routed(kScl), sda = routed(kSda);  // both, so each fault is recorded
  const bool lines = scl && sda;
  bool ack = lines && hd::board().i2c_ack(a);
  // Start, address, data bytes (9 bit times each), stop.
  size_t bytes = ack ? 1 + txbytes + rxbytes : 1;
  uint32_t clock = i2cp->config && i2cp->config->clock_speed ? i2cp->config->clock_speed : 100000;
  Time d = ((bytes * 9 + 2) * kSec) / clock;
  if (ack) {
    std::vector<uint8_t> copy(txbuf, txbuf + txbytes);
    hostport::post(hostport::now() + d, [a, copy = std::move(copy)] { hd::board().i2c_write(a, copy); });
  }
  hd::wait_ns(d);
  for (size_t i = 0; i < rxbytes; ++i) rxbuf[i] = 0xFF;
  if (!ack) {
    i2cp->errors = I2CD_ACK_FAILURE;
    return RDY_RESET;
  }
  i2cp->errors = I2CD_NO_ERROR;
  return RDY_OK;
}

void adcStart(ADCDriver *adcp, const ADCConfig *config) {
  (void)config;
  adcp->state = ADC_READY;
}

void adcStop(ADCDriver *adcp) {
  adcp->state = ADC_STOP;
  ++adcp->gen;
}

void adcStartConversion(ADCDriver *adcp, const ADCConversionGroup *grpp, adcsample_t *samples, size_t depth) {
  if (adcp->state != ADC_READY && adcp->state != ADC_COMPLETE) chSysHalt("ADC conversion while not ready");
  adcp->state = ADC_ACTIVE;
  adcp->grpp = grpp;
  adcp->samples = samples;
  adcp->depth = depth;
  unsigned n = grpp->num_channels;
  std::array<int, 16> chan{};
  for (unsigned i = 0; i < n && i < 16; ++i) {
    uint32_t word = i < 6 ? grpp->sqr3 : (i < 12 ? grpp->sqr2 : grpp->sqr1);
    chan[i] = static_cast<int>((word >> (5 * (i % 6))) & 0x1F);
  }
  // Sample time (cycles x2) per input, plus 12.5 cycles of conversion, at 9 MHz.
  static constexpr unsigned kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};
  Time per_sequence = 0;
  for (unsigned i = 0; i < n && i < 16; ++i) {
    int c = chan[i];
    uint32_t smpr = c < 10 ? grpp->smpr2 : grpp->smpr1;
    unsigned code = (smpr >> (3 * (c % 10))) & 7;
    per_sequence += ((kSampleHalfCycles[code] + 25) * kSec) / (2 * 9'000'000);
  }
  uint32_t gen = ++adcp->gen;
  hostport::post(hostport::now() + per_sequence * depth, [adcp, gen, n, chan] {
    if (adcp->gen != gen || adcp->state != ADC_ACTIVE) return;
    for (size_t d = 0; d < adcp->depth; ++d)
      for (unsigned i = 0; i < n && i < 16; ++i) adcp->samples[d * n + i] = hd::board().adc_sample(chan[i]);
    adcp->state = ADC_READY;
    if (adcp->grpp->end_cb) adcp->grpp->end_cb(adcp, adcp->samples, adcp->depth);
  });
}

void spiStart(SPIDriver *spip, const SPIConfig *config) {
  spip->config = config;
  spip->state = SPI_READY;
  hd::board().spi_clock(spip->index, spi_rate(spip));
  hd::board().spi_mode(spip->index, static_cast<int>(config->cr1 & 3u));  // 2 CPOL + CPHA
}
void spiStop(SPIDriver *spip) { spip->state = SPI_STOP; }
void spiAcquireBus(SPIDriver *spip) { chMtxLock(&spip->mutex); }
void spiReleaseBus(SPIDriver *spip) { chMtxUnlock(&spip->mutex); }
void spiSelect(SPIDriver *spip) { palClearPad(spip->config->ssport, spip->config->sspad); }
void spiUnselect(SPIDriver *spip) { palSetPad(spip->config->ssport, spip->config->sspad); }

void spiExchange(SPIDriver *spip, size_t n, const void *txbuf, void *rxbuf) {
  if (spip->state != SPI_READY) chSysHalt("SPI transfer on a stopped driver");
  auto tx = static_cast<const uint8_t *>(txbuf);
  auto rx = static_cast<uint8_t *>(rxbuf);
  const PinRoute select{"the card's chip select", spip->config->ssport->index, spip->config->sspad, PinUse::Output};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t out = tx ? tx[i] : 0xFF;
    const bool sck = routed(kSck), mosi = routed(kMosi), miso = routed(kMiso);
    routed(select);
    // Without its clock the card hears nothing; without MOSI it hears the
    // pin's level; without MISO the MCU reads its own pin.
    uint8_t in = 0xFF;
    if (sck) in = hd::board().spi_exchange(spip->index, mosi ? out : line_byte(kMosi));
    if (!sck || !miso) in = line_byte(kMiso);
    if (rx) rx[i] = in;
  }
  hd::wait_ns((n * 8 * kSec) / spi_rate(spip));
}

void spiIgnore(SPIDriver *spip, size_t n) { spiExchange(spip, n, nullptr, nullptr); }
void spiSend(SPIDriver *spip, size_t n, const void *txbuf) { spiExchange(spip, n, txbuf, nullptr); }
void spiReceive(SPIDriver *spip, size_t n, void *rxbuf) { spiExchange(spip, n, nullptr, rxbuf); }

}  // extern "C"

namespace hostport {

void uart_rx(int uart, std::uint8_t byte) {
  if (McuSink *m = hd::mcu()) {
    m->uart_rx(uart, byte);
    return;
  }
  SerialDriver *sdp = uart == 1 ? &SD1 : &SD2;
  if (sdp->state == SD_READY && !routed(kUartRx[uart == 1 ? 1 : 2])) return;  // the receiver never sees the line
  if (sdp->state != SD_READY || q_full(sdp->iqueue)) {
    ++sdp->lost;  // as on the board: nobody listening, or no room
    return;
  }
  q_push(sdp->iqueue, byte);
  hd::queue_wake_one(&host_of(sdp).readers, RDY_OK);
}

void pin_inputs_changed() { ++input_gen; }

const std::vector<std::string> &board_faults() { return recorded_faults; }

void set_pin_config(int port, int pin, unsigned cfg) {
  stm32_gpio_t &g = gpio[static_cast<std::size_t>(port)];
  uint32_t &word = pin < 8 ? g.crl : g.crh;
  const unsigned shift = 4u * static_cast<unsigned>(pin % 8);
  word = (word & ~(0xFu << shift)) | ((cfg & 0xFu) << shift);
  ++input_gen;
}

namespace detail {

void hal_reset() {
  recorded_faults.clear();
  for (int p = 0; p < 5; ++p) gpio[p] = stm32_gpio_t{p, 0, 0x44444444, 0x44444444};  // reset: floating inputs
  noise_state = hd::board().floating_pin_seed() ^ 0x6D2B79F5u;
  if (noise_state == 0) noise_state = 1;
  ++input_gen;
  batching = false;
  run = tavrel_steady_run{};
  EXTD1 = EXTDriver{};
  ext_pending = 0;
  ext_started = false;
  ext_entry_posted = false;
  SD1 = SerialDriver{};
  SD2 = SerialDriver{};
  SD1.stream.put = serial_put;
  SD2.stream.put = serial_put;
  SD1.index = 1;
  SD2.index = 2;
  SD1.speed = SD2.speed = SERIAL_DEFAULT_BITRATE;
  serial_host = {};
  I2CD1 = I2CDriver{};
  chMtxInit(&I2CD1.mutex);
  ADCD1 = ADCDriver{};
  SPID2 = SPIDriver{};
  SPID2.index = 2;
  chMtxInit(&SPID2.mutex);
}

void ext_pin_edge(int port, int pin, bool level) {
  if (!ext_started || pin < 0 || pin > 15) return;
  if (ext_port_of_line(pin) != port) return;
  uint32_t mode = EXTD1.config->channels[pin].mode;
  bool hit = level ? (mode & EXT_CH_MODE_RISING_EDGE) : (mode & EXT_CH_MODE_FALLING_EDGE);
  if (!hit || !(EXTD1.enabled & (1u << pin))) return;
  ext_pending |= 1u << pin;
  // The handler is entered after every edge of this instant is latched, so
  // lines that became pending together are served in ascending order.
  if (ext_entry_posted) return;
  ext_entry_posted = true;
  hostport::post(
      hostport::now(),
      [] {
        ext_entry_posted = false;
        ext_serve();
      },
      hostport::IrqLevel::Ext);
}

bool pal_level(int port, int pin) { return level_of(gpio[static_cast<std::size_t>(port)], pin, false); }

}  // namespace detail
}  // namespace hostport
