// JSON as the simulator writes it (logs, robot state): compact, keys in the
// order given, and bytes outside printable ASCII as \u00XX escapes, so an
// LCD line's odd codes (the placeholder glyph among them) stay visible and
// every line is valid JSON.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::ordered_json;

// A byte string as a JSON string value: each byte is the code point of the
// same number, so no byte sequence is refused as bad UTF-8.
Json json_bytes(std::string_view bytes);

// Compact text of `j`.
std::string json_dump(const Json &j);

}  // namespace sim
