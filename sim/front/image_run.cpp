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
  run->chip_ = image::Chip::attach(*run->engine_, world, image::ChipOptions{!o.no_crystal});
  return run;
}

ImageRun::~ImageRun() { hostport::set_mcu(nullptr); }

void ImageRun::power_on(World &world) {
  hostport::set_mcu(chip_.get());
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

int ImageRun::finish(const Options &o, int status, std::ostream &err) const {
  const int stop = engine_->stop_status();
  if (stop != image::kRunning) {
    err << "tavrel-sim: " << engine_->stop_reason() << "\n";
    if (stop == image::kStopStack) status = 3;
    else if (stop == image::kStopExit) status = engine_->exit_code() == 0 ? status : 1;
    else status = 1;
  }
  // A board fault is a program that a real chip would not run as it runs
  // here: the run fails on it. Unmodelled registers fail it when asked.
  bool board_fault = false, unmodelled = false;
  for (const std::string &f : engine_->faults()) {
    const bool u = f.rfind(image::kUnmodelledPrefix, 0) == 0;
    err << "tavrel-sim: " << (u ? "" : "board fault: ") << f << "\n";
    (u ? unmodelled : board_fault) = true;
  }
  if (status == 0 && (board_fault || (unmodelled && o.fail_on_unmodelled))) status = 1;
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
