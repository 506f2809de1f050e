// tavrel-sim --image: the flashable ELF run on the image engine, with the
// chip's register models between it and the World.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "chip.h"
#include "engine.h"
#include "options.h"
#include "world.h"

namespace sim {

class ImageRun {
 public:
  // Loads the ELF and attaches the chip to `world`; nullptr with a one-line
  // reason in `error` when the file is no image for this board.
  static std::unique_ptr<ImageRun> load(const Options &o, World &world, std::string &error);
  ~ImageRun();
  ImageRun(const ImageRun &) = delete;
  ImageRun &operator=(const ImageRun &) = delete;

  // Powers the handset on running the image (in place of the host firmware).
  void power_on(World &world);
  // Non-zero once the engine stopped the run.
  int stopped() const { return engine_->stop_status(); }
  // After the run: the engine's stop line, the board faults and the
  // unmodelled registers on `err`, the stack report file. Returns the exit
  // status the run ends with, given the one it had.
  int finish(const Options &o, int status, std::ostream &err, bool &files_ok) const;
  image::Engine &engine() { return *engine_; }
  image::Chip &chip() { return *chip_; }

 private:
  ImageRun() = default;
  std::unique_ptr<image::Engine> engine_;
  std::unique_ptr<image::Chip> chip_;
};

// The exit status of an image run that had `status` by its scenario: 3 for a
// stack overflow stop, 1 for another stop, a failing semihosting exit, a
// board fault, or (when asked) an unmodelled register.
int image_run_status(int status, int stop, int exit_code, const std::vector<std::string> &faults,
                     bool fail_on_unmodelled);

// The stack report as one JSON document.
std::string stack_report_json(const std::vector<image::StackUse> &stacks);

}  // namespace sim
