// Deterministic benchmark corpus shaped like a packaged desktop application: one large main
// library, a few dozen runtime libraries and extension modules, and some eight hundred small
// script, table and data files a few directories deep. Content is a seeded mix of code-like,
// text-like and incompressible bytes that compresses about 4:1, never all-zero and never random.
//
//   ombrix-bench-corpus tree DIR [SCALE]
//       writes every file except the main library below DIR; SCALE (default 1) divides every
//       size, for a smaller corpus of the same shape (profiling under an instruction counter)
//   ombrix-bench-corpus main FIXTURE OUT SIZE
//       writes OUT: the fixture library's bytes followed by code-like filler up to SIZE bytes
//       (the loader never maps bytes past the end of the image, so the library stays loadable)
//   ombrix-bench-corpus scaling DIR FILES DIRECTORIES
//       writes FILES small script files (200 to 4,000 bytes) spread evenly over DIRECTORIES
//       directories, in groups of ten below one of a tenth as many top directories: how the
//       unpacking grows with the number of files and directories alone
//   ombrix-bench-corpus libraries DIR COUNT SIZE
//       writes COUNT code-like files of SIZE bytes, each its own content, below DIR/lib: a tree
//       whose unpacking is bound by decoding
//   ombrix-bench-corpus sample KIND SIZE
//       writes SIZE bytes of one content kind (0 binary ... 7 image) to stdout, for calibrating
//       the mix against a compressor
//
// Only integer arithmetic, and at most one draw from the generator per expression: the same
// corpus comes out on every machine and compiler.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
  bool chance(uint32_t per_mille) { return below(1000) < per_mille; }
};

uint64_t hash_text(const std::string &text) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Ranks drawn with weight 1/(rank+1): a few tokens are common, most are rare.
struct Zipf {
  std::vector<uint64_t> cumulative;
  explicit Zipf(size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) cumulative.push_back(sum += (1ull << 32) / (i + 1));
  }
  size_t pick(Rng &rng) const {
    uint64_t x = rng.next() % cumulative.back();
    return std::upper_bound(cumulative.begin(), cumulative.end(), x) - cumulative.begin();
  }
};

std::string make_word(Rng &rng, int min_length, int max_length) {
  static const char consonants[] = "bcdfghjklmnprstvwxz";
  static const char vowels[] = "aeiouy";
  int length = min_length + static_cast<int>(rng.below(max_length - min_length + 1));
  std::string word;
  for (int i = 0; i < length; ++i)
    word += (i % 2 == 0) ? consonants[rng.below(sizeof consonants - 1)]
                         : vowels[rng.below(sizeof vowels - 1)];
  return word;
}

// Shared by every file, as a language's keywords and a platform's instruction encodings are.
struct Dictionaries {
  std::vector<std::string> words;
  std::vector<std::string> opcodes;
  Zipf word_rank{4000};
  Zipf opcode_rank{600};
  Dictionaries() {
    Rng rng(0x0b7e15162);
    static const char *keywords[] = {
        "set",    "proc",   "if",    "return",  "namespace", "variable", "expr",  "foreach",
        "switch", "string", "list",  "lappend", "incr",      "upvar",    "eval",  "else",
        "elseif", "while",  "dict",  "array",   "global",    "catch",    "error", "info",
        "exists", "bind",   "event", "option",  "configure", "widget",   "style"};
    for (const char *k : keywords) words.push_back(k);
    while (words.size() < 4000) words.push_back(make_word(rng, 2, 11));
    while (opcodes.size() < 600) {
      std::string op;
      int length = 1 + static_cast<int>(rng.below(8));
      for (int i = 0; i < length; ++i) op += static_cast<char>(rng.below(256));
      opcodes.push_back(op);
    }
  }
};

const Dictionaries &dictionaries() {
  static Dictionaries d;
  return d;
}

void put32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// ---- Content kinds ------------------------------------------------------------------------------

void add_code(std::string &out, Rng &rng, size_t size) {
  const Dictionaries &d = dictionaries();
  std::vector<uint32_t> targets(64);
  for (uint32_t &t : targets) t = rng.below(1u << 20);
  while (out.size() < size) {
    out += d.opcodes[rng.below(8)];  // prologue
    size_t function_end = out.size() + 64 + rng.below(400);
    while (out.size() < function_end) {
      out += d.opcodes[d.opcode_rank.pick(rng)];
      if (rng.chance(90)) {
        uint32_t kind = rng.below(10);
        if (kind < 6)
          put32(out, targets[rng.below(64)]);
        else if (kind < 9)
          put32(out, rng.below(256));
        else
          put32(out, static_cast<uint32_t>(rng.next()));
      }
    }
    out += '\xc3';
    while (out.size() % 16 != 0) out += '\xcc';
  }
}

