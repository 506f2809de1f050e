// What a front end needs of a serial line it shows and carries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

// A serial line carried next to the world (hardware in the loop).
class UiLine {
 public:
  virtual ~UiLine() = default;
  // Waits at most `max_ms` of wall time for the line or for fd `key_fd`.
  virtual void wait(int max_ms, int key_fd) = 0;
  // Carries what has arrived into the world, before it runs on.
  virtual void take_input() = 0;
  // Sends what the world has for the line, after it ran.
  virtual void after_run() {}
  // Lines describing the far end, for the pane beside the LCD.
  virtual std::vector<std::string> pane() const = 0;
  // False for a line beside a simulated far end (the chip's USART1 alone):
  // the robot pane and its keys stay.
  virtual bool far_end() const { return true; }
  // The last frames on the line, oldest first (at most `rows`).
  virtual std::vector<std::string> traffic(std::size_t rows) const {
    (void)rows;
    return {};
  }
};

}  // namespace sim
