// The GDB remote server against a fake machine, through a real TCP socket:
// the protocol by hand, then Debian's gdb-multiarch in batch mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_gdb_fixture.h"

using namespace gdbtest;

namespace {

std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) std::snprintf(b, sizeof b, "%02x", c), h += b;
  return h;
}

TEST(GdbServer, RegistersMemoryAndThreads) {
  Rig rig;
  RawClient g(rig.port());
  ASSERT_TRUE(g.connected);
  const std::string sup = g.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos) << sup;
  EXPECT_NE(sup.find("PacketSize=4000"), std::string::npos) << sup;
  EXPECT_EQ(g.ask("?"), "T05thread:1;");  // halted when the debugger came

  // The target description, read in pieces as GDB does.
  std::string xml, part;
  for (unsigned off = 0;; off += 0x40) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%x,40", off);
    part = g.ask(q);
    ASSERT_FALSE(part.empty());
    xml += part.substr(1);
    if (part[0] == 'l') break;
  }
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  for (const char *r : {"\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"basepri\"", "\"control\""})
    EXPECT_NE(xml.find(r), std::string::npos) << r;

  // All 22 registers, little-endian; one written and read back.
  const std::string regs = g.ask("g");
  ASSERT_EQ(regs.size(), 22u * 8);
  EXPECT_EQ(regs.substr(15 * 8, 8), "00000008");  // pc = 0x08000000
  EXPECT_EQ(regs.substr(16 * 8, 8), "00000001");  // xpsr: Thumb
  EXPECT_EQ(g.ask("P14=78563412"), "OK");         // basepri
  EXPECT_EQ(g.ask("p14"), "78563412");
  EXPECT_EQ(rig.on_machine([&] { return rig.m.regs[20]; }), 0x12345678u);

  // Memory: hex, binary with escapes, and an unmapped range.
  EXPECT_EQ(g.ask("M20000000,4:deadbeef"), "OK");
  EXPECT_EQ(g.ask("m20000000,4"), "deadbeef");
  g.raw(RawClient::frame(std::string("X20000004,4:") + "}\x03}\x04*!"));  // 0x23 '#', 0x24 '$', '*', '!'
  EXPECT_EQ(g.reply(), "OK");
  EXPECT_EQ(g.ask("m20000004,4"), "23242a21");
  EXPECT_EQ(g.ask("X20000000,0:"), "OK");
  EXPECT_EQ(g.ask("m30000000,4"), "E14");

  // Threads: names, and the saved registers of one that is not running.
  EXPECT_EQ(g.ask("qfThreadInfo"), "m1,2,3");
  EXPECT_EQ(g.ask("qsThreadInfo"), "l");
  EXPECT_EQ(g.ask("qThreadExtraInfo,2"), hex("menuThread (waiting)"));
  EXPECT_EQ(g.ask("qC"), "QC1");
  EXPECT_EQ(g.ask("T3"), "OK");
  EXPECT_EQ(g.ask("T9"), "E01");
  EXPECT_EQ(g.ask("Hg3"), "OK");
  EXPECT_EQ(g.ask("g").substr(15 * 8, 8), "00030008");  // pc 0x08000300
  EXPECT_EQ(g.ask("Hg0"), "OK");
  EXPECT_EQ(g.ask("g").substr(15 * 8, 8), "00000008");

  EXPECT_EQ(g.ask("qRcmd," + hex("reset")), hex("Reset: the chip restarts, halted at its reset vector (flushregs shows it).\n"));
  EXPECT_EQ(rig.on_machine([&] { return rig.m.resets; }), 2);
  EXPECT_EQ(g.ask("qRcmd," + hex("frobnicate")).substr(0, 16), hex("unknown "));
}

