// Runs tavrel-sim's command line in-process and keeps what it printed; reads what it wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

struct CliResult {
  int status;
  std::string out, err;
};

inline CliResult cli(const std::vector<std::string> &args) {
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = sim::run_cli(argv, out, err);
  return {status, out.str(), err.str()};
}

// A file's whole content.
inline std::string slurp(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
