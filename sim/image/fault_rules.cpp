/*
 * Predicts the alignment and division faults of one instruction before it runs. check() sorts on
 * the first halfword: it settles multiple, exclusive and divide forms from register values alone,
 * and passes what is left to check_single() when unaligned trapping is on. That one disassembles
 * the instruction to rebuild its address. condition_passes() stands apart and needs no
 * disassembler.
 */
#include "fault_rules.h"

#include <capstone/capstone.h>

#include "exceptions.h"

namespace sim::image {

struct FaultRules::Disassembler {
  csh h = 0;
  bool ok = false;
  Disassembler() {
    // Detail mode is part of being usable, because check_single() reads the operands from the
    // detail record.
    ok = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) == CS_ERR_OK &&
         cs_option(h, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
  }
  ~Disassembler() {
    if (h) cs_close(&h);
  }
};

FaultRules::FaultRules() : dis_(std::make_unique<Disassembler>()) {}
// Defined here, where Disassembler is complete, as unique_ptr needs to delete it.
FaultRules::~FaultRules() = default;

bool FaultRules::condition_passes(std::uint8_t it, std::uint32_t xpsr) {
  const bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
  const unsigned cond = it >> 4;
  bool r = false;
  // The upper three condition bits pick a test and the lowest inverts it: condition 1 is Z
  // inverted. Conditions 14 and 15 return early, before that inversion.
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    default: return true;
  }
  return (cond & 1) ? !r : r;
}

std::uint32_t FaultRules::check(std::uint32_t pc, std::uint16_t op0, std::uint16_t op1, TrapBits t,
                                const std::function<std::uint32_t(int)> &reg) {
  // Multiple and exclusive accesses need their natural alignment whatever
  // CCR says. Their offsets are whole words, so the base register decides;
  // SP is always word-aligned and a literal's base is too.
  auto misaligned = [&](int rn, std::uint32_t align) {
    return rn != 13 && rn != 15 && (reg(rn) & (align - 1)) != 0;
  };
  if ((op0 & 0xF000u) == 0xC000u) return misaligned((op0 >> 8) & 7, 4) ? std::uint32_t{kCfsrUnaligned} : 0u;
  if ((op0 & 0xFE00u) == 0xE800u) {
    const int rn = op0 & 0xF;
    if ((op0 & 0xFFE0u) == 0xE8C0u) {  // TBB/TBH and the byte and halfword exclusives
      const unsigned kind = (op1 >> 4) & 0xFu;
      // Kind 5 is the halfword exclusives; a byte access cannot be misaligned.
      return kind == 5 && misaligned(rn, 2) ? std::uint32_t{kCfsrUnaligned} : 0u;
    }
    return misaligned(rn, 4) ? std::uint32_t{kCfsrUnaligned} : 0u;
  }
  if ((op0 & 0xFFD0u) == 0xFB90u) {
    if (!t.div_0_trp || (op1 & 0xF0F0u) != 0xF0F0u) return 0;
    return reg(op1 & 0xF) == 0 ? std::uint32_t{kCfsrDivbyzero} : 0u;
  }
  return t.unalign_trp ? check_single(pc, op0, op1, reg) : 0;
}

// A word or halfword load or store with CCR.UNALIGN_TRP: its address as the
// instruction computes it, from Capstone's operands.
std::uint32_t FaultRules::check_single(std::uint32_t pc, std::uint16_t op0, std::uint16_t op1,
                                       const std::function<std::uint32_t(int)> &reg) {
  if (!dis_->ok) return 0;
  // Thumb halfwords are stored low byte first: 0xF8D1 goes in as D1 F8. For a 16-bit instruction
  // Capstone decodes just the first two bytes.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(op0), static_cast<std::uint8_t>(op0 >> 8),
                                 static_cast<std::uint8_t>(op1), static_cast<std::uint8_t>(op1 >> 8)};
  cs_insn *insn = nullptr;
  if (cs_disasm(dis_->h, bytes, sizeof bytes, pc, 1, &insn) != 1) return 0;
  // Stays 1 for instructions without a check here, which skips the address work.
  std::uint32_t align = 1;
  switch (insn->id) {
    case ARM_INS_LDR: case ARM_INS_STR: case ARM_INS_LDRT: case ARM_INS_STRT: align = 4; break;
    case ARM_INS_LDRH: case ARM_INS_STRH: case ARM_INS_LDRSH: case ARM_INS_LDRHT: case ARM_INS_STRHT:
    case ARM_INS_LDRSHT: align = 2; break;
    default: break;
  }
  auto value = [&](unsigned r) -> std::uint32_t {
    // PC reads as the instruction's address plus 4, rounded down to a word: 0x08000102 gives
    // 0x08000104.
    if (r == ARM_REG_PC) return (pc + 4) & ~3u;
    if (r == ARM_REG_SP) return reg(13);
    if (r == ARM_REG_LR) return reg(14);
    if (r >= ARM_REG_R0 && r <= ARM_REG_R12) return reg(static_cast<int>(r - ARM_REG_R0));
    return 0;
  };
  std::uint32_t result = 0;
  if (align > 1) {
    const cs_arm &arm = insn->detail->arm;
    for (int i = 0; i < arm.op_count; ++i) {
      const cs_arm_op &o = arm.operands[i];
      if (o.type != ARM_OP_MEM) continue;
      std::uint32_t addr = value(o.mem.base) + static_cast<std::uint32_t>(o.mem.disp);
      if (o.mem.index != ARM_REG_INVALID) {
        // With base 0x20000000, index 3 and shift 1 the address is 0x20000006, misaligned for a
        // word but not for a halfword.
        const std::uint32_t idx = value(o.mem.index) << o.mem.lshift;
        addr += o.mem.scale < 0 ? 0u - idx : idx;
      }
      if (addr & (align - 1)) result = kCfsrUnaligned;
      break;
    }
  }
  cs_free(insn, 1);
  return result;
}

}  // namespace sim::image