void add_strings(std::string &out, Rng &rng, size_t size) {
  const Dictionaries &d = dictionaries();
  while (out.size() < size) {
    // Symbol names share their module's prefix.
    if (rng.chance(700)) out += d.words[100 + rng.below(16)] + "__";
    int parts = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < parts; ++i) {
      if (i) out += '_';
      out += d.words[d.word_rank.pick(rng)];
    }
    out += '\0';
  }
}

void add_pointers(std::string &out, Rng &rng, size_t size) {
  uint64_t address = 0x180000000ull + (rng.next() & 0xfffff0);
  while (out.size() < size) {
    address += 8 + 16 * rng.below(32);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(address >> (8 * i));
  }
}

void add_sparse(std::string &out, Rng &rng, size_t size) {
  while (out.size() < size) out += rng.chance(40) ? static_cast<char>(1 + rng.below(255)) : '\0';
}

void add_noise(std::string &out, Rng &rng, size_t size) {
  while (out.size() < size) out += static_cast<char>(rng.next());
}

// A compiled library: header, then code, read-only data and data in realistic proportions.
void add_binary(std::string &out, Rng &rng, size_t size) {
  out += "\x7f"
         "BIN";
  add_sparse(out, rng, std::min(size, out.size() + 1024));
  while (out.size() < size) {
    size_t room = size - out.size();
    size_t part = std::min(room, static_cast<size_t>(8192 + rng.below(120000)));
    uint32_t kind = rng.below(100);
    size_t end = out.size() + part;
    if (kind < 34)
      add_code(out, rng, end);
    else if (kind < 56)
      add_strings(out, rng, end);
    else if (kind < 64)
      add_pointers(out, rng, end);
    else if (kind < 99)
      add_sparse(out, rng, end);
    else
      add_noise(out, rng, end);
  }
}

void add_script(std::string &out, Rng &rng, size_t size) {
  const Dictionaries &d = dictionaries();
  int indent = 0;
  while (out.size() < size) {
    indent = std::max(0, std::min(5, indent + static_cast<int>(rng.below(3)) - 1));
    out.append(4 * indent, ' ');
    if (rng.chance(120)) {
      out += "# ";
      int n = 3 + static_cast<int>(rng.below(10));
      for (int i = 0; i < n; ++i) out += d.words[d.word_rank.pick(rng)] + ' ';
    } else {
      int n = 1 + static_cast<int>(rng.below(8));
      for (int i = 0; i < n; ++i) {
        uint32_t form = rng.below(20);
        const std::string &w = d.words[d.word_rank.pick(rng)];
        if (form == 0)
          out += '$' + w;
        else if (form == 1)
          out += '{' + w + '}';
        else if (form == 2)
          out += '[' + w + ' ' + d.words[d.word_rank.pick(rng)] + ']';
        else if (form == 3)
          out += std::to_string(rng.below(1000));
        else if (form == 4)
          out += '"' + w + '"';
        else
          out += w;
        out += i + 1 < n ? " " : "";
      }
      if (rng.chance(150)) out += " {";
      if (rng.chance(100)) out += '}';
    }
    out += '\n';
  }
}

void add_zone_table(std::string &out, Rng &rng, size_t size, const std::string &name) {
  static const char *abbreviations[] = {"LMT", "-03", "-04", "CET", "CEST", "EST", "EDT", "+05"};
  out += "# created by a generator - do not edit\n\nset ZoneData(:" + name + ") {\n";
  int64_t when = -2524521600 + rng.below(100000000);
  int32_t offsets[] = {-14400, -10800, 3600, 7200, 19800, -18000};
  while (out.size() < size) {
    when += 10000000 + rng.below(30000000);
    bool dst = rng.chance(500);
    int32_t offset = offsets[rng.below(6)] + dst * 3600;
    const char *abbreviation = abbreviations[rng.below(8)];
    out += "    {" + std::to_string(when) + ' ' + std::to_string(offset) + ' ' + (dst ? '1' : '0') +
           ' ' + abbreviation + "}\n";
  }
  out += "}\n";
}

