#include "image_run.h"

#include <fstream>

#include "cli.h"
#include "periph_unmodelled.h"

namespace sim {

std::unique_ptr<ImageRun> ImageRun::load(const Options &o, World &world, std::string &error) {
  image::EngineOptions eo;
  eo.ram_seed = o.world.seed;
  eo.fail_on_unmodelled = o.fail_on_unmodelled;
  std::unique_ptr<ImageRun> run(new ImageRun);
  run->engine_ = image::Engine::load(o.image, eo, error);
  if (!run->engine_) return nullptr;
  run->chip_ = image::Chip::attach(*run->engine_, world, image::ChipOptions{!o.no_crystal, o.lsi_hz});
  return run;
}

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
    s += "\n  {\"name\":\"" + json_escape(u.name) + "\",\"size\":" + std::to_string(u.size) +
         ",\"deepest\":" + std::to_string(u.deepest) + ",\"free\":" +
         std::to_string(u.size >= u.deepest ? u.size - u.deepest : 0) + "}";
  }
  return s + "\n]}\n";
}

int image_run_status(int status, int stop, int exit_code, const std::vector<std::string> &faults,
                     bool fail_on_unmodelled) {
  if (stop == image::kStopStack) return 3;
  if (stop == image::kStopExit && exit_code != 0) return 1;
  if (stop != image::kRunning && stop != image::kStopExit) return 1;
  // A board fault is a program that a real chip would not run as it runs
  // here: the run fails on it. Unmodelled registers fail it when asked.
  for (const std::string &f : faults) {
    const bool unmodelled = f.rfind(image::kUnmodelledPrefix, 0) == 0;
    if (status == 0 && (!unmodelled || fail_on_unmodelled)) status = 1;
  }
  return status;
}

int ImageRun::finish(const Options &o, int status, std::ostream &err) const {
  if (engine_->stop_status() != image::kRunning) err << "tavrel-sim: " << engine_->stop_reason() << "\n";
  const std::vector<std::string> faults = engine_->faults();
  for (const std::string &f : faults)
    err << "tavrel-sim: " << (f.rfind(image::kUnmodelledPrefix, 0) == 0 ? "" : "board fault: ") << f << "\n";
  status = image_run_status(status, engine_->stop_status(), engine_->exit_code(), faults, o.fail_on_unmodelled);
  if (!o.stack_report.empty()) {
    std::ofstream f(o.stack_report, std::ios::binary | std::ios::trunc);
    f << stack_report_json(engine_->stack_report());
    if (!f) {
      err << "tavrel-sim: cannot write " << o.stack_report << "\n";
      if (status == 0) status = 2;
    }
  }
  return status;
}

}  // namespace sim
