// The page's files, built into the program (generated from sim/front/web/).
#pragma once

#include <cstddef>
#include <span>

namespace sim {

struct WebAsset {
  const char *path;  // as requested, e.g. "/app.js"
  const char *content_type;
  const unsigned char *data;
  std::size_t size;
};

std::span<const WebAsset> web_assets();

}  // namespace sim
