#include "periph_gpio.h"

#include <algorithm>

namespace sim::image {

namespace {
constexpr unsigned kIopEnBit = 2;  // IOPAEN; B..E follow
}

Gpio::Gpio(Machine &m, const Rcc &rcc, hostport::Board &board, int port)
    : m_(m), board_(board), gate_(m, rcc, BusEnable::Apb2, kIopEnBit + static_cast<unsigned>(port),
                                  std::string("GPIO") + static_cast<char>('A' + port)),
      port_(port) {
  noise_ = board.floating_pin_seed() ^ 0x6D2B79F5u ^ (static_cast<std::uint32_t>(port) * 0x9E3779B9u);
  if (noise_ == 0) noise_ = 1;
}

void Gpio::reset() {
  crl_ = crh_ = 0x44444444;
  odr_ = lckr_ = 0;
  steady_ = {};
  idr_until_ = 0;
}

// An input nobody drives and no resistor holds picks up noise: a seeded
// pseudo-random level at every read.
bool Gpio::noise() {
  std::uint32_t x = noise_;  // xorshift32
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  noise_ = x;
  return x >> 31;
}

bool Gpio::input_level(int pin) { return level_at(pin, m_.now()); }

// Pins whose level is drawn anew at every read: floating inputs nobody drives.
std::uint32_t Gpio::noise_pins() const {
  std::uint32_t m = 0;
  for (int pin = 0; pin < 16; ++pin) {
    const unsigned c = cfg(pin);
    if (!(c & 3u) && (c >> 2) != 0 && (c >> 2) != 2 && !steady_[static_cast<unsigned>(pin)].driven) m |= bit(pin);
  }
  return m;
}

bool Gpio::level_at(int pin, Time now) {
  const unsigned c = cfg(pin);
  const unsigned cnf = c >> 2;
  const bool released = (c & 3u) && (cnf & 1u) && output_level(pin);  // open drain at 1
  if ((c & 3u) && !released) return output_level(pin);
  if (cnf == 0) return false;  // analogue: the Schmitt trigger is off
  Steady &st = steady_[static_cast<unsigned>(pin)];
  if (now >= st.until) {
    const std::optional<bool> ext = board_.pin_input(port_, pin);
    st.until = board_.pin_input_steady_until(port_, pin);
    st.driven = ext.has_value();
    st.level = ext.value_or(false);
  }
  if (st.driven) return st.level;
  if (released) return true;               // the line's pull-up
  if (cnf == 2) return output_level(pin);  // pull-up (ODR 1) or pull-down (ODR 0)
  return noise();                          // floating (or the reserved setting)
}

void Gpio::set_odr(std::uint32_t v) {
  const std::uint32_t changed = (odr_ ^ v) & 0xFFFFu;
  odr_ = v & 0xFFFFu;
  if (!changed) return;
  for (int pin = 0; pin < 16; ++pin) {
    if (!((changed >> pin) & 1u) || !is_output(pin) || (cfg(pin) & 8u)) continue;  // not a GP output
    board_.pin_output(port_, pin, output_level(pin));
    if (on_output) on_output(pin, output_level(pin));
  }
}

void Gpio::set_cr(std::uint32_t &cr, int first_pin, std::uint32_t v) {
  const std::uint32_t before = cr;
  cr = v;
  // A pin that becomes a general-purpose output drives its latch at once.
  for (int i = 0; i < 8; ++i) {
    const int pin = first_pin + i;
    const bool was = ((before >> (4 * i)) & 3u) && !((before >> (4 * i)) & 8u);
    if (!was && is_output(pin) && !(cfg(pin) & 8u)) {
      board_.pin_output(port_, pin, output_level(pin));
      if (on_output) on_output(pin, output_level(pin));
    }
  }
}

std::uint32_t Gpio::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  switch (off) {
    case 0x00: return crl_;
    case 0x04: return crh_;
    case 0x08: {
      const Time now = m_.now();
      if (now < idr_until_) {
        // The word holds but for its noisy pins, drawn in pin order as below.
        std::uint32_t v = idr_;
        for (int pin = 0; pin < 16; ++pin)
          if (((noise_mask_ >> pin) & 1u) && noise()) v |= bit(static_cast<unsigned>(pin));
        return v;
      }
      std::uint32_t v = 0;
      for (int pin = 0; pin < 16; ++pin) v |= static_cast<std::uint32_t>(level_at(pin, now)) << pin;
      // The whole word holds while every pin's does.
      Time until = ~Time{0};
      for (int pin = 0; pin < 16 && until > now; ++pin) {
        const unsigned c = cfg(pin);
        const bool line = (c & 3u) ? ((c & 4u) && output_level(pin)) : (c >> 2) != 0;  // read from outside
        if (line) until = std::min(until, steady_[static_cast<unsigned>(pin)].until);
      }
      noise_mask_ = noise_pins();
      idr_ = v & ~noise_mask_;
      idr_until_ = until;
      return v;
    }
    case 0x0C: return odr_;
    case 0x18: return lckr_;
    default: return 0;  // BSRR and BRR are write-only
  }
}