TEST(GdbServer, RunControlBreakpointsWatchpointsAndInterrupt) {
  Rig rig;
  RawClient g(rig.port());
  EXPECT_EQ(g.ask("?"), "T05thread:1;");
  EXPECT_EQ(g.ask("vCont?"), "vCont;c;C;s;S;t");

  EXPECT_EQ(g.ask("Z0,8000008,2"), "OK");
  EXPECT_EQ(g.ask("c"), "T05swbreak:;thread:1;");
  EXPECT_EQ(g.ask("p f"), "E01");  // malformed number
  EXPECT_EQ(g.ask("pf"), "08000008");
  EXPECT_EQ(g.ask("z0,8000008,2"), "OK");
  EXPECT_EQ(g.ask("Z1,800000c,2"), "OK");
  EXPECT_EQ(g.ask("vCont;c"), "T05hwbreak:;thread:1;");
  EXPECT_EQ(g.ask("pf"), "0c000008");
  EXPECT_EQ(g.ask("z1,800000c,2"), "OK");

  // One step moves the PC by one instruction.
  EXPECT_EQ(g.ask("vCont;s:1;c"), "T05thread:1;");
  EXPECT_EQ(g.ask("pf"), "0e000008");
  EXPECT_EQ(g.ask("s"), "T05thread:1;");
  EXPECT_EQ(g.ask("pf"), "10000008");

  // Watchpoints of each kind report where.
  EXPECT_EQ(g.ask("Z2,20000100,4"), "OK");
  EXPECT_EQ(g.ask("c"), "T05watch:20000100;thread:1;");
  EXPECT_EQ(g.ask("z2,20000100,4"), "OK");
  EXPECT_EQ(g.ask("Z3,20000100,4"), "OK");
  EXPECT_EQ(g.ask("c"), "T05rwatch:20000100;thread:1;");
  EXPECT_EQ(g.ask("z3,20000100,4"), "OK");
  EXPECT_EQ(g.ask("Z4,20000100,4"), "OK");
  EXPECT_EQ(g.ask("c"), "T05awatch:20000100;thread:1;");
  EXPECT_EQ(g.ask("z4,20000100,4"), "OK");
  EXPECT_EQ(g.ask("Z0,30000000,2"), "E0E");  // the machine refuses: not code

  // Ctrl-C while it runs.
  g.raw(RawClient::frame("c"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g.raw("\x03");
  EXPECT_EQ(g.reply(), "T02thread:1;");
  EXPECT_EQ(g.ask("?"), "T02thread:1;");

  // Detach: the machine runs on, with nothing left inserted.
  EXPECT_EQ(g.ask("Z0,8000004,2"), "OK");
  EXPECT_EQ(g.ask("D"), "OK");
  EXPECT_EQ(g.byte(), -1);  // the server hung up
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(rig.on_machine([&] { return !rig.m.halted && rig.m.breakpoints.empty(); }));
}

// Bad input gets an answer, never a crash; a dropped debugger leaves the
// server listening and the machine running; one debugger at a time.
TEST(GdbServer, MalformedPacketsDropsAndASecondDebugger) {
  Rig rig;
  {
    RawClient g(rig.port());
    EXPECT_EQ(g.ask("?"), "T05thread:1;");
    g.raw("$m20000000,4#00");  // wrong checksum
    EXPECT_EQ(g.byte(), '-');
    g.raw("$m20000000,4#zz");
    EXPECT_EQ(g.byte(), '-');
    for (const char *bad : {"m20000000", "mzz,4", "M20000000,4:abc", "M20000000,2:aabbcc", "G00", "P1f",
                            "Hgxyz", "Z9,1,2", "Z0", "qXfer:features:read:target.xml:zz", "vCont;q", "C"}) {
      const std::string r = g.ask(bad);
      EXPECT_TRUE(r.empty() || r[0] == 'E') << bad << " -> " << r;
    }
    EXPECT_EQ(g.ask("qXfer:features:read:other.xml:0,10"), "E00");
    EXPECT_EQ(g.ask("vMustReplyEmpty"), "");
    EXPECT_EQ(g.ask(std::string(0x5000, 'q')), "E02");  // longer than the packet size we told
    EXPECT_GE(rig.on_machine([&] { return rig.server->malformed(); }), 10u);

    // A second debugger is refused while this one is attached.
    RawClient other(rig.port());
    EXPECT_EQ(other.byte(), -1);
    EXPECT_EQ(g.ask("?"), "T05thread:1;");

    // No-ack mode: the OK still gets its ack, then none.
    EXPECT_EQ(g.ask("QStartNoAckMode"), "OK");
    g.ack = false;
    const int acks = g.acks;
    EXPECT_EQ(g.ask("m20000000,1"), "00");
    EXPECT_EQ(g.acks, acks);

    EXPECT_EQ(g.ask("Z0,8000004,2"), "OK");
    EXPECT_EQ(g.ask("Z2,20000100,4"), "OK");
    g.raw("$m2000");  // gone in the middle of a packet
    g.hang_up();
  }
  EXPECT_TRUE(rig.eventually(
      [&] { return !rig.m.halted && rig.m.breakpoints.empty() && rig.m.watchpoints.empty(); }));
  RawClient again(rig.port());
  EXPECT_EQ(again.ask("?"), "T05thread:1;");
  EXPECT_EQ(again.acks, 1);  // ack mode again for a new debugger
  again.raw(RawClient::frame("k"));
  EXPECT_EQ(again.byte(), '+');
  EXPECT_EQ(again.byte(), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(rig.on_machine([&] { return rig.m.killed; }));
}

// The same Z again (GDB resends a packet whose ack it missed) is one
// breakpoint: one z clears it, and so does the debugger's leaving.
TEST(GdbServer, ABreakpointInsertedTwiceIsOneAndGoesWithTheDebugger) {
  Rig rig;
  {
    RawClient g(rig.port());
    EXPECT_EQ(g.ask("?"), "T05thread:1;");
    EXPECT_EQ(g.ask("Z0,8000008,2"), "OK");
    EXPECT_EQ(g.ask("Z0,8000008,2"), "OK");
    EXPECT_EQ(g.ask("z0,8000008,2"), "OK");
    EXPECT_TRUE(rig.on_machine([&] { return rig.m.breakpoints.empty(); }));
    EXPECT_EQ(g.ask("Z0,8000008,2"), "OK");
    EXPECT_EQ(g.ask("Z0,8000008,2"), "OK");
    EXPECT_EQ(g.ask("Z1,800000c,2"), "OK");
    EXPECT_EQ(g.ask("Z1,800000c,2"), "OK");
    g.hang_up();
  }
  EXPECT_TRUE(rig.eventually([&] { return !rig.m.halted && rig.m.breakpoints.empty(); }));
  const std::uint32_t r0 = rig.on_machine([&] { return rig.m.regs[0]; });
  EXPECT_TRUE(rig.eventually([&] { return rig.m.regs[0] > r0 + 100; }));  // nothing stops it
}

// A connection that sends no packet (a port scan, a health check) halts
// nothing, releases nothing held, and gives way to a debugger.
TEST(GdbServer, AConnectionThatSendsNoPacketHaltsNothing) {
  Rig rig;
  RawClient silent(rig.port());
  RawClient scanner(rig.port());  // the silent one gives way to it
  scanner.raw("GET / HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint32_t r0 = rig.on_machine([&] { return rig.m.regs[0]; });
  EXPECT_TRUE(rig.eventually([&] { return !rig.m.halted && rig.m.regs[0] > r0 + 100; }));
  // Not a debugger either: a fault would not wait for it.
  EXPECT_FALSE(rig.on_machine([&] { return rig.server->attached(); }));
  EXPECT_EQ(silent.byte(), -1);
  {
    RawClient g(rig.port());
    EXPECT_EQ(scanner.byte(), -1);
    EXPECT_EQ(g.ask("?"), "T05thread:1;");
    EXPECT_TRUE(rig.eventually([&] { return rig.m.halted; }));
    EXPECT_TRUE(rig.on_machine([&] { return rig.server->attached(); }));
    EXPECT_EQ(g.ask("D"), "OK");
  }
  // Held for a debugger (--gdb-wait): a connection that comes and goes
  // without a word leaves it held.
  rig.on_machine([&] { return rig.m.halted = true; });
  { RawClient passer(rig.port()); }
  RawClient quiet(rig.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rig.on_machine([&] { return rig.m.halted; }));
  RawClient g(rig.port());
  EXPECT_EQ(g.ask("?"), "T05thread:1;");
  g.raw(RawClient::frame("c"));
  EXPECT_TRUE(rig.eventually([&] { return !rig.m.halted; }));
}

// A debugger that hangs up and comes straight back is the same debugger,
// not a second one: its end is read before the new connection is judged.
TEST(GdbServer, AReconnectRightAfterAHangUpIsTaken) {
  Rig rig;
  for (int i = 0; i < 30; ++i) {
    RawClient g(rig.port());
    ASSERT_EQ(g.ask("?"), "T05thread:1;") << "reconnect " << i;
    g.raw(RawClient::frame("c"));  // running, as after a continue
    g.hang_up();
  }
}

// Replies go out escaped: '$', '#' and '}' frame packets, and a bare '*'
// would be read as a run-length count.
TEST(GdbServer, RepliesEscapeTheFramingBytesAndTheRunLengthMark) {
  const struct {
    std::string payload, on_line;
  } cases[] = {
      {"OK", "OK"},
      {"a*b", "a}\x0a" "b"},
      {"$#}", "}\x04}\x03}\x5d"},
      {"***", "}\x0a}\x0a}\x0a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sim::image::GdbServer::frame(c.payload), RawClient::frame(c.on_line)) << c.payload;
}

TEST(GdbServer, RefusesAnAddressItCannotBind) {
  FakeMachine m;
  std::string error;
  auto a = sim::image::GdbServer::start(m, {"127.0.0.1", 0}, error);
  ASSERT_TRUE(a) << error;
  EXPECT_FALSE(sim::image::GdbServer::start(m, {"127.0.0.1", a->port()}, error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:"), std::string::npos) << error;
  EXPECT_FALSE(sim::image::GdbServer::start(m, {"no.such.host.invalid", 0}, error));
  EXPECT_NE(error.find("cannot resolve"), std::string::npos) << error;
}

// Debian's debugger, in batch mode, against the fake machine.
TEST(GdbMultiarch, AttachBreakContinueMemoryThreadsWatchStepDetach) {
  if (std::system("gdb-multiarch --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gdb-multiarch is not installed (tools/install-deps installs it)";
  Rig rig;
  rig.on_machine([&] {
    const std::uint32_t words[] = {0x11223344, 0x55667788};
    std::memcpy(rig.m.ram, words, sizeof words);
    return 0;
  });
  const std::string cmd = "gdb-multiarch -nx -batch -ex 'set pagination off' -ex 'set confirm off'"
                          " -ex 'target remote 127.0.0.1:" + std::to_string(rig.port()) + "'"
                          " -ex 'info threads' -ex 'break *0x08000008' -ex 'continue' -ex 'print/x $pc'"
                          " -ex 'x/2wx 0x20000000' -ex 'delete' -ex 'watch *(int *)0x20000100' -ex 'continue'"
                          " -ex 'delete' -ex 'stepi' -ex 'print/x $pc' -ex 'info registers msp primask control'"
                          " -ex 'thread 2' -ex 'print/x $pc' -ex 'detach' 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  for (const char *want : {"menuThread (waiting)", "lcdLine0Thread (sleeping)", "Breakpoint 1, 0x08000008",
                           "$1 = 0x8000008", "0x20000000:\t0x11223344\t0x55667788", "atchpoint 2: *(int *)0x20000100",
                           "$2 = 0x8000016", "msp", "primask", "control", "$3 = 0x8000200", "(Remote target) detached"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rig.on_machine([&] { return !rig.m.halted && rig.m.breakpoints.empty() && rig.m.watchpoints.empty(); }));
}

}  // namespace
