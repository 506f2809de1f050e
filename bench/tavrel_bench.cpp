// Measures the simulator and the firmware's timing and prints a report.
// Virtual-time figures are exact and repeatable; wall-clock figures depend on
// the machine.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ch.h"
#include "demo_card.h"
#include "ff.h"
#include "hal.h"
#include "kelvora.h"
#include "lcd.h"
#include "mmc.h"
#include "remote_flash.h"
#include "rf_comm.h"
#include "scenario.h"
#include "world.h"

using hostport::kMs;
using hostport::kSec;
using hostport::Time;
using sim::Button;
using sim::World;

namespace {

// Runs the firmware in simulated Worlds and prints measured times, several of them beside a lower
// bound worked out from bytes on the wire, air latency and the simulated robot's delays.
// Benchmarks that call firmware functions directly boot through run_body; the menu ones let the
// World start the firmware normally. The interactive test and the card start-up test use separate
// processes: one runs tavrel-sim on a pseudo-terminal, the other starts this program again with
// --card-startup and parses the single line the child prints.
const double kByteMs = 10.0 * 1000.0 / 57600.0;  // one byte on SD2
const double kAirMs = 2.0;                      // the module's air latency per exchange

double wall_seconds(const std::function<void()> &fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ms(Time t) { return static_cast<double>(t) / kMs; }

// Request frames in the bytes the MCU sent, by the size their op implies.
struct Frames {
  std::size_t count = 0;
  std::size_t over_air = 0;  // not answered by the module itself
};
// Walks the byte stream frame by frame. The top six bits of the first byte are the op, its low two
// bits and the second byte a 10-bit address: 0x13 0xC1 gives op 4, address 0x3C1 = 961, length 3,
// so it is counted but not as over the air.
Frames count_frames(const std::vector<std::uint8_t> &sent) {
  Frames f;
  std::size_t i = 0;
  // A frame needs two header bytes, so a lone last byte is ignored.
  while (i + 1 < sent.size()) {
    std::uint8_t b = sent[i];
    // Tested only where a frame may start; the same values inside a frame are stepped over by its
    // length. As first bytes they would be ops 63 and 42, outside the sized ops 4 to 7.
    if (b == 0xFF || b == 0xAA) {  // synchronisation preamble
      ++i;
      continue;
    }
    unsigned op = b >> 2;
    unsigned addr = ((b & 3u) << 8) | sent[i + 1];
    std::size_t len = 2;
    switch (op) {
      case 4: len = 3; break;
      case 5: len = 4; break;
      case 6: len = 6; break;
      // Op 7 carries its payload size in the third byte, so 5 there makes a frame of 8. A frame
      // cut off before that byte counts as 3, which ends the walk.
      case 7: len = i + 2 < sent.size() ? 3 + sent[i + 2] : 3; break;
      default: break;
    }
    ++f.count;
    if (addr != 961 && addr != 993) ++f.over_air;
    i += len;
  }
  return f;
}

// Boots a main thread running `body` after the HAL, the kernel, the console
// and the display are up; runs until it returns.
void run_body(World &w, std::function<void()> body, Time limit = 3600 * kSec) {
  // Captured by reference in the boot thread, while body is copied. The thread sleeps for good
  // after setting it and so does not touch it once this function has returned. The World stays
  // powered, and callers read its traces afterwards.
  bool done = false;
  w.power_on([&done, body] {
    halInit();
    chSysInit();
    sdStart(&SD1, nullptr);
    lcd_init();
    body();
    done = true;
    hostport::poke_world();
    for (;;) chThdSleep(1000);
  });
  w.run_until([&] { return done; }, limit);
}

void idle_menu() {
  World w;
  w.power_on();
  // The clock starts right after power_on, so the firmware's start-up is inside the 600 s.
  double wall = wall_seconds([&] { w.run_for(600 * kSec); });
  std::printf("idle menu, 10 min virtual            %8.3f s wall  %9.0fx real time  (%llu host switches)\n", wall,
              600.0 / wall, static_cast<unsigned long long>(hostport::stats().host_switches));
}

void menu_walk() {
  World w;
  w.power_on();
  // Lets start-up finish before either clock starts.
  w.run_for(2 * kSec);
  const Button walk[] = {Button::Down, Button::Down, Button::Right, Button::Down, Button::Up, Button::Left};
  Time t0 = w.now();
  double wall = wall_seconds([&] {
    for (int i = 0; i < 200; ++i) {
      w.press(walk[i % 6]);
      w.run_for(400 * kMs);
    }
  });
  // Read from the World, so it covers whatever time the presses take besides the 200 x 0.4 s = 80
  // s of waits.
  double virt = static_cast<double>(w.now() - t0) / kSec;
  std::printf("walk of 200 presses (%4.0f s virtual)  %8.3f s wall  %9.0fx real time  (%llu host switches)\n", virt,
              wall, virt / wall, static_cast<unsigned long long>(hostport::stats().host_switches));
}

// tavrel-sim in its terminal UI on a pseudo-terminal, idle on the main menu
// for 10 s of wall time: the CPU it used, from the kernel's account of it.
void interactive_idle() {
  constexpr int kSeconds = 10;
  int master = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  // The child gets the pseudo-terminal as its standard input, output and error, with a 24 x 80
  // window; the parent keeps the master end.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::printf("interactive simulator, idle: no pseudo-terminal\n");
    return;
  }
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    execl(TAVREL_BINARY_DIR "/tavrel-sim", "tavrel-sim", static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit leaves the parent's stdio buffers, copied by the fork,
    // unflushed, so no report text is printed twice.
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms timeout brings the loop back to the end-time check even when the screen is
    // silent. Without the draining read, the terminal's buffer could fill and block the simulator.
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      if (read(master, buf, sizeof buf) <= 0) break;  // the screen, drained as a terminal would
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  // Reaps the child and returns the resource use of this process alone. Until then its pid cannot
  // be reused, so the kill above hits the right process even if it has already exited.
  wait4(pid, &status, 0, &ru);
  close(master);
  // User plus system time, including the simulator's own start-up. 0.05 s of CPU over the 10 s
  // prints as 0.50 %.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("interactive simulator, idle          %8.2f %% of one core (%.0f ms of CPU in %d s)\n",
              100.0 * cpu / kSeconds, cpu * 1000, kSeconds);
}

void radio_link() {
  // Connection on channel 108: bring-up, then 16 attempts.
  {
    World w;
    Time t_init = 0, t_conn = 0;
    char err[64];
    run_body(w, [&] {
      Time t0 = hostport::now();
      rf_comm_init();
      t_init = hostport::now() - t0;
      // Drops the bring-up traffic, so the byte and frame counts below belong to the connection
      // alone.
      w.radio.clear_trace();
      t0 = hostport::now();
      rf_comm_connect(108, 16, err);
      t_conn = hostport::now() - t0;
    });
    auto sent = w.radio.sent();
    auto got = w.radio.received();
    Frames f = count_frames(sent);
    // Adds both directions as if they never overlapped: 0.1736 ms a byte (10 bits at 57600 bit/s),
    // 2 ms for each frame that goes over the air, and 2 ms more for each of the 16 attempts.
    double bound = (sent.size() + got.size()) * kByteMs + f.over_air * kAirMs + 16 * kAirMs;
    std::printf("radio bring-up                       %8.1f ms virtual (pulses and waits 3800 ms, 10 syncs)\n",
                ms(t_init));
    std::printf("connection, 16 attempts              %8.1f ms virtual, wire+air bound %.1f ms (%zu bytes)\n",
                ms(t_conn), bound, sent.size() + got.size());
  }
  // A full scan with no robot.
  {
    sim::WorldOptions opt;
    // With the robot off no probe is answered, so the scan waits out its timeout on channel after
    // channel, the slowest case.
    opt.robot.on = false;
    World w(opt);
    Time t_scan = 0;
    uint8_t found = 0;
    run_body(w, [&] {
      rf_comm_init();
      w.radio.clear_trace();
      Time t0 = hostport::now();
      found = rf_comm_scan(0);
      t_scan = hostport::now() - t0;
    });
    auto sent = w.radio.sent();
    auto got = w.radio.received();
    double probe = static_cast<double>(sim::RadioOptions{}.probe_timeout) / kMs;
    // The probe timeout comes from a default RadioOptions, which fits because this World leaves
    // its radio options at their defaults.
    double bound = (sent.size() + got.size()) * kByteMs + 255 * probe;
    std::printf("scan of 255 channels, no robot       %8.1f ms virtual, wire+probe bound %.1f ms (found %u)\n",
                ms(t_scan), bound, found);
  }
}

void drive_loop() {
  World w;
  char err[64];
  run_body(w, [&] {
    rf_comm_init();
    kelvora_init(err);
    // Ten virtual seconds in which the drive loop runs and the robot records the writes analysed
    // below.
    chThdSleep(10'000);
  });
  const auto &writes = w.robot.writes(1);
  std::vector<double> periods;
  // Starting at 2 leaves out the interval between the first two writes. Fewer than three writes
  // give no period, and the function then prints nothing.
  for (std::size_t i = 2; i < writes.size(); ++i) periods.push_back(ms(writes[i].t - writes[i - 1].t));
  if (periods.empty()) return;
  auto [lo, hi] = std::minmax_element(periods.begin(), periods.end());
  double sum = 0;
  for (double p : periods) sum += p;
  // The cycle's six exchanges end inside a tick; its 20-tick sleep counts
  // from that tick, so the cycle is a whole number of milliseconds.
  const double exchanges = 6 * (4 * kByteMs + kAirMs);
  std::printf("drive loop cycle                     %8.3f ms mean, %.3f..%.3f ms over %zu cycles\n",
              sum / periods.size(), *lo, *hi, periods.size());
  // Worked through: 4 bytes x 0.1736 ms + 2 ms = 2.694 ms an exchange, 16.167 ms for six. The
  // sleep counts from tick 16 and ends at 36, which is 19.833 ms after the last exchange.
  std::printf("  = six write exchanges (wire %.3f ms + air %.3f ms = %.3f ms), then the 20 ms sleep ends on its tick"
              " %.3f ms later: %.3f ms\n",
              6 * 4 * kByteMs, 6 * kAirMs, exchanges, std::floor(exchanges) + 20 - exchanges, std::floor(exchanges) + 20);
}

void flashing() {
  // 245760 bytes, exactly 30 blocks of 8192, so the remainder term of the copy time below is zero.
  const std::size_t size = 240 * 1024;
  sim::CardNode root{"", true, {}, {}};
  root.children.push_back({"MAIN.BIN", false, sim::demo_arm_program(size, 3), {}});
  std::string err;
  auto img = sim::fat16_image(root, err);
  sim::WorldOptions opt;
  // No built-in card: the image made above is loaded and inserted before the firmware boots.
  opt.card_source = sim::CardSource::None;
  World w(opt);
  Time t_flash = 0, t_read = 0, t_start = 0;
  uint8_t ok = 0;
  char msg[64];
  static char path[] = "0:/MAIN.BIN";
  double wall = 0;  // of the flashing alone, like the virtual figure
  w.card.load_bytes(*img, "bench");
  w.card.insert();
  run_body(w, [&] {
    rf_comm_init();
    kelvora_connect(108);
    mmc_init(msg);
    {
      // Static, because a FIL and an 8 KB buffer are large for a thread's stack.
      static FIL f;
      static std::uint8_t buf[8192];
      UINT br = 0;
      f_open(&f, path, FA_READ);
      Time t0 = hostport::now();
      // Reads the file once without flashing, as the reference for the card's share of the idle
      // line time. f_read reports 0 bytes at the end of the file, which ends the loop.
      do f_read(&f, buf, sizeof buf, &br); while (br);
      t_read = hostport::now() - t0;
    }
    // The trace must start empty here: the analysis takes its first byte as the first one of the
    // flashing.
    w.radio.clear_trace();
    Time t0 = hostport::now();
    t_start = t0;
    wall = wall_seconds([&] { ok = program_arm(path, msg); });
    t_flash = hostport::now() - t0;
  });
  // From the wire trace: every exchange over the air turns the line around
  // once; an erase holds its status answer back.
  const auto &tr = w.radio.trace();
  double card_and_display = 0;  // idle line between an answer and the next request
  std::size_t exchanges = 0, erases = 0;
  for (std::size_t i = 1; i < tr.size(); ++i) {
    // The idle time between two bytes: the distance of their time stamps less the one byte time
    // the earlier byte occupies.
    double gap = ms(tr[i].t - tr[i - 1].t) - kByteMs;
    if (!tr[i - 1].to_mcu && tr[i].to_mcu) {
      ++exchanges;
      // An answer more than 100 ms later than the air latency is taken for an erase. This holds
      // only while the robot's erase time is above that threshold and its other delays are below
      // it.
      if (gap - kAirMs > 100) ++erases;
    } else if (tr[i - 1].to_mcu && !tr[i].to_mcu) {
      card_and_display += gap;
    }
  }
  double before = ms(tr.front().t - t_start);
  // Takes off the last byte's own duration and the one-second pause, which the bound already
  // contains.
  double after = ms(t_start + t_flash - tr.back().t) - kByteMs - 1000.0;
  double erase = static_cast<double>(sim::RobotOptions{}.erase_time) / kMs;
  // The robot programs 512 bytes a millisecond; the last block's copy is rounded up.
  double copy = static_cast<double>(sim::RobotOptions{}.copy_time_per_512) / kMs *
                static_cast<double>((size / 8192) * 16 + flash_write_size(size % 8192) / 512 * (size % 8192 != 0));
  double wire = static_cast<double>(tr.size()) * kByteMs;
  // The copy part is 30 blocks x 16 = 480 units of 512 bytes, times the robot's copy time per
  // unit. The parts are added as if none overlapped.
  double bound = wire + exchanges * kAirMs + erases * erase + copy + 1000.0;  // + the 1 s "Successful !" pause
  double virt = ms(t_flash);
  std::printf("flash 240 KB (%s)                  %8.1f ms virtual\n", ok ? "ok" : "FAILED", virt);
  std::printf("  bound: wire %.1f ms (%zu bytes) + air %.1f ms (%zu exchanges) + erase %.0f ms (%zu sectors)"
              " + copy %.0f ms + 1000 ms pause = %.1f ms\n",
              wire, tr.size(), exchanges * kAirMs, exchanges, erases * erase, erases, copy, bound);
  // The last figure is what remains of the surplus once the measured idle times are taken off. It
  // goes negative when erase or copy time runs alongside wire and air time that the bound counts
  // separately.
  std::printf("  surplus %.2f ms (%.3f%%): line idle between an answer and the next request %.1f ms\n"
              "    (card reads between blocks, %.1f ms when read alone; progress on the display),\n"
              "    %.1f ms before the first byte, %.1f ms after the last, erase and copy overlapping their status requests %.1f ms\n",
              virt - bound, 100.0 * (virt - bound) / bound, card_and_display, ms(t_read), before, after,
              virt - bound - card_and_display - before - after);
  std::printf("  simulator %.3f s wall, %.0fx real time, %llu host-thread switches in the whole run\n", wall,
              virt / 1000.0 / wall, static_cast<unsigned long long>(hostport::stats().host_switches));
}

// One 240 KB flashing run over a lossy link: whether it reported success,
// whether the flash then holds the file, and its virtual time.
struct LossyRun {
  bool ok = false;
  bool holds_file = false;
  double ms = 0;
};
// The same card and program on each call, so two runs differ only in loss and seed.
LossyRun flash_lossy(double loss, std::uint32_t seed) {
  const std::size_t size = 240 * 1024;
  auto file = sim::demo_arm_program(size, 3);
  sim::CardNode root{"", true, {}, {}};
  root.children.push_back({"MAIN.BIN", false, file, {}});
  std::string err;
  auto img = sim::fat16_image(root, err);
  sim::WorldOptions opt;
  opt.card_source = sim::CardSource::None;
  opt.radio.loss = loss;
  opt.radio.seed = seed;
  World w(opt);
  w.card.load_bytes(*img, "bench");
  w.card.insert();
  LossyRun r;
  static char path[] = "0:/MAIN.BIN";
  char msg[64];
  run_body(w, [&] {
    rf_comm_init();
    kelvora_connect(108);
    mmc_init(msg);
    Time t0 = hostport::now();
    // Only a return of 1 counts as success; the time is recorded either way, and the caller drops
    // it for failed runs.
    r.ok = program_arm(path, msg) == 1;
    r.ms = ms(hostport::now() - t0);
  });
  // The flash is compared with the program as patch_data leaves it. The card image was built
  // before this, so the patch does not reach the card.
  patch_data(file.data());
  r.holds_file = w.robot.flash_matches(file) && w.robot.flash_faults().empty();
  return r;
}

void flashing_under_loss() {
  // One run with zero loss, the reference for the ratios below.
  const double clean = flash_lossy(0, 1).ms;
  std::printf("flash 240 KB under radio byte loss, 20 seeds each (loss-free %.1f ms virtual):\n", clean);
  for (double loss : {1e-5, 1e-4, 1e-3}) {
    std::vector<double> times;
    int ok = 0, false_ok = 0;
    double wall = wall_seconds([&] {
      for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        LossyRun r = flash_lossy(loss, seed);
        ok += r.ok;
        // A false success is a run that reported ok although the flash differs from the file or a
        // flash fault was logged.
        false_ok += r.ok && !r.holds_file;
        if (r.ok) times.push_back(r.ms);
      }
    });
    std::sort(times.begin(), times.end());
    // Over successful runs only: 19 of them give times[9], 20 give the mean of times[9] and
    // times[10], and none gives 0.
    double median = times.empty() ? 0 : times.size() % 2 ? times[times.size() / 2]
                                                          : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("  loss %.0e: %2d/20 succeeded, %d false successes, median %.1f ms (%.3fx loss-free), %.2f s wall\n",
                loss, ok, false_ok, median, median / clean, wall);
  }
}

void directory_walk() {
  sim::CardNode big{"BIG", true, {}, {}};
  for (int i = 0; i < 200; ++i) big.children.push_back({"F" + std::to_string(i) + ".BIN", false, {1}, {}});
  sim::CardNode root{"", true, {}, {big}};
  std::string err;
  auto img = sim::fat16_image(root, err);
  sim::WorldOptions opt;
  opt.card_source = sim::CardSource::None;
  World w(opt);
  w.card.load_bytes(*img, "bench");
  w.card.insert();
  Time virt = 0;
  unsigned reads = 0;
  char msg[64];
  // The wall figure includes power-on, boot and mount; the virtual one covers the walk alone.
  double wall = wall_seconds([&] {
    run_body(w, [&] {
      static DIR dir;
      static FILINFO fno;
      mmc_init(msg);
      Time t0 = hostport::now();
      // As the browser does: position k costs k + 1 reads of a freshly opened folder.
      for (int k = 0; k < 200; ++k) {
        f_opendir(&dir, "0:/BIG");
        // Summed over the 200 positions this makes 1 + 2 + ... + 200 = 20100 reads.
        for (int i = 0; i <= k; ++i, ++reads) f_readdir(&dir, &fno);
      }
      virt = hostport::now() - t0;
    });
  });
  std::printf("walk of a 200-entry folder           %8.3f s wall, %.1f ms virtual (%u directory reads)\n", wall,
              ms(virt), reads);
}

// ---- Cards at real sizes ----------------------------------------------------

namespace fs = std::filesystem;

// In a process of its own (so its peak memory is its own): maps the image,
// powers on, mounts the card and reads the root's first entry. Prints the
// wall time from the process's start, the virtual time of the mount and
// listing, the peak resident memory in KiB and whether the entry was read.
int card_startup_child(const char *image, std::chrono::steady_clock::time_point start) {
  // The caller passes the start time it took on entering main, so mapping the image and building
  // the World count as start-up.
  sim::WorldOptions opt;
  opt.card_source = sim::CardSource::File;
  opt.card_path = image;
  World w(opt);
  // Leaves standard output empty; the parent then finds no line and reports the card as not read.
  if (!w.card_error().empty()) {
    std::fprintf(stderr, "%s\n", w.card_error().c_str());
    return 2;
  }
  Time virt = 0;
  int listed = 0;
  run_body(w, [&] {
    static char msg[64];
    static DIR dir;
    static FILINFO fno;
    Time t0 = hostport::now();
    // Each step runs only if the one before it succeeded. An empty name is how f_readdir signals
    // the end of a folder, so an empty root also leaves listed at 0.
    if (mmc_init(msg) && f_opendir(&dir, "0:") == FR_OK && f_readdir(&dir, &fno) == FR_OK && fno.fname[0]) listed = 1;
    virt = hostport::now() - t0;
  });
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // The order and types of these five fields must match the sscanf in card_sizes.
  std::printf("%.1f %.1f %ld %d %s\n", wall * 1000, ms(virt), ru.ru_maxrss, listed,
              w.card.kind() == sim::CardKind::Sdhc ? "SDHC" : "SDSC");
  w.power_off();
  return 0;
}

bool make_card(const fs::path &img, const char *size, const std::string &files, const char *mkfs_opts = "") {
  // The assignment in front of the command sets MKFS_OPTS for that one command and leaves this
  // process's environment alone.
  std::string cmd = std::string("MKFS_OPTS='") + mkfs_opts + "' " TAVREL_SOURCE_DIR "/tools/make-test-cards --card '" +
                    img.string() + "' " + size + " " + files;
  return std::system(cmd.c_str()) == 0;
}

void card_sizes() {
  // The process id in the name keeps concurrent runs apart.
  const fs::path dir = fs::temp_directory_path() / ("tavrel-bench-cards-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto program = sim::demo_arm_program(24 * 1024 + 300, 0x7A5E);
  {
    // The inner scope closes the stream, so the file is complete when the card tool reads it.
    std::ofstream f(dir / "MAIN.BIN", std::ios::binary);
    f.write(reinterpret_cast<const char *>(program.data()), static_cast<std::streamsize>(program.size()));
  }
  const std::string files = (dir / "MAIN.BIN").string() + ":FW/MAIN.BIN";
  char self[4096] = {};
  // Resolved here because popen goes through a shell, where /proc/self/exe would name the shell.
  // readlink adds no terminator; the zeroed buffer and the size less one provide it.
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return;
  struct Card {
    const char *size, *mkfs_opts;
  };
  std::printf("card start-up (map, power on, mount, read the root), one process each:\n");
  for (const Card &c : {Card{"40M", "-F 32"}, Card{"4G", ""}, Card{"32G", ""}}) {
    const fs::path img = dir / (std::string("card-") + c.size + ".img");
    if (!make_card(img, c.size, files, c.mkfs_opts)) {
      std::printf("  %-4s could not be made\n", c.size);
      continue;
    }
    std::string cmd = std::string("'") + self + "' --card-startup '" + img.string() + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[256] = {};
    // An empty line makes sscanf match nothing, so the defaults stand and the row ends in (NOT
    // READ).
    if (!p || !std::fgets(line, sizeof line, p)) line[0] = 0;
    if (p) pclose(p);
    double wall = 0, virt = 0;
    long peak = 0;
    int listed = 0;
    char kind[8] = "?";
    std::sscanf(line, "%lf %lf %ld %d %7s", &wall, &virt, &peak, &listed, kind);
    std::printf("  %-4s %s  %6.1f ms wall from process start, peak memory %6.1f MiB, mount and first entry %.1f ms"
                " virtual%s\n",
                c.size, kind, wall, peak / 1024.0, virt, listed ? "" : " (NOT READ)");
    if (std::string(c.size) == "40M") {
      // The whole demo flashing scenario on this card: start-up to the end.
      std::string err;
      auto scn = sim::load_scenario(TAVREL_SOURCE_DIR "/tests/scenarios/flash_demo.scn", err);
      if (!scn) {
        std::printf("  flashing scenario: %s\n", err.c_str());
      } else {
        Time virt_end = 0;
        bool passed = false;
        double w_s = wall_seconds([&] {
          sim::WorldOptions opt;
          opt.card_source = sim::CardSource::File;
          opt.card_path = img.string();
          World w(opt);
          sim::ScenarioRunner r(*scn, w);
          w.power_on();
          passed = r.advance(std::numeric_limits<Time>::max()) == sim::ScenarioRunner::State::Passed;
          virt_end = w.now();
          w.power_off();
        });
        std::printf("  flashing scenario on the 40 MB FAT32 card (%s): %.1f s virtual in %.3f s wall, %.0fx real time\n",
                    passed ? "passed" : "FAILED", ms(virt_end) / 1000, w_s, ms(virt_end) / 1000 / w_s);
      }
    }
    // Removed before the next size is made, so no two card images take up disk space together.
    fs::remove(img);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
  const auto start = std::chrono::steady_clock::now();
  // Has to come before any output: the parent reads just the first line, which must be the child's
  // result.
  if (argc == 3 && std::strcmp(argv[1], "--card-startup") == 0) return card_startup_child(argv[2], start);
  std::printf("Tavrel benchmarks\n");
  idle_menu();
  menu_walk();
  interactive_idle();
  radio_link();
  drive_loop();
  flashing();
  flashing_under_loss();
  directory_walk();
  card_sizes();
  return 0;
}
