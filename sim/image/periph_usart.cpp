#include "periph_usart.h"

#include <cmath>
#include <cstdio>

namespace sim::image {

namespace {

constexpr std::uint32_t PE = bit(0), FE = bit(1), NE = bit(2), ORE = bit(3), IDLE = bit(4), RXNE = bit(5),
                        TC = bit(6), TXE = bit(7), LBD = bit(8), CTS = bit(9);
constexpr std::uint32_t CR1_RE = bit(2), CR1_TE = bit(3), CR1_IDLEIE = bit(4), CR1_RXNEIE = bit(5),
                        CR1_TCIE = bit(6), CR1_TXEIE = bit(7), CR1_PEIE = bit(8), CR1_PS = bit(9),
                        CR1_PCE = bit(10), CR1_M = bit(12), CR1_UE = bit(13);
constexpr std::uint32_t CR2_LBDIE = bit(6);
constexpr std::uint32_t CR3_EIE = bit(0), CR3_DMAR = bit(6), CR3_RTSE = bit(8), CR3_CTSE = bit(9);

constexpr std::uint32_t kStandardRates[] = {1200,  2400,  4800,   9600,   14400,  19200,  38400,
                                            57600, 76800, 115200, 230400, 460800, 921600};

}  // namespace

Usart::Usart(Machine &m, const Rcc &rcc, hostport::Board &board, int n, PinMux *pins)
    : m_(m), rcc_(rcc), board_(board),
      gate_(m, rcc, n == 1 ? BusEnable::Apb2 : BusEnable::Apb1, n == 1 ? 14u : 17u, "USART" + std::to_string(n)),
      n_(n), irq_(n == 1 ? irq::kUsart1 : irq::kUsart2), pins_(pins),
      tx_pin_(n == 1 ? PinRoute{"USART1 TX", 0, 9, PinUse::AltPushPull} : PinRoute{"USART2 TX", 0, 2, PinUse::AltPushPull}),
      rx_pin_(n == 1 ? PinRoute{"USART1 RX", 0, 10, PinUse::Input} : PinRoute{"USART2 RX", 0, 3, PinUse::Input}) {}

void Usart::reset() {
  sr_ = 0xC0;
  rdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_.reset();
  shift_.reset();
  ++gen_;
  seen_flags_ = 0;
  sr_read_for_tc_ = false;
  update_irq();
}

std::uint32_t Usart::baud() const {
  if (brr_ == 0) return 0;
  const std::uint32_t clock = n_ == 1 ? rcc_.pclk2_hz() : rcc_.pclk1_hz();
  return (clock + brr_ / 2) / brr_;  // USARTDIV = BRR / 16, baud = clock / (16 USARTDIV)
}

std::uint32_t Usart::heard_baud() const {
  const std::uint32_t b = baud();
  for (std::uint32_t r : kStandardRates)
    if (std::fabs(static_cast<double>(b) - r) <= 0.02 * r) return r;
  return b;
}

hostport::UartFraming Usart::framing() const {
  hostport::UartFraming f;
  f.baud = heard_baud();
  const bool parity = cr1_ & CR1_PCE;
  f.data_bits = ((cr1_ & CR1_M) ? 9 : 8) - (parity ? 1 : 0);
  f.parity = !parity ? 'N' : (cr1_ & CR1_PS) ? 'O' : 'E';
  static constexpr int kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  f.stop_half_bits = kStopHalfBits[(cr2_ >> 12) & 3u];
  f.flow_control = cr3_ & (CR3_RTSE | CR3_CTSE);
  return f;
}

bool Usart::enabled() const { return (cr1_ & CR1_UE) && gate_.clocked(); }

// The world hears the line's settings as a driver would announce them: once
// at each change, before the first byte at the new settings.
void Usart::tell_line() {
  const hostport::UartFraming f = framing();
  if (told_ && *told_ == f) return;
  told_ = f;
  board_.uart_framing(n_, f);
  board_.uart_started(n_, f.baud);
}

void Usart::update_irq() {
  bool want = false;
  if (enabled()) {
    want = ((cr1_ & CR1_TXEIE) && (sr_ & TXE)) || ((cr1_ & CR1_TCIE) && (sr_ & TC)) ||
           ((cr1_ & CR1_RXNEIE) && (sr_ & (RXNE | ORE))) || ((cr1_ & CR1_IDLEIE) && (sr_ & IDLE)) ||
           ((cr1_ & CR1_PEIE) && (sr_ & PE)) || ((cr2_ & CR2_LBDIE) && (sr_ & LBD)) ||
           ((cr3_ & CR3_EIE) && (cr3_ & CR3_DMAR) && (sr_ & (FE | NE | ORE)));  // EIE: with DMA reception only
  }
  if (want == irq_held_) return;
  irq_held_ = want;
  m_.set_irq_level(irq_, want);
}

// The data register's byte moves to the shift register and leaves one
// character time later.
void Usart::start_shift() {
  if (shift_ || !tdr_ || !enabled() || !(cr1_ & CR1_TE)) return;
  const std::uint32_t rate = baud();
  if (rate == 0) {
    m_.record_fault("USART" + std::to_string(n_) + ": transmit with BRR 0");
    return;
  }
  tell_line();
  shift_ = tdr_;
  tdr_.reset();
  sr_ |= TXE;
  sr_ &= ~TC;
  hostport::UartFraming f = framing();
  f.baud = rate;  // the time on the line is the true rate's
  const std::uint64_t gen = gen_;
  m_.post(m_.now() + hostport::uart_char_time(f), [this, gen] { shifted(gen); });
  update_irq();
}

void Usart::shifted(std::uint64_t gen) {
  if (gen != gen_ || !shift_) return;
  const std::uint8_t b = *shift_;
  shift_.reset();
  // Through a pin in another mode the line keeps what that mode gives.
  if (!pins_ || pins_->routed(tx_pin_)) board_.uart_tx(n_, b);
  if (tdr_)
    start_shift();
  else
    sr_ |= TC;
  update_irq();
}

void Usart::receive(std::uint8_t byte) {
  if (!enabled() || !(cr1_ & CR1_RE)) return;
  if (pins_ && !pins_->routed(rx_pin_)) return;  // the receiver never sees the line
  if (sr_ & RXNE) {
    sr_ |= ORE;  // the byte in the data register stays, this one is lost
  } else {
    rdr_ = byte;
    sr_ |= RXNE;
  }
  update_irq();
}

std::uint32_t Usart::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  switch (off) {
    case 0x00:
      seen_flags_ = sr_ & (PE | FE | NE | ORE | IDLE);
      sr_read_for_tc_ = sr_ & TC;
      return sr_;
    case 0x04: {
      // SR then DR: the error flags the SR read showed are cleared.
      sr_ &= ~(seen_flags_ | RXNE);
      seen_flags_ = 0;
      update_irq();
      return rdr_;
    }
    case 0x08: return brr_;
    case 0x0C: return cr1_;
    case 0x10: return cr2_;
    case 0x14: return cr3_;
    case 0x18: return gtpr_;
    default: return 0;
  }
}

