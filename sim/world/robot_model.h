// The Kelvora robot at the far end of the radio link: registers, modes, the
// bootloader and the LPC2129 flash it programs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hostport.h"

namespace sim {

struct RobotOptions {
  bool on = true;
  std::uint8_t channel = 108;
  std::uint8_t version = 2;
  std::uint8_t elements = 9;
  hostport::Time init_time = 300 * hostport::kMs;
  hostport::Time stop_time = 400 * hostport::kMs;
  hostport::Time erase_time = 400 * hostport::kMs;
  // Programming time of a RAM-to-flash copy, per 512 bytes (the controller's
  // data sheet figure for one 512-byte line): 16 ms for an 8 KB block.
  hostport::Time copy_time_per_512 = 1 * hostport::kMs;
  hostport::Time reply_time = 0;  // processing time of an ordinary register access
};

// A register access as it travels over the air (the MCU's request frame).
struct RegFrame {
  std::uint8_t op = 0;     // 0..7
  std::uint16_t addr = 0;  // 10 bits
  std::vector<std::uint8_t> data;  // payload (for op 7 without its length byte)
};

// The robot's answer: the bytes the MCU receives (acknowledgement, then data
// for reads) and how long after the request they are ready.
struct RegReply {
  std::vector<std::uint8_t> bytes;
  hostport::Time delay = 0;
  // Set when the robot holds the frame in its UART while it erases or
  // programs: nothing is answered yet; after `delay`, answer_held(*held)
  // tells what it answers then, if anything.
  std::optional<std::uint64_t> held;
};

struct RegWrite {
  hostport::Time t;
  std::uint8_t value;
};

// Bootloader commands (byte written to register 994) that tests can make fail.
enum class BootCommand : std::uint8_t { Prepare = 2, Erase = 3, RamWrite = 4, Copy = 5 };

// Bootloader status values (byte read of register 994).
enum class BootStatus : std::uint8_t {
  PowerOn = 0,  // no command since the bootloader started
  Done = 1,
  ReadyForData = 3,
  InvalidCommand = 4,
  InvalidSector = 5,
  NotPrepared = 6,
  BadAddress = 7,
  BadCount = 8,
  Refused = 9,
  NoDataExpected = 10,
};

// An erase or copy of the bootloader under way: it serves nothing else meanwhile.
struct BootWork {
  std::uint8_t cmd = 0;  // 3 erase, 5 copy
  hostport::Time start = 0, end = 0;
  std::uint32_t sector = 0;
  std::uint32_t src = 0, dest = 0, count = 0;
  std::uint32_t lines_done = 0;
  std::uint32_t params[3] = {0, 0, 0};  // as taken, for the trace
};

// What a value of the robot's mode register (register 0) means, for displays.
const char *robot_mode_name(std::uint8_t mode);

class RobotModel {
 public:
  static constexpr std::size_t kFlashSize = 253952;
  static constexpr std::uint32_t kRamBase = 0x40000000;
  static constexpr std::uint32_t kRamSize = 16 * 1024;
  static constexpr std::uint32_t kPartId = 0x0201FF13;
  static constexpr std::uint8_t kBootVersion = 0x49;  // byte read of 992
  static constexpr int kSectors = 17;

  explicit RobotModel(RobotOptions opt = {});

  // Whether a robot answers on this channel right now (it is on and tuned there).
  bool answers_on(std::uint8_t channel) const;
  // Handles a frame heard at virtual time `now`; nullopt when it stays silent.
  std::optional<RegReply> handle(const RegFrame &f, hostport::Time now);
  // A request as it arrived over the air, possibly damaged: parsed here. A
  // frame whose bytes do not match its operation is recorded and unanswered.
  std::optional<RegReply> hear(std::span<const std::uint8_t> frame, hostport::Time now);
  // The answer to a held frame once the robot is free to serve it: nullopt
  // when it lost its power meanwhile (or the frame was never whole), a reply
  // held again when other work came first.
  std::optional<RegReply> answer_held(std::uint64_t ticket, hostport::Time now);
  // Carries the bootloader's erase or copy forward to `now`.
  void advance(hostport::Time now);
  // Whether an erase or a copy is under way.
  bool busy() const { return work_.has_value(); }
  // Malformed frames heard so far (the first thousand described with their time), and how many.
  const std::vector<std::string> &frame_faults() const { return frame_faults_; }
  std::uint64_t frame_fault_count() const { return frame_fault_count_; }

  // Switching a robot on boots it: its flash when that holds a valid program,
  // else it stays in the bootloader. Switching it off (at the current virtual
  // time) keeps exactly the work done before: an erase not finished leaves its
  // sector as it was, a line being programmed is left erased, counted as
  // programmed (it needs an erase), and recorded in power_cuts().
  void set_on(bool on) { set_on(on, hostport::now()); }
  void set_on(bool on, hostport::Time now);
  bool on() const { return opt_.on; }
  std::uint8_t channel() const { return opt_.channel; }
  std::uint8_t version() const { return opt_.version; }
  std::uint8_t mode(hostport::Time now) const;
  bool in_bootloader() const { return in_bootloader_; }
  bool valid_program() const;
  const std::vector<std::uint8_t> &flash() const { return flash_; }
  // Last value written to register r (0..26), and every write with its time.
  std::optional<std::uint8_t> last_write(int reg) const;
  const std::vector<RegWrite> &writes(int reg) const { return writes_.at(reg); }
  std::uint32_t write_count(int reg) const { return static_cast<std::uint32_t>(writes_.at(reg).size()); }
  // Bytes staged for flashing so far in the bootloader's current RAM write, of the expected total.
  std::uint32_t flashing_done() const { return flashing_done_; }
  std::uint32_t flashing_total() const { return flashing_total_; }
  std::string flash_sha256() const;
  std::string state_json(hostport::Time now) const;

