// Serial drivers SD1 (USART1, debug console) and SD2 (USART2, radio):
// interrupt-driven, 16-byte input and output queues.
#include "cm3.h"
#include "hal.h"
#include "kernel_port.h"
#include "serial_queue.h"

namespace {

// Threads blocked in sdGetTimeout and sdPutTimeout. serve wakes one per byte moved, sdStop wakes
// them all.
struct SerialPort {
  ThreadsQueue readers;
  ThreadsQueue writers;
};
SerialPort ports[2];
bool clock_notice_said;

const SerialConfig default_config = {SERIAL_DEFAULT_BITRATE, 0, 0x4000, 0};

stm32_usart_t *usart_of(const SerialDriver *sdp) { return sdp->index == 1 ? USART1 : USART2; }
uint8_t irq_of(const SerialDriver *sdp) { return sdp->index == 1 ? IRQ_USART1 : IRQ_USART2; }
// Indexes 1 and 2 map to ports[0] and ports[1], so serial_objects_init must have set the index
// first.
SerialPort &port_of(const SerialDriver *sdp) { return ports[sdp->index - 1]; }

void put_text(SerialDriver *sdp, const char *s) {
  while (*s) sdPut(sdp, static_cast<uint8_t>(*s++));
}

// The cast holds only while `stream` sits at the very start of SerialDriver.
msg_t serial_put(BaseSequentialStream *ip, uint8_t b) { return sdPut(reinterpret_cast<SerialDriver *>(ip), b); }

void serve(SerialDriver *sdp) {
  stm32_usart_t *u = usart_of(sdp);
  chSysLockFromIsr();
  uint32_t sr = u->SR;
  if (sr & (USART_SR_RXNE | USART_SR_ORE | USART_SR_FE | USART_SR_NE)) {
    uint8_t b = static_cast<uint8_t>(u->DR);  // SR then DR clears the flags
    // On an overrun DR still holds the earlier byte; the one lost came after it. So the loss is
    // counted and the byte is queued as well.
    if (sr & USART_SR_ORE) ++sdp->lost;
    if (sr & USART_SR_RXNE) {
      // A full queue drops the new byte and keeps the older ones.
      if (q_full(sdp->iqueue)) {
        ++sdp->lost;
      } else {
        q_push(sdp->iqueue, b);
        port_wake_one_i(&port_of(sdp).readers, RDY_OK);
      }
    }
  }
  // Status bits clear on a written 0 and ignore a 1, so only LBD is touched.
  if (sr & USART_SR_LBD) u->SR = ~USART_SR_LBD;
  // TXE is also set while the transmitter idles, so it counts only when sdPutTimeout has asked for
  // output.
  if (u->CR1 & USART_CR1_TXEIE) {
    while (u->SR & USART_SR_TXE) {
      if (sdp->oqueue.count == 0) {
        // With nothing to send, TXE would raise this interrupt without end; the next sdPutTimeout
        // turns it on again.
        u->CR1 = u->CR1 & ~USART_CR1_TXEIE;
        break;
      }
      u->DR = q_pop(sdp->oqueue);
      port_wake_one_i(&port_of(sdp).writers, RDY_OK);
    }
  }
  chSysUnlockFromIsr();
}

}  // namespace

void serial_objects_init() {
  SerialDriver *sd[2] = {&SD1, &SD2};
  for (int i = 0; i < 2; ++i) {
    *sd[i] = SerialDriver{};
    sd[i]->stream.put = serial_put;
    sd[i]->state = SD_STOP;
    sd[i]->index = static_cast<uint8_t>(i + 1);
    sd[i]->speed = SERIAL_DEFAULT_BITRATE;
    ports[i] = SerialPort{};
  }
  clock_notice_said = false;
}

