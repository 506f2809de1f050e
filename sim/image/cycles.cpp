// The cycle table: the Cortex-M3 Technical Reference Manual's instruction
// timing (chapter "Instruction Timing"), with Capstone telling the
// instructions apart. Where the manual gives a range that depends on the
// operands (long multiplies, divisions), the table takes its upper bound.
#include "cycles.h"

#include <capstone/capstone.h>

#include <cstring>

namespace sim::image {

namespace {

// Turns Capstone's register ids into the core's numbers 0 to 15. SP, LR and PC need their own
// cases because their ids do not follow R12; anything else, such as the status register or no
// register, gives -1.
int reg_number(int r) {
  switch (r) {
    case ARM_REG_SP: return 13;
    case ARM_REG_LR: return 14;
    case ARM_REG_PC: return 15;
    default: return r >= ARM_REG_R0 && r <= ARM_REG_R12 ? r - ARM_REG_R0 : -1;
  }
}

// LDRD and the multiple loads are left out on purpose: they have their own cost, and only the
// loads listed here make the next access cheaper.
bool single_load(unsigned id) {
  switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
    case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH: return true;
    default: return false;
  }
}

bool single_store(unsigned id) {
  switch (id) {
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRT: case ARM_INS_STRBT:
    case ARM_INS_STRHT: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH: return true;
    default: return false;
  }
}

unsigned access_bytes(unsigned id) {
  switch (id) {
    case ARM_INS_LDRB: case ARM_INS_LDRSB: case ARM_INS_LDRBT: case ARM_INS_LDRSBT: case ARM_INS_LDREXB:
    case ARM_INS_STRB: case ARM_INS_STRBT: case ARM_INS_STREXB: return 1;
    case ARM_INS_LDRH: case ARM_INS_LDRSH: case ARM_INS_LDRHT: case ARM_INS_LDRSHT: case ARM_INS_LDREXH:
    case ARM_INS_STRH: case ARM_INS_STRHT: case ARM_INS_STREXH: return 2;
    case ARM_INS_LDRD: case ARM_INS_STRD: return 8;
    default: return 4;
  }
}

}  // namespace

struct CycleTable::Impl {
  csh cs = 0;
  bool ok = false;
};

CycleTable::CycleTable() : impl_(std::make_unique<Impl>()) {
  // Detail must be on because block() reads the operands through c.detail. If either call fails,
  // ok stays false and block() returns an empty list.
  impl_->ok = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &impl_->cs) == CS_ERR_OK &&
              cs_option(impl_->cs, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK;
}

CycleTable::~CycleTable() {
  if (impl_->ok) cs_close(&impl_->cs);
}

unsigned CycleTable::refill(std::uint32_t addr, std::uint16_t hw) {
  // A first halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction;
  // 11100 is the 16-bit branch. So 0xF000 at 0x08000102 costs 3, while 0xE7FE at the same address
  // costs 2.
  const bool wide = (hw & 0xE000u) == 0xE000u && (hw & 0x1800u) != 0;
  return wide && (addr & 2u) ? CycleModel::kRefillUnaligned32 : CycleModel::kRefill;
}