  // Test and tool hooks.
  void set_mode(std::uint8_t mode);
  void set_version(std::uint8_t v) { opt_.version = v; }
  // Replaces the flash contents from address 0 (the rest erased).
  void load_flash(std::span<const std::uint8_t> image);
  // Whether the flash from address 0 holds `image`, except the vector checksum
  // word (bytes 20..23) that flashing patches.
  bool flash_matches(std::span<const std::uint8_t> image) const;
  // The next reads of register `addr` answer these values (nullopt: silent).
  void script_reads(std::uint16_t addr, std::vector<std::optional<std::uint8_t>> values);
  // The nth next use (1 = the next) of the command gets a Refused status.
  void refuse(BootCommand cmd, unsigned nth = 1);
  // A status read during the nth next RAM write reports Refused after `chunk` data blocks.
  void refuse_ram_data(unsigned chunk, unsigned nth = 1);
  void clear_writes();
  // Loss of one frame at the robot, for the nth next frame that `match` picks
  // (it sees every frame, so it may keep state): the frame is not heard
  // (Request) or is carried out and its answer lost (Reply). With `every`,
  // each nth such frame is lost.
  enum class Drop { Request, Reply };
  void drop(std::function<bool(const RegFrame &)> match, unsigned nth, Drop how, bool every = false);
  // Called with every frame the robot hears while on, before it acts on it.
  std::function<void(const RegFrame &)> on_frame;
  // Breaches of the flash programming rules that a real controller would not
  // survive unharmed (programming flash that was not erased since it was last
  // programmed); flashing must leave this empty.
  const std::vector<std::string> &flash_faults() const { return flash_faults_; }
  const std::vector<std::uint8_t> &ram() const { return ram_; }
  // What power cuts interrupted, each described with its time.
  const std::vector<std::string> &power_cuts() const { return power_cuts_; }
  // Called with one JSON line (no newline) per bootloader command taken: its
  // virtual time, command, parameters, status, and for an erase or a copy the
  // lines done, once the work has ended or was cut.
  std::function<void(const std::string &)> on_trace;

 private:
  std::optional<RegReply> handle_heard(const RegFrame &f, hostport::Time now);
  std::optional<RegReply> handle_app(const RegFrame &f, hostport::Time now);
  std::optional<RegReply> handle_boot(const RegFrame &f, hostport::Time now);
  void boot_command(std::uint8_t cmd, hostport::Time now);
  void start_work(std::uint8_t cmd, hostport::Time now, hostport::Time duration);
  void finish_work(hostport::Time now, bool cut);
  void trace_command(std::uint8_t cmd, const std::uint32_t (&params)[3], hostport::Time now, const BootWork *work,
                     hostport::Time end, bool cut);
  std::optional<RegReply> hold(const RegFrame &f, bool drop_reply, hostport::Time now);
  void power_up_bootloader();
  void leave_bootloader();
  void flash_fault(const std::string &what);
  bool take_refusal(BootCommand cmd);
  void record_write(std::uint16_t reg, std::uint8_t v, hostport::Time now);
  void frame_fault(const std::string &what, hostport::Time now);

  RobotOptions opt_;
  bool in_bootloader_ = false;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
  std::array<std::vector<RegWrite>, 27> writes_{};
  std::uint32_t flashing_done_ = 0;
  std::uint32_t flashing_total_ = 0;

  // Application state.
  std::uint8_t mode_ = 0;
  std::optional<std::uint8_t> next_mode_;
  hostport::Time mode_change_at_ = 0;
  std::array<std::uint8_t, 1024> regs_{};
  std::map<std::uint16_t, std::deque<std::optional<std::uint8_t>>> read_script_;
  std::vector<std::string> frame_faults_;
  std::uint64_t frame_fault_count_ = 0;

  // Bootloader state.
  std::uint32_t param_[3] = {0, 0, 0};  // registers 992, 993, 994 as double words
  BootStatus status_ = BootStatus::Done;
  using Work = BootWork;
  std::optional<Work> work_;
  // Frames heard while busy, waiting in the UART's 16-byte receive buffer.
  struct Held {
    std::uint64_t ticket;
    RegFrame frame;
    std::size_t size;
    bool drop_reply;
  };
  static constexpr std::size_t kUartBuffer = 16;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::vector<std::string> power_cuts_;
  std::optional<int> prepared_;
  bool ram_write_active_ = false;
  std::uint32_t ram_addr_ = 0;
  unsigned ram_chunks_ = 0;
  std::map<BootCommand, unsigned> uses_;                     // commands received so far
  std::map<BootCommand, std::vector<unsigned>> refusals_;    // use numbers to refuse
  std::vector<std::pair<unsigned, unsigned>> data_refusals_;  // (RAM write use number, chunk)
  bool exit_pending_ = false;       // command 0 taken: leaves after answering its status read
  hostport::Time exit_at_ = 0;      // ... or at the latest then
  std::vector<bool> line_programmed_;  // per 512-byte flash line, since its sector's last erase
  std::vector<std::string> flash_faults_;
  unsigned power_ups_ = 0;
  struct PendingDrop {
    std::function<bool(const RegFrame &)> match;
    unsigned left;
    Drop how;
    unsigned every;  // 0: once
  };
  std::vector<PendingDrop> drops_;
};

}  // namespace sim
