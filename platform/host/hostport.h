// The host port's face towards the simulated world and the test runner.
//
// One simulated CPU in virtual time: exactly one context runs at a time (a
// firmware thread, an interrupt handler run by an event, or the world). Time
// moves only when the CPU is idle, or when code charges it (pin reads).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hostport {

using Time = std::uint64_t;  // virtual nanoseconds since power-on
inline constexpr Time kUs = 1'000;
inline constexpr Time kMs = 1'000'000;
inline constexpr Time kSec = 1'000'000'000;

// Cost of one GPIO input read: a pass of the board's debounce loop, as the
// image engine's cycle table counts it (the load 2, four instructions 4, two
// taken branches 2 x 3, the APB2 bridge at 36 MHz 2, the fetches of the two
// branches at 2 flash wait states 4): 17 cycles at 72 MHz, 236.1 ns, taken
// as 236 ns. 225000 reads of the debounce take 53.1 ms.
inline constexpr Time kPinReadCycles = 17, kCoreHz = 72'000'000;
inline constexpr Time kPinReadCost = kPinReadCycles * kSec / kCoreHz;

// Time one byte occupies a UART line: 10 bit times (8N1).
constexpr Time uart_byte_time(std::uint32_t baud) { return (10 * kSec + baud / 2) / baud; }

// Character framing of a UART, decoded from the control words it was started
// with.
struct UartFraming {
  std::uint32_t baud = 115200;
  int data_bits = 8;          // 7, 8 or 9; the parity bit not counted
  char parity = 'N';          // 'N' none, 'E' even, 'O' odd
  int stop_half_bits = 2;     // 1, 2, 3, 4: 0.5, 1, 1.5 or 2 stop bits
  bool flow_control = false;  // RTS or CTS handshake on
  bool operator==(const UartFraming &) const = default;
  // "8N1", "8E2", "7O1.5", with " RTS/CTS" when the handshake is on.
  std::string name() const;
};

// Time one character occupies the line with this framing, start bit included.
constexpr Time uart_char_time(const UartFraming &f) {
  const Time half_bits = 2 * (1 + f.data_bits + (f.parity != 'N' ? 1 : 0)) + f.stop_half_bits;
  return (half_bits * kSec + f.baud) / (2 * f.baud);
}

// The devices around the MCU. The simulated world implements it; the host
// drivers call it at the virtual time the MCU would see the effect.
class Board {
 public:
  virtual ~Board() = default;
  // Level an outside device drives onto an input pin (port 0..4 = A..E), or
  // nullopt when nothing drives it (pull resistors or floating then decide).
  virtual std::optional<bool> pin_input(int port, int pin) = 0;
  // Virtual time until which the answer pin_input gives now stays the same,
  // unless the device says otherwise through pin_inputs_changed(). Lets the
  // host port answer a run of reads of a steady pin without asking again;
  // 0 promises nothing.
  virtual Time pin_input_steady_until(int port, int pin) {
    (void)port, (void)pin;
    return 0;
  }
  // Seed of the level that an input nobody drives, without pull resistor,
  // reads: a pseudo-random one at every read, as a floating pin picks up noise.
  virtual std::uint32_t floating_pin_seed() { return 1; }
  // The MCU changed an output pin.
  virtual void pin_output(int port, int pin, bool level) = 0;
  // I2C: does a device answer at this 7-bit address; a whole write transfer.
  virtual bool i2c_ack(std::uint8_t addr) = 0;
  virtual void i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) = 0;
  // UART n (1 = SD1, 2 = SD2) was started at this bit rate.
  virtual void uart_started(int uart, std::uint32_t baud) { (void)uart, (void)baud; }
  // The framing UART n was started with (called just before uart_started).
  virtual void uart_framing(int uart, const UartFraming &framing) { (void)uart, (void)framing; }
  // A byte finished leaving the MCU on UART n.
  virtual void uart_tx(int uart, std::uint8_t byte) = 0;
  // One SPI byte on bus n (2 = SPI2); returns MISO.
  virtual std::uint8_t spi_exchange(int spi, std::uint8_t mosi) = 0;
  // SPI bus n was started at this bit rate (the card checks its
  // identification clock; traces draw its clock).
  virtual void spi_clock(int spi, std::uint32_t hz) { (void)spi, (void)hz; }
  // SPI bus n's clock polarity and phase (mode = 2 CPOL + CPHA), told with
  // spi_clock: a device that samples in another mode misreads every bit.
  virtual void spi_mode(int spi, int mode) { (void)spi, (void)mode; }
  // 12-bit conversion of ADC input channel.
  virtual std::uint16_t adc_sample(int channel) = 0;
};