void add_encoding_table(std::string &out, Rng &rng, size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  out += "# Encoding file: generated, single-byte\nS\n003F 0 1\n00\n";
  uint32_t code = rng.below(0x3000);
  while (out.size() < size) {
    for (int i = 0; i < 16; ++i) {
      code = rng.chance(850) ? code + 1 : rng.below(0x10000);
      for (int s = 12; s >= 0; s -= 4) out += hex[(code >> s) & 15];
    }
    out += '\n';
  }
}

void add_json(std::string &out, Rng &rng, size_t size) {
  const Dictionaries &d = dictionaries();
  out += "{\n";
  while (out.size() < size) {
    out += "  \"" + d.words[d.word_rank.pick(rng)] + "\": {\n";
    int n = 2 + static_cast<int>(rng.below(6));
    for (int i = 0; i < n; ++i) {
      char colour[16];
      std::snprintf(colour, sizeof colour, "#%06X", static_cast<unsigned>(rng.below(1u << 24)));
      const std::string &key = d.words[d.word_rank.pick(rng)];
      uint32_t gray = rng.below(100);
      out += "    \"" + key + "_color\": [\"" + colour + "\", \"gray" + std::to_string(gray) +
             "\"],\n";
    }
    out += "  },\n";
  }
  out += "}\n";
}

void add_certificates(std::string &out, Rng &rng, size_t size) {
  static const char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const Dictionaries &d = dictionaries();
  while (out.size() < size) {
    const std::string &name = d.words[d.word_rank.pick(rng)];
    const std::string &organisation = d.words[d.word_rank.pick(rng)];
    out += "\n# Issuer: CN=" + name + " Root O=" + organisation + "\n-----BEGIN CERTIFICATE-----\n";
    int lines = 12 + static_cast<int>(rng.below(20));
    for (int l = 0; l < lines; ++l) {
      for (int i = 0; i < 64; ++i) out += base64[rng.below(64)];
      out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
  }
}

// A font or an icon: tables of small numbers between compressed glyph data.
void add_font(std::string &out, Rng &rng, size_t size) {
  while (out.size() < size) {
    size_t end = std::min(size, out.size() + 512 + rng.below(4096));
    if (rng.chance(550))
      add_noise(out, rng, end);
    else
      add_pointers(out, rng, end);
  }
}

enum class Kind { binary, script, zone, encoding, json, certificates, font, image };

void generate(std::string &out, Kind kind, size_t size, const std::string &name) {
  Rng rng(hash_text(name));
  out.clear();
  switch (kind) {
    case Kind::binary:
      add_binary(out, rng, size);
      break;
    case Kind::script:
      add_script(out, rng, size);
      break;
    case Kind::zone:
      add_zone_table(out, rng, size, name);
      break;
    case Kind::encoding:
      add_encoding_table(out, rng, size);
      break;
    case Kind::json:
      add_json(out, rng, size);
      break;
    case Kind::certificates:
      add_certificates(out, rng, size);
      break;
    case Kind::font:
      add_font(out, rng, size);
      break;
    case Kind::image:
      out += "\x89IMG";
      add_noise(out, rng, size);
      break;
  }
  out.resize(size);
}

// ---- The tree -------------------------------------------------------------------------------------

struct File {
  std::string path;
  Kind kind;
  uint64_t weight;  // relative size within its group
};

// Sizes within a group follow the weights and add up to the group's total exactly.
void assign_sizes(std::vector<File> &files, uint64_t total, std::vector<uint64_t> &sizes) {
  uint64_t sum = 0;
  for (const File &f : files) sum += f.weight;
  uint64_t given = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    uint64_t s = i + 1 == files.size() ? total - given : total * files[i].weight / sum;
    sizes.push_back(s);
    given += s;
  }
}

std::string capitalised(std::string w) {
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

void make_parents(const std::string &path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') {
      std::string dir = path.substr(0, i);
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        std::exit(1);
      }
    }
}

