// Reads a Sentry envelope back in tests: the header line, then each item's
// header and payload (by its "length" when given, else up to the newline).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct Envelope {
  nlohmann::json header;
  std::vector<std::pair<nlohmann::json, nlohmann::json>> items;
};

inline Envelope ReadEnvelope(const std::string& body) {
  Envelope env;
  size_t pos = 0;
  auto line = [&]() {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    std::string s = body.substr(pos, end - pos);
    pos = end + 1;
    return s;
  };
  env.header = nlohmann::json::parse(line());
  while (pos < body.size()) {
    auto itemHeader = nlohmann::json::parse(line());
    std::string payload;
    if (itemHeader.contains("length")) {
      size_t len = itemHeader["length"].get<size_t>();
      payload = body.substr(pos, len);
      pos += len + 1;
    } else {
      payload = line();
    }
    env.items.emplace_back(itemHeader, nlohmann::json::parse(payload));
  }
  return env;
}

}  // namespace testsupport
