// A string cut at each separator, empty parts kept: a path's components, a search path's
// directories.
#pragma once

#include <string>
#include <vector>

namespace pack {

inline std::vector<std::string> split_at(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace pack