void write_file(const std::string &path, const std::string &bytes) {
  make_parents(path);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

struct Group {
  std::vector<File> files;
  uint64_t total;
};

std::vector<Group> layout() {
  Rng rng(0x5eed);
  auto w = [&rng](uint64_t base) { return base / 2 + rng.below(static_cast<uint32_t>(base)); };
  std::vector<Group> groups;

  // Top directory: the runtime libraries and extension modules beside the main library.
  Group top{{}, 104255240 - 83822080};
  const std::pair<const char *, uint64_t> libraries[] = {
      {"runtime313.so", 6200}, {"runtime3.so", 70},   {"crypto3.so", 5100},  {"tls3.so", 780},
      {"ffi8.so", 40},         {"sqlstore.so", 1600}, {"script86.so", 1900}, {"widget86.so", 1550},
      {"cxxrt140.so", 110},    {"cxxrt140_1.so", 50}, {"deflate1.so", 95}};
  for (const auto &l : libraries) top.files.push_back({l.first, Kind::binary, l.second * 1000});
  for (int i = 0; i < 20; ++i)
    top.files.push_back({"_ext" + std::to_string(i) + ".ext", Kind::binary, w(150000)});
  groups.push_back(top);

  // Script library: scripts and an index, encoding tables, message catalogs, zone files in
  // regions and sub-regions, two small packages.
  Group scripts{{}, 3162778};
  for (int i = 0; i < 9; ++i)
    scripts.files.push_back({"scripts/" + make_word(rng, 4, 8) + ".tcl", Kind::script, w(30000)});
  scripts.files.push_back({"scripts/tclIndex", Kind::script, 6000});
  for (int i = 0; i < 82; ++i)
    scripts.files.push_back(
        {"scripts/encoding/cp" + std::to_string(800 + i) + ".enc", Kind::encoding, w(4500)});
  for (int i = 0; i < 127; ++i)
    scripts.files.push_back(
        {"scripts/msgs/" + make_word(rng, 2, 2) + "_" + std::to_string(i) + ".msg", Kind::script,
         w(1000)});
  std::vector<std::string> regions;
  for (int i = 0; i < 11; ++i) regions.push_back(capitalised(make_word(rng, 4, 9)));
  for (int i = 0; i < 609; ++i) {
    std::string dir = "scripts/tzdata/" + regions[rng.below(11)] + "/";
    if (i % 9 == 0) dir += "Sub" + std::to_string(rng.below(2)) + "/";  // 4 directories deep
    dir += capitalised(make_word(rng, 4, 12)) + "_" + std::to_string(i);
    scripts.files.push_back({dir, Kind::zone, w(2400)});
  }
  for (const char *package : {"opt0.4", "http1.0"}) {
    scripts.files.push_back(
        {std::string("scripts/") + package + "/pkgIndex.tcl", Kind::script, 700});
    scripts.files.push_back(
        {std::string("scripts/") + package + "/" + make_word(rng, 4, 6) + ".tcl", Kind::script,
         w(20000)});
  }
  groups.push_back(scripts);

  Group widgets{{}, 851433};
  for (int i = 0; i < 32; ++i)
    widgets.files.push_back({"widgets/" + make_word(rng, 3, 9) + ".tcl", Kind::script, w(16000)});
  widgets.files.push_back({"widgets/tclIndex", Kind::script, 5000});
  for (int i = 0; i < 24; ++i)
    widgets.files.push_back(
        {"widgets/ttk/" + make_word(rng, 4, 9) + ".tcl", Kind::script, w(6000)});
  for (int i = 0; i < 18; ++i)
    widgets.files.push_back({"widgets/msgs/" + make_word(rng, 2, 2) + std::to_string(i) + ".msg",
                             Kind::script, w(3000)});
  for (int i = 0; i < 12; ++i)
    widgets.files.push_back({"widgets/images/" + make_word(rng, 4, 8) + std::to_string(i) + ".gif",
                             Kind::image, w(4000)});
  widgets.files.push_back({"widgets/license.terms", Kind::script, 2300});
  widgets.files.push_back({"widgets/README", Kind::script, 1500});
  groups.push_back(widgets);

  Group modules{{}, 276516};
  const char *module_paths[] = {"modules8/8.4/platform-1.0.19.tm",
                                "modules8/8.4/platform/shell-1.1.4.tm",
                                "modules8/8.5/msgcat-1.7.1.tm", "modules8/8.5/tcltest-2.5.7.tm",
                                "modules8/8.6/http-2.9.8.tm"};
  for (const char *p : module_paths) modules.files.push_back({p, Kind::script, w(50000)});
  groups.push_back(modules);

  Group imaging{{}, 11248640};
  for (int i = 0; i < 6; ++i)
    imaging.files.push_back(
        {"imaging/_" + make_word(rng, 4, 8) + ".ext", Kind::binary, w(2000000)});
  groups.push_back(imaging);

  groups.push_back({{{"crypto/_rust.ext", Kind::binary, 1}}, 9897472});
  groups.push_back(
      {{{"charset/md.ext", Kind::binary, 16}, {"charset/md__mypyc.ext", Kind::binary, 284}},
       307200});

  Group theme{{}, 372011};
  for (int i = 0; i < 3; ++i)
    theme.files.push_back(
        {"theme/assets/fonts/" + make_word(rng, 5, 9) + ".otf", Kind::font, 100000});
  theme.files.push_back({"theme/assets/icons/app_icon.ico", Kind::font, 20000});
  for (int i = 0; i < 4; ++i)
    theme.files.push_back(
        {"theme/assets/themes/" + make_word(rng, 4, 8) + ".json", Kind::json, 6000});
  groups.push_back(theme);

  groups.push_back({{{"certs/cacert.pem", Kind::certificates, 1}}, 235863});
  groups.push_back({{{"net/speedups.ext", Kind::binary, 1}}, 11264});
  return groups;
}

int write_tree(const std::string &dir, uint64_t scale) {
  std::string bytes;
  uint64_t count = 0, total = 0;
  for (Group &g : layout()) {
    std::vector<uint64_t> sizes;
    assign_sizes(g.files, g.total / scale, sizes);
    for (size_t i = 0; i < g.files.size(); ++i) {
      generate(bytes, g.files[i].kind, sizes[i], g.files[i].path);
      write_file(dir + "/" + g.files[i].path, bytes);
      ++count;
      total += sizes[i];
    }
  }
  std::printf("%llu files, %llu bytes\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(total));
  return 0;
}

int write_main(const char *fixture, const std::string &out, uint64_t size) {
  std::string image;
  FILE *f = std::fopen(fixture, "rb");
  if (f == nullptr) {
    std::perror(fixture);
    return 1;
  }
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) image.append(buffer, n);
  std::fclose(f);
  if (image.size() > size) {
    std::fprintf(stderr, "%s is larger than %llu bytes\n", fixture,
                 static_cast<unsigned long long>(size));
    return 1;
  }
  std::string filler;
  generate(filler, Kind::binary, size - image.size(), "main library");
  write_file(out, image + filler);
  return 0;
}

}  // namespace