extern "C" {

SerialDriver SD1;
SerialDriver SD2;

void irq_usart1(void) { serve(&SD1); }
void irq_usart2(void) { serve(&SD2); }

void sdStart(SerialDriver *sdp, const SerialConfig *config) {
  if (!config) config = &default_config;
  stm32_usart_t *u = usart_of(sdp);
  uint32_t clock;
  if (sdp->index == 1) {
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_USART1EN;
    clock = stm32_pclk2_hz();
  } else {
    RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_USART2EN;
    clock = stm32_pclk1_hz();
  }
  // A running driver keeps its queues, and its last byte leaves whole.
  bool running = sdp->state == SD_READY;
  // Up to 50 one-tick sleeps let the output queue drain, so a restart has to come from a thread.
  for (int t = 0; running && t < 50 && sdp->oqueue.count > 0; ++t) chThdSleep(1);
  for (uint32_t n = 0; running && n < 100000 && !(u->SR & USART_SR_TC); ++n) {
  }
  chSysLock();
  sdp->speed = config->sc_speed;
  if (!running) {
    sdp->iqueue = SerialQueue{};
    sdp->oqueue = SerialQueue{};
  }
  u->CR1 = 0;
  // Rounded to the nearest divisor: 36 MHz at 115200 gives 36057600 / 115200 = 313. The speed must
  // not be 0.
  u->BRR = (clock + config->sc_speed / 2) / config->sc_speed;
  u->CR2 = config->sc_cr2;
  u->CR3 = config->sc_cr3;
  uint32_t stale = u->SR;  // SR then DR: no flag left from before
  stale = u->DR;
  (void)stale;
  // Bytes that outlasted the drain above are still queued, so their interrupt is switched back on.
  u->CR1 = config->sc_cr1 | USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | USART_CR1_RXNEIE |
           (sdp->oqueue.count ? USART_CR1_TXEIE : 0u);
  sdp->state = SD_READY;
  chSysUnlock();
  nvic_enable(irq_of(sdp), sdp->index == 1 ? PRIO_USART1 : PRIO_USART2);
  if (sdp->oqueue.count) nvic_pend(irq_of(sdp));
  // The console's first lines: why the handset started, and a clock
  // that fell back to the internal oscillator.
  if (sdp->index == 1 && !clock_notice_said) {
    // The notice is longer than the 16-byte queue, so put_text blocks until serve drains it; this
    // must follow nvic_enable.
    clock_notice_said = true;
    put_text(sdp, "reset cause: ");
    put_text(sdp, port_reset_cause() ? port_reset_cause() : "unknown");  // before chSysInit
    put_text(sdp, "\r\n");
    if (stm32_clock_fell_back()) put_text(sdp, "clock: no crystal, running on the internal 8 MHz oscillator\r\n");
  }
}

// Unsent output is abandoned: the next sdStart finds the driver stopped and empties both queues.
void sdStop(SerialDriver *sdp) {
  nvic_disable(irq_of(sdp));
  chSysLock();
  usart_of(sdp)->CR1 = 0;
  sdp->state = SD_STOP;
  // Each blocked caller returns Q_RESET instead of waiting on a dead port.
  while (port_wake_one_i(&port_of(sdp).readers, Q_RESET)) {
  }
  while (port_wake_one_i(&port_of(sdp).writers, Q_RESET)) {
  }
  chSysUnlock();
}

// The time-out applies to each wait, not to the whole call. TIME_IMMEDIATE on a full queue returns
// RDY_TIMEOUT without blocking.
msg_t sdPutTimeout(SerialDriver *sdp, uint8_t b, systime_t time) {
  stm32_usart_t *u = usart_of(sdp);
  chSysLock();
  if (sdp->state != SD_READY) chSysHalt("serial write on a stopped driver");
  // Checked again after a wake-up, as another writer may have taken the freed place first.
  while (q_full(sdp->oqueue)) {
    msg_t m = port_wait_s(&port_of(sdp).writers, time);
    if (m != RDY_OK) {
      chSysUnlock();
      return m;
    }
  }
  q_push(sdp->oqueue, b);
  // If the interrupt is already on, serve will reach this byte by itself.
  if (!(u->CR1 & USART_CR1_TXEIE)) {
    u->CR1 = u->CR1 | USART_CR1_TXEIE;
    nvic_pend(irq_of(sdp));  // starts the transmitter without waiting for the flag's request
  }
  chSysUnlock();
  return Q_OK;
}

msg_t sdPut(SerialDriver *sdp, uint8_t b) { return sdPutTimeout(sdp, b, TIME_INFINITE); }

// Returns either the byte or the message that ended the wait.
msg_t sdGetTimeout(SerialDriver *sdp, systime_t time) {
  chSysLock();
  if (sdp->state != SD_READY) chSysHalt("serial read on a stopped driver");
  // Another reader may have emptied the queue between the wake-up and this thread running.
  while (sdp->iqueue.count == 0) {
    msg_t m = port_wait_s(&port_of(sdp).readers, time);
    if (m != RDY_OK) {
      chSysUnlock();
      return m;
    }
  }
  msg_t b = q_pop(sdp->iqueue);
  chSysUnlock();
  return b;
}

msg_t sdGet(SerialDriver *sdp) { return sdGetTimeout(sdp, TIME_INFINITE); }

}  // extern "C"