// ---- Run control, for the world (scenario runner, UI, test body) ----------

// Resets the kernel, the drivers and every firmware global, then starts
// `entry` as the kernel's main thread (priority 64). The world keeps running;
// nothing of the firmware runs until run_until.
void power_on(Board &board, std::function<void()> entry);
// Ends every firmware thread; the world must hold the CPU (it does between
// run_until calls). Safe to call when not powered.
void power_off();
bool powered();

// Lets the firmware and the models run until virtual time `deadline`, or,
// with wake_on_poke, until a model calls poke_world(). Returns the time
// reached. Must be called from the world.
Time run_until(Time deadline, bool wake_on_poke = false);
// Runs until `deadline` or until cond() holds, checked at every poke_world()
// where the world would be woken. cond must only read the models' state: it
// runs in whatever context holds the CPU then.
Time run_until(Time deadline, const std::function<bool()> &cond);

// Current virtual time.
Time now();

// ---- For the models ---------------------------------------------------------

// Interrupt level of an event, in the board's priority order: every device
// interrupt (UARTs, the tick, the models' answers) is above the EXTI lines,
// whose handler runs a button's debounce for tens of milliseconds. A device
// event due during that handler runs at its own time, nested in it; an EXTI
// event waits until the handler has returned.
enum class IrqLevel { Device, Ext };

// Runs fn at virtual time `at` (not before now), in interrupt context. Events
// are ordered by time, then by the order they were posted.
void post(Time at, std::function<void()> fn, IrqLevel level = IrqLevel::Device);
// A byte arrives complete at the MCU's receiver of UART n (now).
void uart_rx(int uart, std::uint8_t byte);
// A device changed the level it drives onto a pin (port 0..4 = A..E): the
// external interrupt lines latch the edge as the hardware would.
void pin_edge(int port, int pin, bool level);
// The MCU as the World's devices reach it when something else than the host
// port's drivers runs the firmware (the image engine's register models).
class McuSink {
 public:
  virtual ~McuSink() = default;
  virtual void uart_rx(int uart, std::uint8_t byte) = 0;
  virtual void pin_edge(int port, int pin, bool level) = 0;
};
// While set, uart_rx and pin_edge go to `sink` and not to the host drivers;
// nullptr gives them back.
void set_mcu(McuSink *sink);
// Wakes a world waiting in run_until(..., true).
void poke_world();
// A device changed its plan for the levels it drives (for instance a press
// was added): earlier pin_input_steady_until answers no longer hold.
void pin_inputs_changed();

// ---- Introspection, for the UI and tests ------------------------------------
struct Stats {
  std::uint64_t host_switches = 0;  // switches between the contexts' stacks
  std::uint64_t events = 0;
  std::uint64_t context_switches = 0;  // firmware context switches
};
Stats stats();
// Level the firmware would read on a pin now (no time charged).
bool pin_level(int port, int pin);
// What the firmware did since power-on that would break on the board (a
// peripheral's signal on a pin in another mode), each text once.
const std::vector<std::string> &board_faults();
// For tests: a pin's four configuration bits, as if the firmware had
// written them into CRL or CRH.
void set_pin_config(int port, int pin, unsigned cfg);

}  // namespace hostport