int write_scaling(const std::string &dir, uint64_t files, uint64_t directories) {
  uint64_t tops = directories / 11 > 0 ? directories / 11 : 1;
  uint64_t subs = directories - tops;
  std::string bytes;
  for (uint64_t i = 0; i < files; ++i) {
    uint64_t sub = i % (subs > 0 ? subs : 1);
    std::string path = dir + "/t" + std::to_string(sub % tops);
    if (subs > 0) path += "/s" + std::to_string(sub);
    path += "/f" + std::to_string(i) + ".py";
    generate(bytes, Kind::script, 200 + (i * 7919) % 3800, path);
    write_file(path, bytes);
  }
  return 0;
}

// COUNT shared-library-like files of SIZE bytes each, each of its own content (seeded by its
// name): a tree whose unpacking is bound by decoding rather than by making files.
int write_libraries(const std::string &dir, uint64_t count, uint64_t size) {
  std::string bytes;
  for (uint64_t i = 0; i < count; ++i) {
    std::string path = dir + "/lib/libpart" + std::to_string(i) + ".so";
    generate(bytes, Kind::binary, size, path);
    write_file(path, bytes);
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 3 && argc <= 4 && std::strcmp(argv[1], "tree") == 0)
    return write_tree(argv[2], argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1);
  if (argc == 5 && std::strcmp(argv[1], "main") == 0)
    return write_main(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (argc == 5 && std::strcmp(argv[1], "scaling") == 0)
    return write_scaling(argv[2], std::strtoull(argv[3], nullptr, 10),
                         std::strtoull(argv[4], nullptr, 10));
  if (argc == 5 && std::strcmp(argv[1], "libraries") == 0)
    return write_libraries(argv[2], std::strtoull(argv[3], nullptr, 10),
                           std::strtoull(argv[4], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "sample") == 0) {  // calibration aid
    std::string bytes;
    generate(bytes, static_cast<Kind>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10),
             "x");
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s tree DIR [SCALE]\n       %s main FIXTURE OUT SIZE\n"
               "       %s scaling DIR FILES DIRECTORIES\n"
               "       %s libraries DIR COUNT SIZE\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