std::vector<Insn> CycleTable::block(const std::uint8_t *code, std::uint32_t bytes, std::uint32_t addr) const {
  std::vector<Insn> out;
  if (!impl_->ok) return out;
  cs_insn *all = nullptr;
  const std::size_t n = cs_disasm(impl_->cs, code, bytes, addr, 0, &all);
  // Each decoded instruction adds exactly one Insn, so out[j] always describes all[j]; the divisor
  // search below relies on it. Capstone stops at bytes it cannot decode, so the list may cover
  // less than `bytes`.
  out.reserve(n);
  bool after_load = false;  // the instruction before was a single load
  unsigned it_left = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const cs_insn &c = all[k];
    const cs_arm &a = c.detail->arm;
    Insn in;
    in.addr = static_cast<std::uint32_t>(c.address);
    in.size = static_cast<std::uint8_t>(c.size);
    // Counted before the instruction is classified, so an IT, which sets the counter further down,
    // is not marked as part of its own block.
    if (it_left) {
      in.flags |= Insn::kInIt;
      --it_left;
    }
    cs_regs rd, wr;
    std::uint8_t nrd = 0, nwr = 0;
    bool writes_pc = false;
    // The list holds implicit as well as explicit writes. A write to r4 sets bit 4 (0x0010); the
    // status register maps to -1 and is skipped. A load that writes the PC is flagged as a branch
    // this way.
    if (cs_regs_access(impl_->cs, &c, rd, &nrd, wr, &nwr) == CS_ERR_OK)
      for (unsigned i = 0; i < nwr; ++i) {
        writes_pc |= wr[i] == ARM_REG_PC;
        if (const int r = reg_number(wr[i]); r >= 0) in.writes = static_cast<std::uint16_t>(in.writes | 1u << r);
      }
    const unsigned id = c.id;
    switch (id) {
      case ARM_INS_B: case ARM_INS_BL: case ARM_INS_BX: case ARM_INS_BLX: case ARM_INS_CBZ: case ARM_INS_CBNZ:
        // Set by hand so that these count as branches whatever the register list above reported.
        writes_pc = true;
        break;
      default: break;
    }
    if (writes_pc) in.flags |= Insn::kWritesPc;
    unsigned cycles = 1;
    const bool load = single_load(id), store = single_store(id);
    if (load || store || id == ARM_INS_LDRD || id == ARM_INS_STRD) {
      in.flags |= load || id == ARM_INS_LDRD ? Insn::kLoad : Insn::kStore;
      in.bytes = static_cast<std::uint8_t>(access_bytes(id));
      for (unsigned i = 0; i < a.op_count; ++i) {
        const cs_arm_op &op = a.operands[i];
        if (op.type == ARM_OP_MEM) {
          in.base = static_cast<std::int8_t>(reg_number(op.mem.base));
          // Capstone's register id 0 means no index, which must become -1 because 0 stands for R0
          // here.
          in.index = static_cast<std::int8_t>(op.mem.index ? reg_number(op.mem.index) : -1);
          in.shift = static_cast<std::int8_t>(op.mem.lshift);
          in.disp = op.mem.disp;
          // A scale of -1 is Capstone's mark for an index taken away from the base.
          in.subtract = op.subtracted || op.mem.scale < 0;
          break;
        }
      }
      if (a.op_count && a.operands[0].type == ARM_OP_REG) in.data = static_cast<std::int8_t>(reg_number(a.operands[0].reg));
      if (id == ARM_INS_LDRD || id == ARM_INS_STRD) {
        in.flags |= Insn::kMulti;
        cycles = 3;  // 1 + N, N = 2 words
      } else {
        // Neighbouring single loads and stores pipeline their address and
        // data phases: one after a load takes a cycle.
        cycles = after_load ? 1 : 2;
      }
    } else {
      switch (id) {
        case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_POP:
        case ARM_INS_STM: case ARM_INS_STMDB: case ARM_INS_PUSH: {
          const bool ld = id == ARM_INS_LDM || id == ARM_INS_LDMDB || id == ARM_INS_POP;
          const bool sp_implied = id == ARM_INS_PUSH || id == ARM_INS_POP;
          // PUSH and POP list only the transferred registers, while the others have the base as
          // operand 0. PUSH {r4, r5, lr} gives 3 registers, 12 bytes and 4 cycles on base 13; LDM
          // r0, {r1, r2} has 3 operands, hence 2 registers and 3 cycles.
          const unsigned first = sp_implied ? 0 : 1;
          const unsigned regs = a.op_count > first ? a.op_count - first : 0;
          in.flags |= (ld ? Insn::kLoad : Insn::kStore) | Insn::kMulti;
          in.base = static_cast<std::int8_t>(sp_implied ? 13 : reg_number(a.operands[0].reg));
          in.count = static_cast<std::uint8_t>(regs);
          in.bytes = static_cast<std::uint8_t>(4 * regs);
          in.descending = id == ARM_INS_LDMDB || id == ARM_INS_STMDB || id == ARM_INS_PUSH;
          cycles = 1 + regs;
          break;
        }
        case ARM_INS_MUL: cycles = 1; break;
        case ARM_INS_MLA: case ARM_INS_MLS: cycles = 2; break;
        case ARM_INS_SMULL: case ARM_INS_UMULL: cycles = 5; break;   // 3 to 5
        case ARM_INS_SMLAL: case ARM_INS_UMLAL: cycles = 7; break;   // 4 to 7
        case ARM_INS_SDIV: case ARM_INS_UDIV:                        // 2 to 12
          cycles = 12;
          in.flags |= Insn::kDivide | (id == ARM_INS_SDIV ? Insn::kSigned : 0);
          if (a.op_count == 3) {
            in.rd = static_cast<std::int8_t>(reg_number(a.operands[0].reg));
            in.rn = static_cast<std::int8_t>(reg_number(a.operands[1].reg));
            in.rm = static_cast<std::int8_t>(reg_number(a.operands[2].reg));
          } else if (a.op_count == 2) {
            // In the two-operand form the destination is also the dividend.
            in.rd = in.rn = static_cast<std::int8_t>(reg_number(a.operands[0].reg));
            in.rm = static_cast<std::int8_t>(reg_number(a.operands[1].reg));
          }
          // A divisor the block itself sets from a non-zero constant, and
          // nothing in between changes, is never zero.
          for (std::size_t j = out.size(); j-- > 0;) {
            // Walks back to the nearest instruction that writes the divisor; that one alone
            // decides. With MOV r2, #10, then ADD r0, r0, r1, then UDIV r0, r0, r2, the ADD is
            // passed over and the MOV sets the flag. Had an LDR into r2 come between, the search
            // would end there without it.
            const Insn &p = out[j];
            const cs_insn &pc = all[j];
            cs_regs r2, w2;
            std::uint8_t n2 = 0, m2 = 0;
            // Unknown writes might include the divisor, so the flag is left off.
            if (cs_regs_access(impl_->cs, &pc, r2, &n2, w2, &m2) != CS_ERR_OK) break;
            bool writes = false;
            for (unsigned i = 0; i < m2; ++i) writes |= reg_number(w2[i]) == in.rm;
            if (!writes) continue;
            const cs_arm &pa = pc.detail->arm;
            // A MOV inside an IT block may not execute, so it proves nothing about the register.
            if ((pc.id == ARM_INS_MOV || pc.id == ARM_INS_MOVW) && !(p.flags & Insn::kInIt) && pa.op_count == 2 &&
                pa.operands[1].type == ARM_OP_IMM && pa.operands[1].imm != 0)
              in.flags |= Insn::kDivisorSafe;
            break;
          }
          break;
        case ARM_INS_MRS: case ARM_INS_MSR: cycles = 2; break;
        case ARM_INS_TBB: case ARM_INS_TBH: cycles = 2; break;  // 2 + P
        case ARM_INS_IT: {
          // The condition mask's lowest set bit ends it: 1 to 4 instructions.
          const std::uint16_t hw = static_cast<std::uint16_t>(c.bytes[0] | c.bytes[1] << 8);
          const unsigned mask = hw & 0xFu;
          // For IT EQ (0xBF08) the mask is 8 and one instruction follows; for ITT EQ (0xBF04) it
          // is 4 and two follow.
          it_left = mask & 1u ? 4 : mask & 2u ? 3 : mask & 4u ? 2 : 1;
          break;
        }
        default: break;
      }
    }
    if ((id == ARM_INS_MOV || id == ARM_INS_MOVW) && a.op_count == 2 && a.operands[1].type == ARM_OP_IMM &&
        !(in.flags & Insn::kInIt)) {
      // Recorded only outside an IT block, where the constant is certain to reach the register.
      in.sets_imm = true;
      in.rd = static_cast<std::int8_t>(reg_number(a.operands[0].reg));
      in.imm = static_cast<std::uint32_t>(a.operands[1].imm);
    }
    if (id == ARM_INS_MSR || id == ARM_INS_CPS) in.flags |= Insn::kMasks;
    if (id == ARM_INS_WFI) in.flags |= Insn::kWfi;
    // Only a single load sets this; a store or any other instruction clears it. LDR, LDR, STR, LDR
    // therefore cost 2, 1, 1 and 2 cycles. It starts false in each block, so an access at the head
    // of a block costs 2.
    after_load = load;
    in.cycles = static_cast<std::uint8_t>(cycles);
    out.push_back(in);
  }
  // The Insns hold plain values and no pointers into Capstone's array, so it can be released here.
  if (all) cs_free(all, n);
  return out;
}

}  // namespace sim::image
