// Virtual time paced to the wall clock, for the interactive UI and the
// serial-line modes.
#pragma once

#include <chrono>

#include "hostport.h"

namespace sim {

// Virtual time follows the wall clock times a speed factor. A world that fell
// behind (a host too busy to run it) is never raced to catch up.
class Pacer {
  using Clock = std::chrono::steady_clock;

 public:
  enum class Behind {
    // More than a second behind: start again from where the world is.
    Reanchor,
    // On a serial line: at most 30 ms of wall time in one step, then follow
    // on from there, so a time-out cannot fire in a jump before the far
    // end's answer is looked at.
    FollowOn,
  };
  static constexpr double kMaxStepWallNs = 30e6;

  Pacer(double speed, hostport::Time now, Behind behind) : speed_(speed), behind_(behind) { anchor(now); }
  double speed() const { return speed_; }
  void set_speed(double s, hostport::Time now) {
    speed_ = s;
    anchor(now);
  }

  // Virtual time the world should have reached now.
  hostport::Time target(hostport::Time now) {
    using hostport::kMs;
    using hostport::kSec;
    using hostport::Time;
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - wall0_).count();
    const Time t = virt0_ + static_cast<Time>(wall_ns * speed_);
    if (behind_ == Behind::FollowOn) {
      const Time step = static_cast<Time>(kMaxStepWallNs * speed_);
      if (t <= now + step) return t;
      anchor(now + step);
      return now + step;
    }
    if (t <= now + static_cast<Time>(speed_ * kSec)) return t;
    anchor(now);
    return now + static_cast<Time>(speed_ * 100 * kMs);
  }

 private:
  void anchor(hostport::Time now) {
    wall0_ = Clock::now();
    virt0_ = now;
  }
  double speed_;
  Behind behind_;
  Clock::time_point wall0_;
  hostport::Time virt0_ = 0;
};

}  // namespace sim
