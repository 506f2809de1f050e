// Scenario steps that many tests share.
#pragma once

#include <string>

namespace walks {

// From power-on through the radio menu to connecting on channel 108 (RIGHT
// pressed on "108"); a scenario goes on from there.
inline const std::string kConnectOn108 = R"(until lcd 0 ~ "MAIN MENU" within 5000
press RIGHT
until lcd 0 ~ "CONNECTION MENU" within 2000
press RIGHT
until lcd 0 ~ "RADIO MENU" within 2000
press DOWN
until lcd 1 ~ "Scan for" within 2000
press DOWN
until lcd 1 ~ "Select a robot" within 2000
press RIGHT
until lcd 0 ~ "SELECT ROBOT" within 2000
until lcd 1 ~ "Kelvora" within 1000
press RIGHT
until lcd 0 ~ "SELECT CHANNEL" within 2000
until lcd 1 "108" within 1000
press RIGHT
)";

}  // namespace walks
