// Strict decimal parses for the command line, scenarios and device paths,
// and how their words are shown back in error lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// The whole text must be the number.
bool parse_uint(const std::string &s, unsigned long long max, unsigned long long &out);
bool parse_real(const std::string &s, double &out);

// A word of the user's as an error line shows it: control and non-ASCII
// bytes as \xNN (nothing reaches the terminal as a sequence), and cut after
// `max` characters with "..." (a 10 MB token stays one readable line).
constexpr std::size_t kShownMax = 64;
std::string shown(std::string_view s, std::size_t max = kShownMax);

}  // namespace sim
