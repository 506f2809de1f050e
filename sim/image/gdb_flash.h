// GDB's flash commands on the chip (`load` into flash): the memory map that
// tells GDB where flash is and how it erases, and the vFlash packets.
#pragma once

#include <string>
#include <string_view>

#include "debug_target.h"

namespace sim::image {

// The qXfer:memory-map:read document: flash at 0x08000000 in 1 KB blocks, the
// RAM, and the rest GDB may read and write (the boot alias at 0, system
// memory, the peripherals and their bit-band alias, the core's private bus),
// which GDB would refuse once it has a map.
std::string_view gdb_memory_map();

// vFlashErase:ADDR,LENGTH, vFlashWrite:ADDR:BYTES (unescaped), vFlashDone:
// the reply ("OK", or "E" and a number: outside flash, not whole blocks, the
// target refused).
std::string gdb_flash_packet(DebugTarget &target, std::string_view p);

}  // namespace sim::image