void Gpio::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  idr_until_ = 0;
  switch (off) {
    case 0x00: set_cr(crl_, 0, v); return;
    case 0x04: set_cr(crh_, 8, v); return;
    case 0x0C: set_odr(v); return;
    case 0x10: set_odr((odr_ & ~(v >> 16)) | (v & 0xFFFFu)); return;  // set wins over reset
    case 0x14: set_odr(odr_ & ~(v & 0xFFFFu)); return;
    case 0x18:
      lckr_ = v & 0x1FFFFu;
      m_.record_fault(std::string("GPIO") + static_cast<char>('A' + port_) + ": LCKR lock sequence not modelled");
      return;
    default: return;
  }
}

// ---- Pin modes as the peripherals need them --------------------------------------

std::string pin_name(int port, int pin) { return std::string("P") + static_cast<char>('A' + port) + std::to_string(pin); }

std::string pin_mode_name(unsigned cfg) { return hostport::pin_cfg_name(cfg); }

bool PinMux::in_mode(const PinRoute &r) const {
  const Gpio *g = ports_[static_cast<unsigned>(r.port)];
  return !g || hostport::pin_fits(g->cfg(r.pin), r.use);
}

bool PinMux::routed(const PinRoute &r) {
  if (in_mode(r)) return true;
  m_.record_fault(std::string(r.signal) + " on " + pin_name(r.port, r.pin) + ": the pin is " +
                  pin_mode_name(ports_[static_cast<unsigned>(r.port)]->cfg(r.pin)) + ", not " + hostport::pin_use_name(r.use));
  return false;
}

bool PinMux::level(const PinRoute &r) {
  Gpio *g = ports_[static_cast<unsigned>(r.port)];
  return g ? g->input_level(r.pin) : true;
}

// ---- AFIO -------------------------------------------------------------------------

Afio::Afio(Machine &m, const Rcc &rcc) : m_(m), gate_(m, rcc, BusEnable::Apb2, 0, "AFIO") {}

std::uint32_t Afio::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  if (off == 0x1C) return mapr2_;
  return off / 4 < 6 ? regs_[off / 4] : 0;
}

void Afio::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  if (off == 0x1C) {
    mapr2_ = v;
  } else if (off == 0x00) {
    regs_[0] = v & 0xFFu;
  } else if (off == 0x04) {
    regs_[1] = v & 0x001FFFFFu;  // SWJ_CFG bits read as 0
    // The peripherals' pins are checked at their default places.
    if (v & 0x0Eu) m_.record_fault("AFIO: remapping of I2C1, USART1 or USART2 is not modelled");
  } else if (off / 4 < 6) {
    regs_[off / 4] = v & 0xFFFFu;
  }
}

}  // namespace sim::image