void Usart::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  switch (off) {
    case 0x00:
      // RXNE, TC, LBD and CTS clear by writing 0; the rest is read-only.
      sr_ &= v | ~(RXNE | TC | LBD | CTS);
      update_irq();
      return;
    case 0x04:
      if (sr_read_for_tc_) sr_ &= ~TC;  // SR then DR write clears TC
      sr_read_for_tc_ = false;
      tdr_ = static_cast<std::uint8_t>(v);
      sr_ &= ~TXE;
      start_shift();
      update_irq();
      return;
    case 0x08: brr_ = v & 0xFFFFu; return;
    case 0x0C: {
      const bool was_on = cr1_ & CR1_UE;
      cr1_ = v & 0x3FFFu;
      if (!(cr1_ & CR1_UE) && was_on) {
        // Disabled: the byte on the line is cut and the flags go to reset.
        tdr_.reset();
        shift_.reset();
        ++gen_;
        sr_ = (sr_ & ~(RXNE | ORE | FE | NE | PE | IDLE)) | TXE | TC;
      }
      if ((cr1_ & CR1_UE) && brr_) tell_line();
      start_shift();
      update_irq();
      return;
    }
    case 0x10: cr2_ = v & 0x7F7Fu; update_irq(); return;
    case 0x14: cr3_ = v & 0x7FFu; update_irq(); return;
    case 0x18: gtpr_ = v & 0xFFFFu; return;
    default: return;
  }
}

}  // namespace sim::image
