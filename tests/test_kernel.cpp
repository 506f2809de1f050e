// Kernel semantics in virtual time: priorities, preemption, round-robin,
// semaphores and sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ch.h"
#include "hal.h"
#include "empty_board.h"
#include "hostport.h"
#include "rlock.h"

using hostport::kMs;

namespace {

std::vector<std::string> trace;
std::vector<hostport::Time> stamps;
BinarySemaphore sem;

WORKING_AREA(waA, 256);
WORKING_AREA(waB, 256);
WORKING_AREA(waC, 256);

void mark(const char *what) {
  trace.emplace_back(what);
  stamps.push_back(hostport::now());
}

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    trace.clear();
    stamps.clear();
  }
  void TearDown() override { hostport::power_off(); }
  void boot(std::function<void()> body) {
    hostport::power_on(board, [body] {
      halInit();
      chSysInit();
      body();
      for (;;) chThdSleep(1000);
    });
  }
  sim::EmptyBoard board;
};

TEST_F(Kernel, HigherPriorityThreadPreemptsItsCreator) {
  boot([] {
    mark("main before");
    chThdCreateStatic(waA, sizeof waA, NORMALPRIO + 1, [](void *) -> msg_t { mark("A runs"); return 0; }, nullptr);
    mark("main after");
  });
  hostport::run_until(10 * kMs);
  EXPECT_EQ(trace, (std::vector<std::string>{"main before", "A runs", "main after"}));
}

TEST_F(Kernel, HighestPriorityRunsFirstAndEqualOnesInTurn) {
  boot([] {
    chSysLock();  // create all three before any runs
    chThdCreateStatic(waA, sizeof waA, NORMALPRIO + 1, [](void *) -> msg_t { mark("A65"); return 0; }, nullptr);
    chThdCreateStatic(waB, sizeof waB, NORMALPRIO + 2, [](void *) -> msg_t { mark("B66"); return 0; }, nullptr);
    chThdCreateStatic(waC, sizeof waC, NORMALPRIO + 1, [](void *) -> msg_t { mark("C65"); return 0; }, nullptr);
    chSchRescheduleS();
    chSysUnlock();
  });
  hostport::run_until(10 * kMs);
  EXPECT_EQ(trace, (std::vector<std::string>{"B66", "A65", "C65"}));
}

TEST_F(Kernel, SleepsEndOnTheTick) {
  boot([] {
    chThdSleep(100);
    mark("100");
    chThdSleep(1);
    mark("101");
  });
  hostport::run_until(1000 * kMs);
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0], 100 * kMs);
  EXPECT_EQ(stamps[1], 101 * kMs);
}

TEST_F(Kernel, SignalDoesNotPreemptAnEqualPrioritySignaller) {
  boot([] {
    chSemInit(&sem, 0);
    chThdCreateStatic(waA, sizeof waA, NORMALPRIO + 1, [](void *) -> msg_t {
      chSemWait(&sem);
      mark("waiter woke");
      return 0;
    }, nullptr);
    chThdCreateStatic(waB, sizeof waB, NORMALPRIO + 1, [](void *) -> msg_t {
      chSysLock();
      if (chSemGetCounterI(&sem) <= 0) chSemSignalI(&sem);
      chSchRescheduleS();
      chSysUnlock();
      mark("signaller goes on");
      return 0;
    }, nullptr);
  });
  hostport::run_until(10 * kMs);
  EXPECT_EQ(trace, (std::vector<std::string>{"signaller goes on", "waiter woke"}));
}

TEST_F(Kernel, BinarySemaphoreSignalledTwiceStaysAtOne) {
  boot([] {
    chSemInit(&sem, 1);
    for (int i = 0; i < 2; ++i) {
      chSysLock();
      if (chSemGetCounterI(&sem) <= 0) chSemSignalI(&sem);
      chSchRescheduleS();
      chSysUnlock();
    }
    mark(std::to_string(chSemGetCounterI(&sem)).c_str());
    chSemWait(&sem);
    msg_t second = chSemWaitTimeout(&sem, 50);
    mark(second == RDY_TIMEOUT ? "second wait timed out" : "second wait passed");
  });
  hostport::run_until(1000 * kMs);
  EXPECT_EQ(trace, (std::vector<std::string>{"1", "second wait timed out"}));
  EXPECT_EQ(stamps[1], 50 * kMs);
}

