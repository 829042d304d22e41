// Payload names: UTF-8 to UTF-16, and the rules a name must meet so that the
// launcher can recreate the file under its target directory.
#include "pack.h"

#include <cctype>
#include <cstdio>

#include "base/run_directory_name.h"
#include "payload/cache_stamp.h"
#include "platform/utf8.h"

namespace pack {

// Strict: overlong forms, surrogates, values above U+10FFFF and NUL are refused, so every
// accepted name maps to exactly one UTF-16 string and back.
bool utf8_to_utf16(const std::string &in, std::u16string &out) {
  out.clear();
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    const size_t len = decode_utf8_sequence(bytes + i, in.size() - i, &cp);
    if (len == 0 || cp == 0) return false;
    append_utf16(&out, cp);
    i += len;
  }
  return true;
}

static char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Device names that Windows opens instead of a file, with or without an extension.
static bool is_windows_device_name(const std::string &component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char &c : base) c = ascii_upper(c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '0' && base[3] <= '9';
}

// Returns why a single path component cannot be a payload name component, or "".
std::string check_component(const std::string &component, Target target) {
  if (component.empty()) return "empty path component";
  if (component == "." || component == "..") return "'" + component + "' path component";
  std::u16string units;
  if (!utf8_to_utf16(component, units)) return "name is not valid UTF-8";
  if (component.find('\\') != std::string::npos)
    return "name contains '\\', which the payload uses as its directory separator";
  if (target == Target::Windows) {
    // An ordinary character on Linux; on Windows a drive letter or a stream of another file.
    if (component.find(':') != std::string::npos)
      return "name contains ':', which Windows takes for a drive letter or a stream name";
    for (char c : component) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20) return "name contains a control character, which Windows does not allow";
      if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
        return std::string("name contains '") + c + "', which Windows does not allow";
    }
    if (component.back() == '.' || component.back() == ' ')
      return "name ends in '.' or ' ', which Windows drops";
    if (is_windows_device_name(component)) return "name is a Windows device name";
  }
  return "";
}

// Windows file systems compare names without regard to case; ASCII letters cover the
// names applications ship in practice.
bool windows_names_collide(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A path as it can be shown in a message: bytes that are not printable UTF-8 become \xNN.
std::string display(const std::string &path) {
  std::string out;
  const auto *bytes = reinterpret_cast<const unsigned char *>(path.data());
  for (size_t i = 0; i < path.size();) {
    uint32_t cp = 0;
    const size_t len = decode_utf8_sequence(bytes + i, path.size() - i, &cp);
    if (len > 0 && cp >= 0x20 && cp != 0x7F) {
      out.append(path, i, len);
      i += len;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", bytes[i]);
    out += hex;
    ++i;
  }
  return out;
}

namespace {

// The shortest temporary directory once its trailing separators are dropped: "C:" on Windows,
// the root's empty text on Linux.
size_t shortest_temp_units(Target target) { return target == Target::Windows ? 2 : 0; }

// Process ids: a DWORD on Windows, at most 2^22 on Linux.
size_t longest_pid_digits(Target target) {
  return target == Target::Windows ? RUN_PROCESS_ID_MAX_DIGITS : 7;
}

}  // namespace

size_t max_name_units(Target target) {
  const size_t shortest_directory =
      shortest_temp_units(target) + 1 + RUN_DIRECTORY_NAME_FIXED_UNITS + 1;
  return MAX_TARGET_PATH_UNITS - shortest_directory - 1;
}

size_t temp_room_units(Target target, size_t name_units) {
  const size_t behind_temp =
      1 + RUN_DIRECTORY_NAME_FIXED_UNITS + longest_pid_digits(target) + 1 + name_units;
  return behind_temp >= MAX_TARGET_PATH_UNITS ? 0 : MAX_TARGET_PATH_UNITS - behind_temp;
}

std::string check_name_length(size_t name_units, Target target, std::string *warning) {
  const std::string units = "payload name is " + std::to_string(name_units) + " UTF-16 units long";
  if (name_units > max_name_units(target))
    return units + "; behind the run directory at most " + std::to_string(max_name_units(target)) +
           " fit in the launcher's paths of " + std::to_string(MAX_TARGET_PATH_UNITS) +
           " units (shorten the path below the application directory)";
  const size_t room = temp_room_units(target, name_units);
  if (room < WARN_TEMP_ROOM_UNITS)
    *warning =
        units + "; it leaves " + std::to_string(room) +
        " units for the path of the user's temporary directory, and runs where that is longer "
        "will fail (shorten the path below the application directory)";
  return "";
}

std::string join_path(const std::string &dir, const std::string &rel) {
  if (dir.empty()) return rel;
  if (dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

std::u16string cache_name_of(const std::string &output, Target target) {
  std::string name = output.substr(output.rfind('/') + 1);
  const std::string suffix = ".exe";
  if (name.size() > suffix.size()) {
    std::string tail = name.substr(name.size() - suffix.size());
    for (char &c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == suffix) name.resize(name.size() - suffix.size());
  }
  // The cache directory's name is "<name>-<key>", one component on both systems.
  std::string problem = check_component(name, target);
  for (char c : name)
    if (problem.empty() && static_cast<unsigned char>(c) < 0x20)
      problem = "name contains a control character";
  std::u16string units;
  if (problem.empty() && !utf8_to_utf16(name, units)) problem = "name is not valid UTF-8";
  if (problem.empty() && units.size() >= CACHE_NAME_CAPACITY)
    problem = "name is longer than " + std::to_string(CACHE_NAME_CAPACITY - 1) + " UTF-16 units";
  if (!problem.empty())
    throw PackError(display(output) + ": --cache names the cache directory after the output, but " +
                    problem);
  return units;
}

}  // namespace pack
