// Strict decimal parses for the command line, scenarios and device paths.
#pragma once

#include <string>

namespace sim {

// The whole text must be the number.
bool parse_uint(const std::string &s, unsigned long long max, unsigned long long &out);
bool parse_real(const std::string &s, double &out);

}  // namespace sim
