/*
 * Runs a firmware image in the simulated world and turns the way it ended into an exit status.
 * Loading prepares the flash, creates the engine, then attaches the chip to both engine and world;
 * powering on registers that chip with the host port and hands the world the engine's run loop.
 * After the run, finish combines the scenario's status with the engine's stop and faults, and
 * writes the flash and stack files.
 */
#include "image_run.h"

#include <fstream>

#include "cli.h"
#include "flash_store.h"
#include "periph_unmodelled.h"

namespace sim {

std::unique_ptr<ImageRun> ImageRun::load(const Options &o, World &world, std::string &error) {
  image::EngineOptions eo;
  eo.ram_seed = o.world.seed;
  eo.fail_on_unmodelled = o.fail_on_unmodelled;
  eo.boot0 = o.boot0;
  eo.start_erased = o.gdb_wait;
  if (!o.handset_flash.empty()) {
    // The flash as the file keeps it, with the ELF programmed into it first.
    if (!image::load_flash_file(o.handset_flash, eo.flash, error)) return nullptr;
    if (!o.image.empty()) {
      image::ElfFile elf;
      if (!image::read_elf(o.image, elf, error)) return nullptr;
      image::flash_elf_into(elf, eo.flash);
    }
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<ImageRun> run(new ImageRun);
  run->engine_ = image::Engine::load(o.image, eo, error);
  if (!run->engine_) return nullptr;
  image::ChipOptions co;
  co.crystal = !o.no_crystal;
  co.lsi_hz = o.lsi_hz;
  co.boot0 = o.boot0;
  run->chip_ = image::Chip::attach(*run->engine_, world, co);
  return run;
}

// This body runs before the members are destroyed, so the host port drops its pointer while the
// chip still exists.
ImageRun::~ImageRun() { hostport::set_mcu(nullptr); }

void ImageRun::power_on(World &world) {
  hostport::set_mcu(chip_.get());
  // The image's debounce reads the pin an instruction at a time.
  world.buttons.set_taken_rule(ButtonsModel::Taken::ReadsStop);
  world.power_on([this] { engine_->run(); });
}

std::string stack_report_json(const std::vector<image::StackUse> &stacks) {
  std::string s = "{\"stacks\":[";
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    const image::StackUse &u = stacks[i];
    if (i) s += ",";
    // Free is held at 0 when use exceeds the size: size 512 with deepest 500 gives 12, with
    // deepest 600 gives 0.
    s += "\n  {\"name\":\"" + json_escape(u.name) + "\",\"size\":" + std::to_string(u.size) +
         ",\"deepest\":" + std::to_string(u.deepest) + ",\"free\":" +
         std::to_string(u.size >= u.deepest ? u.size - u.deepest : 0) + "}";
  }
  return s + "\n]}\n";
}

int image_run_status(int status, int stop, int exit_code, const std::vector<std::string> &faults,
                     bool fail_on_unmodelled) {
  // An abnormal stop overrides the scenario's status, so 4 becomes 3 on a stack stop. An exit with
  // code 0 falls through and keeps it.
  if (stop == image::kStopStack) return 3;
  if (stop == image::kStopExit && exit_code != 0) return 1;
  if (stop != image::kRunning && stop != image::kStopExit) return 1;
  // A board fault is a program that a real chip would not run as it runs
  // here: the run fails on it. Unmodelled registers fail it when asked.
  for (const std::string &f : faults) {
    const bool unmodelled = f.rfind(image::kUnmodelledPrefix, 0) == 0;
    // Faults replace only a 0: a run already at 4 stays 4.
    if (status == 0 && (!unmodelled || fail_on_unmodelled)) status = 1;
  }
  return status;
}

int ImageRun::finish(const Options &o, int status, std::ostream &err, bool &files_ok) const {
  if (engine_->stop_status() != image::kRunning) err << "tavrel-sim: " << engine_->stop_reason() << "\n";
  const std::vector<std::string> faults = engine_->faults();
  for (const std::string &f : faults)
    err << "tavrel-sim: " << (f.rfind(image::kUnmodelledPrefix, 0) == 0 ? "" : "board fault: ") << f << "\n";
  status = image_run_status(status, engine_->stop_status(), engine_->exit_code(), faults, o.fail_on_unmodelled);
  if (!o.handset_flash.empty()) {
    std::string error;
    if (!image::save_flash_file(o.handset_flash, engine_->flash_contents(), error)) {
      err << "tavrel-sim: " << error << "\n";
      if (status == 0) status = 2;
    }
  }
  if (!o.stack_report.empty()) {
    const std::string json = stack_report_json(engine_->stack_report());
    // Told through files_ok, not status: run_cli makes it 2 if the status is still 0.
    if (!write_whole_file(o.stack_report, json.data(), json.size(), err)) files_ok = false;
  }
  return status;
}

}  // namespace sim