// Equal priorities that never block share the CPU in 20 ms slices. Pin
// reads are the one thing that costs CPU time.
TEST_F(Kernel, EqualPrioritiesTakeTurnsEveryTwentyMilliseconds) {
  boot([] {
    auto spin = [](void *arg) -> msg_t {
      const char *name = static_cast<const char *>(arg);
      hostport::Time end = 60 * kMs;
      while (hostport::now() < end) {
        (void)palReadPad(GPIOC, 0);
        if (trace.empty() || trace.back() != name) mark(name);
      }
      return 0;
    };
    chSysLock();
    chThdCreateStatic(waA, sizeof waA, NORMALPRIO + 1, spin, (void *)"A");
    chThdCreateStatic(waB, sizeof waB, NORMALPRIO + 1, spin, (void *)"B");
    chSchRescheduleS();
    chSysUnlock();
  });
  hostport::run_until(100 * kMs);
  // A thread is switched out at the read that ends its slice; the other one
  // resumes inside its own read.
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 4),
            (std::vector<std::string>{"A", "B", "A", "B"}));
  // A slice ends with the first read that reaches 20 ms.
  const hostport::Time r = hostport::kPinReadCost, slice = (20 * kMs + r - 1) / r * r;
  EXPECT_EQ(stamps[1], slice + r);
  EXPECT_EQ(stamps[2], 2 * slice);
  EXPECT_EQ(stamps[3], 3 * slice);
}

// A nested take is given back only by the outer release: another thread
// gets the lock then, not at the inner one. A zeroed lock needs no set-up.
RecursiveLock rlock;

TEST_F(Kernel, RecursiveLockIsFreeOnlyAfterTheOuterRelease) {
  rlock = RecursiveLock{};
  boot([] {
    chThdCreateStatic(waA, sizeof waA, NORMALPRIO + 1, [](void *) -> msg_t {
      rlockAcquire(&rlock);
      rlockAcquire(&rlock);
      mark(rlockHeldBySelf(&rlock) ? "A holds" : "A lost it");
      chThdSleep(10);
      rlockRelease(&rlock);
      mark(rlockHeldBySelf(&rlock) ? "A still holds" : "A freed early");
      chThdSleep(10);
      rlockRelease(&rlock);
      return 0;
    }, nullptr);
    chThdCreateStatic(waB, sizeof waB, NORMALPRIO + 1, [](void *) -> msg_t {
      chThdSleep(1);
      mark(rlockHeldBySelf(&rlock) ? "B holds too" : "B waits");
      rlockAcquire(&rlock);
      mark("B took it");
      rlockRelease(&rlock);
      return 0;
    }, nullptr);
  });
  hostport::run_until(100 * kMs);
  EXPECT_EQ(trace, (std::vector<std::string>{"A holds", "B waits", "A still holds", "B took it"}));
  ASSERT_EQ(stamps.size(), 4u);
  EXPECT_EQ(stamps[3], 20 * kMs);
}

TEST_F(Kernel, PowerCycleEndsBlockedThreads) {
  for (int round = 0; round < 3; ++round) {
    boot([] {
      chSemInit(&sem, 0);
      chThdCreateStatic(waA, sizeof waA, NORMALPRIO + 1, [](void *) -> msg_t { chSemWait(&sem); return 0; }, nullptr);
    });
    hostport::run_until(5 * kMs);
    hostport::power_off();
  }
  SUCCEED();
}

// A signal due in the same tick as the wait's time-out, and posted before
// it, ends the wait: the stale time-out must leave the woken thread alone.
TEST_F(Kernel, SignalInTheTickOfTheTimeOutEndsTheWait) {
  static VirtualTimer vt;
  static msg_t got;
  got = -100;
  boot([] {
    chSemInit(&sem, 0);
    chSysLock();
    chVTSetI(&vt, 10, [](void *) { chSemSignalI(&sem); }, nullptr);
    chSysUnlock();
    got = chSemWaitTimeout(&sem, 10);
    mark("woken");
  });
  hostport::run_until(100 * kMs);
  EXPECT_EQ(got, RDY_OK);
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0], 10 * kMs);
}

// The world's condition is looked at where each poke would wake it: it
// returns at the poke that makes it hold, or at its deadline, and the pokes
// before cost no host-thread switch.
TEST_F(Kernel, WorldWaitingForAConditionWakesOnlyWhenItHolds) {
  static int pokes;
  pokes = 0;
  boot([] {
    for (;;) {
      chThdSleep(10);
      ++pokes;
      hostport::poke_world();
    }
  });
  const std::function<bool()> fifth = [] { return pokes >= 5; };
  const auto before = hostport::stats().host_switches;
  EXPECT_EQ(hostport::run_until(1000 * kMs, fifth), 50 * kMs);
  EXPECT_EQ(pokes, 5);
  EXPECT_EQ(hostport::stats().host_switches - before, 2u);  // to the firmware and back

  const std::function<bool()> never = [] { return false; };
  EXPECT_EQ(hostport::run_until(200 * kMs, never), 200 * kMs);
  EXPECT_EQ(pokes, 20);
  EXPECT_EQ(hostport::stats().host_switches - before, 4u);
}

}  // namespace
