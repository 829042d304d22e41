// The Windows version resource: --version-info KEY=VALUE pairs checked and turned into the
// numbers and strings that pe_writer.cpp writes as the VS_VERSIONINFO resource, unit for unit.
#include "pack.h"

namespace pack {

namespace {

// The keys in the order the resource lists them.
const char *const VERSION_KEYS[] = {"CompanyName",    "FileDescription",  "FileVersion",
                                    "LegalCopyright", "OriginalFilename", "ProductName",
                                    "ProductVersion"};
constexpr size_t VERSION_KEY_COUNT = sizeof VERSION_KEYS / sizeof VERSION_KEYS[0];

// A value's length counts against the resource's 16-bit block sizes: seven of this many units
// still fit.
constexpr size_t MAX_VALUE_UNITS = 4000;

std::string known_keys() {
  std::string text;
  for (const char *key : VERSION_KEYS) text += (text.empty() ? "" : ", ") + std::string(key);
  return text;
}

int key_index(const std::string &key) {
  for (size_t i = 0; i < VERSION_KEY_COUNT; ++i)
    if (key == VERSION_KEYS[i]) return static_cast<int>(i);
  return -1;
}

// One to four numbers from 0 to 65535 joined by dots, optionally followed by text that starts
// with neither a digit nor a dot ("1.2.3", "2.0-beta", "10.4 (build 7)"). The numbers become
// the resource's numeric version; missing ones are 0.
bool parse_version_numbers(const std::string &text, uint16_t numbers[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
      if (value > 65535) return false;
    }
    numbers[part] = static_cast<uint16_t>(value);
    if (at == text.size() || text[at] != '.') break;
    ++at;  // a dot must be followed by the next number
    if (part == 3) return false;
  }
  return at == text.size() || (text[at] != '.' && (text[at] < '0' || text[at] > '9'));
}

}  // namespace

VersionInfo parse_version_info(const std::vector<std::string> &assignments) {
  VersionInfo info;
  std::string raw[VERSION_KEY_COUNT];
  std::u16string values[VERSION_KEY_COUNT];
  bool given[VERSION_KEY_COUNT] = {};
  for (const std::string &assignment : assignments) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0)
      throw PackError("--version-info expects KEY=VALUE, not '" + display(assignment) + "'");
    const std::string key = assignment.substr(0, eq);
    const std::string value = assignment.substr(eq + 1);
    const int index = key_index(key);
    if (index < 0)
      throw PackError("--version-info: unknown key '" + display(key) + "'; the keys are " +
                      known_keys());
    if (given[index]) throw PackError("--version-info: " + key + " is given twice");
    if (value.empty()) throw PackError("--version-info: " + key + " has no value");
    if (!utf8_to_utf16(value, values[index]))
      throw PackError("--version-info: the value of " + key + " is not valid UTF-8");
    if (values[index].size() > MAX_VALUE_UNITS)
      throw PackError("--version-info: the value of " + key + " is longer than " +
                      std::to_string(MAX_VALUE_UNITS) + " characters");
    raw[index] = value;
    given[index] = true;
  }
  for (size_t i = 0; i < VERSION_KEY_COUNT; ++i) {
    if (!given[i]) continue;
    const std::string key = VERSION_KEYS[i];
    if (key == "FileVersion" || key == "ProductVersion") {
      uint16_t *numbers = key == "FileVersion" ? info.file_version : info.product_version;
      if (!parse_version_numbers(raw[i], numbers))
        throw PackError("--version-info: " + key + " '" + display(raw[i]) +
                        "' is not a version: it must begin with one to four numbers from 0 to "
                        "65535 joined by dots, as in 1.2.3 or 1.2.3-beta");
    }
    info.strings.emplace_back(key, values[i]);
  }
  // A product without a version of its own carries the file's.
  if (!given[key_index("ProductVersion")])
    for (int i = 0; i < 4; ++i) info.product_version[i] = info.file_version[i];
  return info;
}

}  // namespace pack
