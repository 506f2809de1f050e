#include "periph_spi.h"

namespace sim::image {

namespace {
constexpr std::uint32_t CR1_CPHA = bit(0), CR1_CPOL = bit(1), CR1_MSTR = bit(2), CR1_SPE = bit(6), CR1_SSI = bit(8), CR1_SSM = bit(9),
                        CR1_DFF = bit(11), CR1_BR = 7u << 3;
constexpr std::uint32_t CR2_SSOE = bit(2), CR2_ERRIE = bit(5), CR2_RXNEIE = bit(6), CR2_TXEIE = bit(7);
constexpr std::uint32_t RXNE = bit(0), TXE = bit(1), MODF = bit(5), OVR = bit(6), BSY = bit(7);
constexpr PinRoute kSck{"SPI2 SCK", 1, 13, PinUse::AltPushPull}, kMiso{"SPI2 MISO", 1, 14, PinUse::Input},
    kMosi{"SPI2 MOSI", 1, 15, PinUse::AltPushPull};
}  // namespace

Spi::Spi(Machine &m, const Rcc &rcc, hostport::Board &board, int n, PinMux *pins)
    : m_(m), rcc_(rcc), board_(board), gate_(m, rcc, BusEnable::Apb1, 14, "SPI" + std::to_string(n)), n_(n),
      pins_(pins) {}

void Spi::reset() {
  cr1_ = cr2_ = rx_ = 0;
  sr_ = TXE;
  crcpr_ = 7;
  tx_.reset();
  busy_ = modf_seen_ = false;
  ++gen_;
  update_irq();
}

std::uint32_t Spi::bit_rate() const { return rcc_.pclk1_hz() / (2u << ((cr1_ & CR1_BR) >> 3)); }

void Spi::update_irq() {
  const bool want = gate_.clocked() && (((cr2_ & CR2_TXEIE) && (sr_ & TXE)) || ((cr2_ & CR2_RXNEIE) && (sr_ & RXNE)) ||
                                        ((cr2_ & CR2_ERRIE) && (sr_ & (MODF | OVR))));
  if (want == irq_held_) return;
  irq_held_ = want;
  m_.set_irq_level(irq::kSpi2, want);
}

// A master whose NSS input reads low thinks another master took the bus: it
// turns itself off and back into a slave.
void Spi::check_mode_fault() {
  if (!(cr1_ & CR1_MSTR)) return;
  const bool nss = (cr1_ & CR1_SSM) ? (cr1_ & CR1_SSI) != 0 : ((cr2_ & CR2_SSOE) ? true : nss_pin());
  if (nss) return;
  sr_ |= MODF;
  cr1_ &= ~(CR1_SPE | CR1_MSTR);
  tx_.reset();
  busy_ = false;
  ++gen_;
  m_.record_fault("SPI" + std::to_string(n_) + ": mode fault, NSS low in master mode (SPI turned off)");
  update_irq();
}

void Spi::start_byte() {
  shift_ = *tx_;
  tx_.reset();
  sr_ |= TXE;
  busy_ = true;
  const std::uint64_t gen = gen_;
  const std::uint32_t rate = bit_rate();
  m_.post(m_.now() + (8 * hostport::kSec + rate / 2) / rate, [this, gen] { byte_done(gen); });
}

// Eight samples of a line whose signal is not the SPI's: what its pin's own
// mode gives (a latch, or noise on a floating input).
std::uint8_t Spi::line_byte(const PinRoute &r) {
  std::uint8_t v = 0;
  for (int i = 0; i < 8; ++i) v = static_cast<std::uint8_t>((v << 1) | (pins_->level(r) ? 1u : 0u));
  return v;
}

void Spi::byte_done(std::uint64_t gen) {
  if (gen != gen_) return;
  std::uint8_t in = 0xFF;
  if (!pins_) {
    in = board_.spi_exchange(n_, shift_);
  } else {
    const bool sck = pins_->routed(kSck), mosi = pins_->routed(kMosi), miso = pins_->routed(kMiso);
    if (select_) pins_->routed(*select_);
    // Without its clock the device hears nothing; without MOSI it hears the
    // pin's level; without MISO the master reads its own pin.
    if (sck) in = board_.spi_exchange(n_, mosi ? shift_ : line_byte(kMosi));
    if (!sck || !miso) in = line_byte(kMiso);
  }
  if (sr_ & RXNE) {
    sr_ |= OVR;  // the last byte was never read: this one is lost
  } else {
    rx_ = in;
    sr_ |= RXNE;
  }
  busy_ = false;
  if (tx_) start_byte();
  update_irq();
}

std::uint32_t Spi::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  switch (off) {
    case 0x00: return cr1_;
    case 0x04: return cr2_;
    case 0x08: {
      if (sr_ & MODF) modf_seen_ = true;
      const std::uint32_t v = sr_ | (busy_ ? BSY : 0u);
      if (ovr_dr_read_) sr_ &= ~OVR;  // DR then SR read clears the overrun
      ovr_dr_read_ = false;
      update_irq();
      return v;
    }
    case 0x0C:
      sr_ &= ~RXNE;
      ovr_dr_read_ = sr_ & OVR;
      update_irq();
      return rx_;
    case 0x10: return crcpr_;
    default: return 0;
  }
}

void Spi::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  switch (off) {
    case 0x00: {
      if (sr_ & MODF) {
        if (modf_seen_) {
          sr_ &= ~MODF;  // SR access, then a CR1 write
          modf_seen_ = false;
        } else {
          v &= ~(CR1_SPE | CR1_MSTR);  // not while the fault stands
        }
      }
      if ((cr1_ & CR1_SPE) && (v & CR1_SPE) && ((cr1_ ^ v) & CR1_BR))
        m_.record_fault("SPI" + std::to_string(n_) + ": baud rate changed while enabled");
      if (v & CR1_DFF) m_.record_fault("SPI" + std::to_string(n_) + ": 16-bit frames are not modelled");
      const bool enabling = !(cr1_ & CR1_SPE) && (v & CR1_SPE) && (v & CR1_MSTR);
      cr1_ = v & 0xFFFFu;
      // The bus's clock, as the devices on it see it (the card checks its
      // identification clock; a trace draws it).
      if (enabling) {
        board_.spi_clock(n_, bit_rate());
        board_.spi_mode(n_, ((cr1_ & CR1_CPOL) ? 2 : 0) | ((cr1_ & CR1_CPHA) ? 1 : 0));
      }
      if (!(cr1_ & CR1_SPE)) {
        tx_.reset();
        busy_ = false;
        ++gen_;
      }
      check_mode_fault();
      update_irq();
      return;
    }
    case 0x04: cr2_ = v & 0xE7u; check_mode_fault(); update_irq(); return;
    case 0x08:
      if (sr_ & MODF) modf_seen_ = true;
      return;
    case 0x0C:
      if (!(cr1_ & CR1_SPE) || !(cr1_ & CR1_MSTR)) return;  // nothing shifts
      tx_ = static_cast<std::uint8_t>(v);
      sr_ &= ~TXE;
      if (!busy_) start_byte();
      update_irq();
      return;
    case 0x10: crcpr_ = v & 0xFFFFu; return;
    default: return;
  }
}

}  // namespace sim::image
