/*
 * Moves one item to memory for each request a peripheral makes, inside the call and without
 * virtual time passing. Software sets count and addresses while a channel is off, then sets EN,
 * which latches the count for half-transfer and circular use. Progress and errors become flags in
 * isr_, and update_irqs turns flags and enable bits into held interrupt lines.
 */
#include "periph_dma.h"

#include <cstdio>

namespace sim::image {

namespace {
constexpr std::uint32_t EN = bit(0), TCIE = bit(1), HTIE = bit(2), TEIE = bit(3), CIRC = bit(5), PINC = bit(6),
                        MINC = bit(7), MEM2MEM = bit(14);
constexpr std::uint32_t GIF = 1, TCIF = 2, HTIF = 4, TEIF = 8;
constexpr int kIrq[7] = {11, 12, 13, 14, 15, 16, 17};  // DMA1 channels 1..7
}  // namespace

Dma::Dma(Machine &m, const Rcc &rcc) : m_(m), gate_(m, rcc, BusEnable::Ahb, 0, "DMA1") {}

// held_ is not cleared here: update_irqs needs it to find the lines still high and lower them.
void Dma::reset() {
  ch_ = {};
  isr_ = 0;
  update_irqs();
}

// Each channel has four flag bits, so channel 3 (c = 2) uses bits 8..11. The machine is told only
// of changes.
void Dma::update_irqs() {
  for (unsigned c = 0; c < 7; ++c) {
    const std::uint32_t f = (isr_ >> (4 * c)) & 0xFu;
    const std::uint32_t ccr = ch_[c].ccr;
    const bool want = ((ccr & TCIE) && (f & TCIF)) || ((ccr & HTIE) && (f & HTIF)) || ((ccr & TEIE) && (f & TEIF));
    if (want == static_cast<bool>((held_ >> c) & 1u)) continue;
    held_ ^= bit(c);
    m_.set_irq_level(kIrq[c], want);
  }
}

bool Dma::request(int n, std::uint32_t periph_addr, std::uint32_t value) {
  if (n < 1 || n > 7 || !gate_.clocked()) return false;
  Channel &c = ch_[static_cast<unsigned>(n - 1)];
  if (!(c.ccr & EN) || c.cndtr == 0) return false;
  const unsigned shift = 4 * static_cast<unsigned>(n - 1);
  const unsigned psize = 1u << ((c.ccr >> 8) & 3u), msize = 1u << ((c.ccr >> 10) & 3u);
  // The addresses stay as programmed; the count of items done gives the offset from them.
  const std::uint32_t index = c.done;
  const std::uint32_t src = c.cpar + ((c.ccr & PINC) ? index * psize : 0);
  if (src != periph_addr) {
    // The channel reads whatever CPAR points at, not the requesting register.
    std::uint32_t other = 0;
    if (!m_.dma_read(src, &other, psize)) {
      // A failed transfer still returns true, as the channel took the request, but count and index
      // stay where they were.
      isr_ |= (GIF | TEIF) << shift;
      c.ccr &= ~EN;
      update_irqs();
      return true;
    }
    value = other;
  }
  const std::uint32_t dst = c.cmar + ((c.ccr & MINC) ? index * msize : 0);
  if ((c.ccr & bit(4)) || (c.ccr & MEM2MEM)) m_.record_fault("DMA1: memory-to-peripheral transfers are not modelled");
  if (!m_.dma_write(dst, &value, msize)) {
    char b[80];
    std::snprintf(b, sizeof b, "DMA1 channel %d: transfer error writing 0x%08X", n, dst);
    m_.record_fault(b);
    isr_ |= (GIF | TEIF) << shift;
    c.ccr &= ~EN;  // the hardware disables the channel
    update_irqs();
    return true;
  }
  ++c.done;
  --c.cndtr;
  // A reload of 5 flags half at 2 left, after three items; a reload of 1 flags half and complete
  // together.
  if (c.cndtr == c.reload / 2) isr_ |= (GIF | HTIF) << shift;
  if (c.cndtr == 0) {
    isr_ |= (GIF | TCIF) << shift;
    // Without CIRC the count stays 0 and further requests are refused, though EN remains set.
    if (c.ccr & CIRC) {
      c.cndtr = c.reload;
      c.done = 0;
    }
  }
  update_irqs();
  return true;
}

std::uint32_t Dma::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  if (off == 0x00) return isr_;
  if (off == 0x04) return 0;
  // Channels lie 20 bytes apart from 0x08: offset 0x1C is channel 2's CCR. Below 0x08 the
  // subtraction wraps, so the check must come before ch_ is indexed.
  const std::uint32_t c = (off - 0x08) / 20, r = (off - 0x08) % 20;
  if (off < 0x08 || c >= 7) return 0;
  const Channel &ch = ch_[c];
  switch (r) {
    case 0: return ch.ccr;
    case 4: return ch.cndtr;
    case 8: return ch.cpar;
    case 12: return ch.cmar;
    default: return 0;
  }
}

void Dma::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  if (off == 0x04) {
    // A 1 clears the flag; CGIF clears the channel's four.
    for (unsigned c = 0; c < 7; ++c)
      if ((v >> (4 * c)) & GIF) v |= 0xFu << (4 * c);
    // Writing 0x10 has by now become 0xF0, clearing channel 2's four flags.
    isr_ &= ~v;
    update_irqs();
    return;
  }
  const std::uint32_t c = (off - 0x08) / 20, r = (off - 0x08) % 20;
  if (off < 0x08 || c >= 7) return;
  Channel &ch = ch_[c];
  const bool on = ch.ccr & EN;
  switch (r) {
    case 0:
      // Only the off-to-on step restarts the transfer; rewriting CCR with EN already set keeps its
      // progress.
      if ((v & EN) && !on) {
        ch.reload = ch.cndtr;
        ch.done = 0;
      }
      ch.ccr = v & 0x7FFFu;
      update_irqs();
      return;
    // Count and addresses are written only while the channel is off.
    case 4: if (!on) ch.cndtr = v & 0xFFFFu; return;
    case 8: if (!on) ch.cpar = v; return;
    case 12: if (!on) ch.cmar = v; return;
    default: return;
  }
}

}  // namespace sim::image
