// GDB's `load` into flash: the memory map and the vFlash packets, through the
// server on a fake machine (the whole path with gdb-multiarch on the image is
// in make test-target).
#include "test_gdb_fixture.h"

namespace {

using gdbtest::kFlash;
using gdbtest::RawClient;
using gdbtest::Rig;

TEST(GdbFlash, MemoryMapNamesFlashInKilobyteBlocksAndRam) {
  Rig rig;
  RawClient g(rig.port());
  ASSERT_TRUE(g.connected);
  EXPECT_NE(g.ask("qSupported:xmlRegisters=arm").find("qXfer:memory-map:read+"), std::string::npos);
  std::string xml, part;
  for (unsigned off = 0;; off += 0x30) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:memory-map:read::%x,30", off);
    part = g.ask(q);
    ASSERT_FALSE(part.empty());
    xml += part.substr(1);
    if (part[0] == 'l') break;
  }
  EXPECT_NE(xml.find(R"(<memory type="flash" start="0x08000000" length="0x10000">)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<property name="blocksize">0x400</property>)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(<memory type="ram" start="0x20000000" length="0x5000"/>)"), std::string::npos) << xml;
  EXPECT_NE(xml.find(R"(start="0x40000000")"), std::string::npos) << "peripherals stay readable: " << xml;
}

TEST(GdbFlash, EraseWriteAndTheirRefusals) {
  Rig rig;
  RawClient g(rig.port());
  ASSERT_TRUE(g.connected);
  std::fill(std::begin(rig.m.flash), std::end(rig.m.flash), 0x00);
  struct Case {
    const char *packet, *reply;
  } const cases[] = {
      {"vFlashErase:08000000,400", "OK"},
      {"vFlashErase:08000200,400", "E03"},  // not on a block
      {"vFlashErase:08000000,300", "E03"},  // not whole blocks
      {"vFlashErase:08010000,400", "E02"},  // beyond flash
      {"vFlashErase:20000000,400", "E02"},  // RAM is no flash
      {"vFlashErase:08000000", "E01"},
      {"vFlashWrite:08000010:ABCD", "OK"},
      {"vFlashWrite:08000010:ABCD", "OK"},  // the same bytes again change nothing
      {"vFlashWrite:08000010:XY", "E05"},   // over programmed bytes: erase first
      {"vFlashWrite:0800FFFF:AB", "E02"},   // running off the end of flash
      {"vFlashDone", "OK"},
  };
  for (const Case &c : cases) EXPECT_EQ(g.ask(c.packet), c.reply) << c.packet;
  EXPECT_EQ(rig.m.flash[0x3FF], 0xFF);
  EXPECT_EQ(rig.m.flash[0x400], 0x00) << "the erase kept to its block";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rig.m.flash + 0x10), 4), "ABCD");
}

}  // namespace
