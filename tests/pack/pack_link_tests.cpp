// ombrix-pack's executable step: the blob in the embedded record (payload/embedded_record.h),
// checked with stand-in launcher images (Linux) and archives (Windows) in a private prefix, and
// with the real launcher when the build has made it. Linux executables are packed with a PATH
// that holds no compiler, linker or assembler: the packer writes them itself.
#include "pack_test_util.h"
#include "tests/pe/pe_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "payload/table_check.h"

using namespace packtest;

namespace {

std::string source_dir() { return OMBRIX_PACK_TEST_SOURCE_DIR; }
std::string project_dir() { return source_dir() + "/../.."; }
std::string resources_dir() { return OMBRIX_RESOURCES_SOURCE_DIR; }

std::string parent(const std::string &p) { return p.substr(0, p.rfind('/')); }

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void must_run(const std::vector<std::string> &argv, const std::string &cwd = "") {
  const RunResult r = run(argv, {}, cwd);
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(argv) << "\n" << r.out << r.err;
}

// The tools that linked executables before: none of them may be needed to pack.
const char *const LINK_TOOLS[] = {"cc",
                                  "c++",
                                  "gcc",
                                  "g++",
                                  "clang",
                                  "clang++",
                                  "as",
                                  "ld",
                                  "x86_64-w64-mingw32-g++",
                                  "x86_64-w64-mingw32-gcc",
                                  "x86_64-w64-mingw32-windres",
                                  "x86_64-w64-mingw32-ld"};

// A PATH that holds nothing at all, below `root`: the packer must find everything it needs in
// its own installation.
std::string tool_free_path(const std::string &root) {
  const std::string dir = root + "/no-tools";
  make_dirs(dir);
  return dir;
}

// One line of `readelf -S -W`: a section's name, file offset, address and size.
struct SectionLine {
  std::string name, type;
  uint64_t address = 0, offset = 0, size = 0;
};

std::vector<SectionLine> sections_of(const std::string &file) {
  const RunResult r = run({"readelf", "-S", "-W", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "readelf finds fault with " << file;
  std::vector<SectionLine> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    const size_t close = line.find(']');
    if (line.find("  [") != 0 || close == std::string::npos) continue;
    char name[128], type[64];
    unsigned long long address, offset, size;
    if (std::sscanf(line.c_str() + close + 1, "%127s %63s %llx %llx %llx", name, type, &address,
                    &offset, &size) != 5)
      continue;
    out.push_back({name, type, address, offset, size});
  }
  return out;
}

const SectionLine *find_section(const std::vector<SectionLine> &all, const std::string &name) {
  for (const SectionLine &s : all)
    if (s.name == name) return &s;
  return nullptr;
}

// A prefix laid out like the build's, with ombrix-pack copied in (it finds the
// archives relative to its own executable) and stand-in launcher archives.
class PackLink : public ::testing::Test {
protected:
  static std::string prefix;  // empty when it could not be made
  static bool have_windows;
  std::string root, app, out_dir, tmp;

  static void SetUpTestSuite() {
    prefix = make_scratch_dir();
    make_dirs(prefix + "/bin");
    write_file(prefix + "/bin/ombrix-pack", read_file(pack_exe()));
    chmod((prefix + "/bin/ombrix-pack").c_str(), 0755);

    make_stub_images(prefix + "/lib/ombrix/linux");

    have_windows = !find_in_path("x86_64-w64-mingw32-g++").empty();
    if (!have_windows) return;
    // Stand-in launcher images laid out as the build's: the record section last, no resources;
    // the one for --keep-debug-info with its symbols and DWARF.
    const std::string win = prefix + "/lib/ombrix/windows";
    make_dirs(win);
    for (const char *image : {"launcher.exe", "launcher-debug.exe"}) {
      std::vector<std::string> argv{"x86_64-w64-mingw32-g++",
                                    "-g",
                                    "-municode",
                                    "-mwindows",
                                    "-static",
                                    "-Wl,--stack,8388608",
                                    "-Wl,--file-alignment,4096",
                                    "-Wl,--no-insert-timestamp",
                                    "-Wl,-T," + resources_dir() + "/launcher_image.ld",
                                    "-I",
                                    project_dir(),
                                    source_dir() + "/stubs/launcher_windows.cpp",
                                    project_dir() + "/payload/embedded_record_placeholder.cpp",
                                    "-o",
                                    win + "/" + image};
      if (std::string(image) == "launcher.exe") argv.push_back("-s");
      must_run(argv);
    }
    make_dirs(prefix + "/share/ombrix/resources");
    for (const char *f : {"ombrix.rc", "ombrix.ico", "ombrix.manifest"})
      write_file(prefix + "/share/ombrix/resources/" + f, read_file(resources_dir() + "/" + f));
  }
  static void TearDownTestSuite() { remove_tree(prefix); }

  // Stand-in Linux images, made as the build makes the real ones: the placeholder record in its
  // section, placed last by the image's linker script; the one for --keep-debug-info with debug
  // information, as a debug build of the launcher would carry it, the other stripped.
  static void make_stub_images(const std::string &lin) {
    make_dirs(lin);
    for (const char *name : {"launcher", "launcher-debug"}) {
      std::vector<std::string> argv{"c++",
                                    "-g",
                                    "-fPIE",
                                    "-pie",
                                    "-I",
                                    project_dir(),
                                    source_dir() + "/stubs/launcher_linux.cpp",
                                    project_dir() + "/payload/embedded_record_placeholder.cpp",
                                    "-Wl,-T," + project_dir() + "/launcher/linux_image.ld",
                                    "-o",
                                    lin + "/" + name};
      if (std::string(name) == "launcher") argv.push_back("-s");
      must_run(argv);
    }
  }

  void SetUp() override {
    root = make_scratch_dir();
    app = root + "/app";
    out_dir = root + "/out";
    tmp = root + "/tmp";
    make_dirs(app + "/sub");
    make_dirs(out_dir);
    make_dirs(tmp);
    write_file(app + "/main.so", pseudo_random(200000, 11));
    write_file(app + "/sub/data.txt", "payload data");
  }
  void TearDown() override { remove_tree(root); }

  std::string pack() const { return prefix + "/bin/ombrix-pack"; }

  // Runs the prefix's packer with a private TMPDIR, so leftovers can be seen. The main library
  // is a stand-in, so the library checks are off. No tool is on its PATH.
  RunResult pack_with(const std::vector<std::string> &args,
                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{pack(), "--no-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["TMPDIR"] = tmp;
    if (env.count("PATH") == 0) env["PATH"] = tool_free_path(root);
    return run(argv, env);
  }

  std::string blob(const std::vector<std::string> &opts = {}) {
    std::vector<std::string> args{"--blob-only", "--no-check", "--threads", "2"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), {app, "main.so", "-o", root + "/blob"});
    const RunResult r = run_pack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(root + "/blob");
  }
};

std::string PackLink::prefix;
bool PackLink::have_windows = false;

std::string test_icon();

TEST_F(PackLink, LinuxExecutableCarriesTheBlob) {
  const std::string exe = out_dir + "/app";
  const RunResult r = pack_with({"--threads", "2", app, "main.so", "-o", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(list_dir(tmp).empty()) << "the temporary directory is removed";
  EXPECT_EQ(list_dir(out_dir).size(), 1u);

  const std::string expected = blob();
  const RunResult ran = run({exe, root + "/dump", root + "/digest"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, std::to_string(expected.size()) + "\n");
  EXPECT_TRUE(read_file(root + "/dump") == expected)
      << "ombrix_payload holds the blob byte for byte";

  // Beside it, the SHA-256 of the header and the entry table, as the system's own tool gives it.
  Blob parsed;
  ASSERT_EQ(parse_blob(expected, parsed), "");
  write_file(root + "/covered", expected.substr(0, 16 + parsed.table_size));
  const RunResult sum = run({"sha256sum", root + "/covered"});
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(hex(read_file(root + "/digest")), sum.out.substr(0, 64));
}

// The digest function over the lengths where SHA-256's padding changes shape, against sha256sum.
TEST(TableDigest, MatchesSha256sumAtEveryPaddingBoundary) {
  const std::string root = make_scratch_dir();
  for (size_t length : {16, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100000}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string data = pseudo_random(length, static_cast<uint32_t>(length));
    write_file(root + "/data", data);
    const RunResult sum = run({"sha256sum", root + "/data"});
    ASSERT_EQ(sum.status, 0) << sum.err;
    uint8_t digest[TABLE_DIGEST_BYTES];
    payload_table_digest(reinterpret_cast<const uint8_t *>(data.data()), length - 16, digest);
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char *>(digest), sizeof digest)),
              sum.out.substr(0, 64));
  }
  remove_tree(root);
}

TEST_F(PackLink, ExecutableStepFailuresLeaveNothing) {
  struct Case {
    const char *label;
    std::map<std::string, std::string> env;
    std::vector<std::string> options;
    std::string expect;
    bool windows;
  };
  const std::vector<Case> cases{
      {"not an icon",
       {},
       {"--target", "windows", "--icon", resources_dir() + "/ombrix.rc"},
       "not an icon file",
       true},
      {"icon missing",
       {},
       {"--target", "windows", "--icon", root + "/none.ico"},
       "none.ico: cannot open",
       true},
  };
  const std::string exe = out_dir + "/app";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.windows && !have_windows) continue;
    write_file(exe, "previous");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {app, "main.so", "-o", exe});
    const RunResult r = pack_with(args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_EQ(read_file(exe), "previous");
    EXPECT_EQ(list_dir(out_dir).size(), 1u);
    EXPECT_TRUE(list_dir(tmp).empty());
  }
}

// An output that is one of the run's own inputs would be destroyed by the run, or break every
// later one: refused before anything is written, naming the file and the remedy.
TEST_F(PackLink, OutputNamingAnInputIsRefused) {
  write_file(root + "/outside.so", "outside");
  symlink((root + "/outside.so").c_str(), (app + "/outside_link").c_str());
  write_file(root + "/custom.ico", test_icon());
  const std::string linux_image = prefix + "/lib/ombrix/linux/launcher";
  symlink(linux_image.c_str(), (root + "/alias").c_str());
  struct Case {
    const char *label;
    std::vector<std::string> options;
    std::string output, victim, expect;
    bool windows;
  };
  const std::vector<Case> cases{
      {"application file outside through a link",
       {},
       root + "/outside.so",
       root + "/outside.so",
       "is the application's file " + app + "/outside_link, which this run packs",
       false},
      {"the packer itself", {}, pack(), pack(), "is ombrix-pack itself (" + pack() + ")", false},
      {"the packer itself, blob only",
       {"--blob-only"},
       pack(),
       pack(),
       "is ombrix-pack itself (" + pack() + ")",
       false},
      {"the launcher image",
       {},
       linux_image,
       linux_image,
       "is " + linux_image + ", which the executable is made from",
       false},
      {"a link to the launcher image",
       {},
       root + "/alias",
       linux_image,
       "is " + linux_image + ", which the executable is made from",
       false},
      {"the icon",
       {"--target", "windows", "--icon", root + "/custom.ico"},
       root + "/custom.ico",
       root + "/custom.ico",
       "is the icon file given with --icon " + root + "/custom.ico",
       true},
      {"the Windows launcher image",
       {"--target", "windows"},
       prefix + "/lib/ombrix/windows/launcher.exe",
       prefix + "/lib/ombrix/windows/launcher.exe",
       "is " + prefix + "/lib/ombrix/windows/launcher.exe, which the executable is made from",
       true},
      {"the manifest",
       {"--target", "windows"},
       prefix + "/share/ombrix/resources/ombrix.manifest",
       prefix + "/share/ombrix/resources/ombrix.manifest",
       "is " + prefix +
           "/share/ombrix/resources/ombrix.manifest, which the executable is made from",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.windows && !have_windows) continue;
    const std::string before = read_file(c.victim);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--threads", "0", app, "main.so", "-o", c.output});
    const RunResult r = pack_with(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.output + ": " + c.expect + "; choose another output file (-o)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file(c.victim) == before) << "the input was replaced";
    EXPECT_TRUE(list_dir(tmp).empty());
  }
  // Nothing was left beside any of them.
  EXPECT_EQ(list_dir(prefix + "/bin").size(), 1u);
}

TEST_F(PackLink, MissingImageIsNamed) {
  // The real packer's prefix is the build tree; a fresh copy elsewhere has no images.
  const std::string bare = root + "/bare";
  make_dirs(bare + "/bin");
  write_file(bare + "/bin/ombrix-pack", read_file(pack_exe()));
  chmod((bare + "/bin/ombrix-pack").c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"linux", "launcher image not found at " + bare + "/lib/ombrix/linux/launcher"},
      {"windows", "launcher image not found at " + bare + "/lib/ombrix/windows/launcher.exe"}};
  for (const auto &c : cases) {
    const RunResult r =
        run({bare + "/bin/ombrix-pack", "--target", c.first, app, "main.so", "-o", out_dir + "/x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.second + ": build the launcher first"), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(out_dir).empty());
  }
}

// Minimal one-image icon with a recognisable pixel pattern.
std::string test_icon() {
  std::string img;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) img.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto u16v = [&](uint16_t v) {
    img.push_back(static_cast<char>(v));
    img.push_back(static_cast<char>(v >> 8));
  };
  u32(40);
  u32(16);
  u32(32);
  u16v(1);
  u16v(32);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  u32(0);
  for (int i = 0; i < 256; ++i) u32(0xFF000000u | (0x00A5C300u + static_cast<uint32_t>(i)));
  img.append(16 * 4, '\0');
  std::string ico("\0\0\1\0\1\0", 6);
  std::string dir;
  dir += static_cast<char>(16);
  dir += static_cast<char>(16);
  dir.append(2, '\0');
  dir += std::string("\1\0\x20\0", 4);
  for (uint32_t v : {static_cast<uint32_t>(img.size()), 22u})
    for (int i = 0; i < 4; ++i) dir.push_back(static_cast<char>(v >> (8 * i)));
  return ico + dir + img;
}

TEST_F(PackLink, WindowsExecutableCarriesBlobResourcesAndStack) {
  if (!have_windows) GTEST_SKIP() << "mingw-w64 not installed";
  const std::string default_icon = read_file(resources_dir() + "/ombrix.ico");
  const std::string default_pixels =
      default_icon.substr(6 + 16 * 3, 200);  // first image's header and pixels
  const std::string custom = test_icon();
  write_file(root + "/custom.ico", custom);
  const std::string expected = blob({"--target", "windows"});

  for (bool with_icon : {false, true}) {
    SCOPED_TRACE(with_icon ? "--icon" : "default resources");
    const std::string exe = out_dir + (with_icon ? "/custom.exe" : "/app.exe");
    std::vector<std::string> args{"--target", "windows", "--threads", "2"};
    if (with_icon) args.insert(args.end(), {"--icon", root + "/custom.ico"});
    args.insert(args.end(), {app, "main.so", "-o", exe});
    const RunResult r = pack_with(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(list_dir(tmp).empty());
    const std::string f = read_file(exe);
    // The PE32+ header fields that the Windows link must set.
    pe::PeImage image;
    ASSERT_NO_THROW(image = pe::parse_pe(pe::Bytes(f.begin(), f.end()), exe));
    ASSERT_EQ(image.magic, pe::PE32_PLUS_MAGIC);
    EXPECT_EQ(image.machine, pe::IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(image.subsystem, pe::SUBSYSTEM_WINDOWS_GUI) << "GUI subsystem";
    EXPECT_EQ(image.stack_reserve, 8388608u);
    EXPECT_NE(f.find(expected), std::string::npos) << "the blob lies in the file unchanged";
    EXPECT_NE(f.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
    EXPECT_EQ(f.find(custom.substr(22, 200)) != std::string::npos, with_icon);
    EXPECT_EQ(f.find(default_pixels) != std::string::npos, !with_icon);

    // Under Wine only when the caller provides a prepared prefix; making one takes long.
    const char *wineprefix = std::getenv("WINEPREFIX");
    struct stat st;
    if (!wineprefix || stat(wineprefix, &st) != 0 || find_in_path("wine").empty()) continue;
    const RunResult ran =
        run({"wine", exe, "Z:" + root + "/dump.bin"}, {{"WINEDEBUG", "-all"}, {"DISPLAY", ""}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, std::to_string(expected.size()) + "\r\n");  // the C runtime's text mode
    EXPECT_TRUE(read_file(root + "/dump.bin") == expected);
  }
}

// --- the finished Windows executable: version resource, subsystem, stripping, same bytes -----

// The version resource of a packed executable; fails the test when there is none.
pe::VersionResource version_resource_of(const std::string &exe) {
  const std::vector<pe::Resource> all = pe::resources(pe::load_pe(exe));
  const pe::Resource *version = pe::find_resource(all, pe::RT_VERSION, 1);
  if (version == nullptr) throw std::runtime_error(exe + ": no RT_VERSION resource with id 1");
  return pe::parse_version_resource(version->data);
}

std::string version_text(const uint16_t numbers[4]) {
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
}

// Values that would end a resource script's string, reach its preprocessor or lose their
// characters if they went into the script as they are: each must come back unit for unit.
TEST_F(PackLink, VersionInfoReachesTheResourceUnitForUnit) {
  if (!have_windows) GTEST_SKIP() << "mingw-w64 not installed";
  struct Value {
    const char *key;
    std::string utf8;
  };
  const std::vector<Value> values{
      {"CompanyName", "Quote \" backslash \\ and \\x0041 \"\" END"},
      {"FileDescription", "line\n#include \"/etc/passwd\"\n#define END BEGIN"},
      {"LegalCopyright", "\xC2\xA9 2026 J\xC3\xBCrgen \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
      {"ProductName", "tab\tand /* comment */ // ?\?= trigraph"},
      {"OriginalFilename", "app.exe"},
      {"FileVersion", "1.22.333.4444-beta \"quoted\""},
      {"ProductVersion", "65535.0.7"},
  };
  std::vector<std::string> args{"--target", "windows", "--threads", "0"};
  for (const Value &v : values) args.insert(args.end(), {"--version-info", v.key + ("=" + v.utf8)});
  const std::string exe = out_dir + "/app.exe";
  args.insert(args.end(), {app, "main.so", "-o", exe});
  const RunResult r = pack_with(args);
  ASSERT_EQ(r.status, 0) << r.err;
  pe::VersionResource version;
  ASSERT_NO_THROW(version = version_resource_of(exe));
  EXPECT_EQ(version.strings.size(), values.size());
  for (const Value &v : values) EXPECT_TRUE(version.strings[v.key] == u16(v.utf8)) << v.key;
  EXPECT_EQ(version_text(version.file_version), "1.22.333.4444");
  EXPECT_EQ(version_text(version.product_version), "65535.0.7.0");
  EXPECT_EQ(version.tables, std::vector<std::string>{"040904b0"});
  EXPECT_EQ(version.translation, (std::vector<uint16_t>{0x409, 1200}));
  EXPECT_EQ(version.file_type, 1u) << "an application";
  // The icon and the manifest stay, compiled with it.
  const std::string f = read_file(exe);
  EXPECT_NE(f.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(f.find(read_file(resources_dir() + "/ombrix.ico").substr(6 + 16 * 3, 200)),
            std::string::npos)
      << "the default icon";
}

// Only the keys given are written; a product without a version of its own carries the file's.
TEST_F(PackLink, VersionInfoWithTheFileVersionOnly) {
  if (!have_windows) GTEST_SKIP() << "mingw-w64 not installed";
  write_file(root + "/custom.ico", test_icon());
  const std::string exe = out_dir + "/app.exe";
  const RunResult r = pack_with({"--target", "windows", "--icon", root + "/custom.ico",
                                 "--version-info=FileVersion=2.5", app, "main.so", "-o", exe});
  ASSERT_EQ(r.status, 0) << r.err;
  pe::VersionResource version;
  ASSERT_NO_THROW(version = version_resource_of(exe));
  EXPECT_EQ(version.strings.size(), 1u);
  EXPECT_TRUE(version.strings["FileVersion"] == u"2.5");
  EXPECT_EQ(version_text(version.file_version), "2.5.0.0");
  EXPECT_EQ(version_text(version.product_version), "2.5.0.0");
  EXPECT_NE(read_file(exe).find(test_icon().substr(22, 200)), std::string::npos) << "the icon";
}

TEST_F(PackLink, VersionInfoMistakesAreRefusedAndNothingIsWritten) {
  if (!have_windows) GTEST_SKIP() << "mingw-w64 not installed";
  const std::string versions = "' is not a version: it must begin with one to four numbers from "
                               "0 to 65535 joined by dots, as in 1.2.3 or 1.2.3-beta";
  const std::string long_value(4001, 'x');
  struct Case {
    std::vector<std::string> assignments;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"Comments=x"},
       "--version-info: unknown key 'Comments'; the keys are CompanyName, FileDescription, "
       "FileVersion, LegalCopyright, OriginalFilename, ProductName, ProductVersion"},
      {{"fileversion=1.0"}, "--version-info: unknown key 'fileversion'"},
      {{"CompanyName"}, "--version-info expects KEY=VALUE, not 'CompanyName'"},
      {{"=value"}, "--version-info expects KEY=VALUE, not '=value'"},
      {{"CompanyName="}, "--version-info: CompanyName has no value"},
      {{"ProductName=a", "ProductName=b"}, "--version-info: ProductName is given twice"},
      {{"CompanyName=\xC3("}, "--version-info: the value of CompanyName is not valid UTF-8"},
      {{"LegalCopyright=" + long_value},
       "--version-info: the value of LegalCopyright is longer than 4000 characters"},
      {{"FileVersion=v1.2"}, "--version-info: FileVersion 'v1.2" + versions},
      {{"FileVersion=1.2.3.4.5"}, "--version-info: FileVersion '1.2.3.4.5" + versions},
      {{"FileVersion=1..2"}, "--version-info: FileVersion '1..2" + versions},
      {{"FileVersion=1.2."}, "--version-info: FileVersion '1.2." + versions},
      {{"ProductVersion=1.65536"}, "--version-info: ProductVersion '1.65536" + versions},
      {{"ProductVersion=.5"}, "--version-info: ProductVersion '.5" + versions},
  };
  const std::string exe = out_dir + "/app.exe";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"--target", "windows"};
    for (const std::string &a : c.assignments) args.insert(args.end(), {"--version-info", a});
    args.insert(args.end(), {app, "main.so", "-o", exe});
    const RunResult r = pack_with(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ombrix-pack: " + c.message, 0), 0u) << r.err;
    EXPECT_TRUE(list_dir(out_dir).empty());
    EXPECT_TRUE(list_dir(tmp).empty());
  }
}

// Names of the sections that hold DWARF, and whether a symbol table is there.
struct DebugContent {
  bool symbols = false;
  bool dwarf = false;
};

DebugContent debug_content(const std::string &exe, bool windows) {
  DebugContent found;
  if (windows) {
    const pe::PeImage image = pe::load_pe(exe);
    found.symbols = image.symbol_count != 0;
    for (const pe::Section &s : image.sections)
      found.dwarf = found.dwarf || s.name.rfind(".debug_", 0) == 0 || s.name.rfind("/", 0) == 0;
    return found;
  }
  const RunResult sections = run({"readelf", "-S", "-W", exe});
  EXPECT_EQ(sections.status, 0) << sections.err;
  found.symbols = sections.out.find(" .symtab ") != std::string::npos;
  found.dwarf = sections.out.find(" .debug_") != std::string::npos;
  return found;
}

// The launcher stubs are compiled with debug information, as a debug build of the launcher
// would be: by default none of it reaches the executable.
TEST_F(PackLink, SubsystemAndDebugInformationFollowTheOptions) {
  struct Case {
    const char *label;
    bool windows;
    std::vector<std::string> options;
    uint16_t subsystem;
    bool kept;
  };
  const std::vector<Case> cases{
      {"linux default", false, {}, 0, false},
      {"linux --keep-debug-info", false, {"--keep-debug-info"}, 0, true},
      {"windows default", true, {}, pe::SUBSYSTEM_WINDOWS_GUI, false},
      {"windows --console", true, {"--console"}, pe::SUBSYSTEM_WINDOWS_CUI, false},
      {"windows --keep-debug-info", true, {"--keep-debug-info"}, pe::SUBSYSTEM_WINDOWS_GUI, true},
      {"windows --console --keep-debug-info with resources",
       true,
       {"--console", "--keep-debug-info", "--version-info", "ProductName=p"},
       pe::SUBSYSTEM_WINDOWS_CUI,
       true},
  };
  if (find_in_path("readelf").empty()) GTEST_SKIP() << "readelf is not installed";
  const std::string expected = blob();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.windows && !have_windows) continue;
    const std::string exe = out_dir + (c.windows ? "/app.exe" : "/app");
    std::vector<std::string> args = c.options;
    if (c.windows) args.insert(args.begin(), {"--target", "windows"});
    args.insert(args.end(), {"--threads", "2", app, "main.so", "-o", exe});
    const RunResult r = pack_with(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const DebugContent debug = debug_content(exe, c.windows);
    EXPECT_EQ(debug.symbols, c.kept) << "symbol table";
    EXPECT_EQ(debug.dwarf, c.kept) << "debug sections";
    if (!c.windows) {
      const RunResult ran = run({exe});
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, std::to_string(expected.size()) + "\n") << "the stripped launcher runs";
      continue;
    }
    pe::PeImage image;
    ASSERT_NO_THROW(image = pe::load_pe(exe));
    EXPECT_EQ(image.subsystem, c.subsystem);
    const char *wineprefix = std::getenv("WINEPREFIX");
    struct stat st;
    if (!wineprefix || stat(wineprefix, &st) != 0 || find_in_path("wine").empty()) continue;
    const RunResult ran = run({"wine", exe}, {{"WINEDEBUG", "-all"}, {"DISPLAY", ""}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, std::to_string(expected.size()) + "\r\n");
  }
}

// Waits until the wall clock shows a later second than `after`: the next pack then runs at
// another time than the last one, as far as any time stamp of one-second resolution can tell.
void wait_for_next_second(time_t after) {
  while (time(nullptr) <= after) usleep(20000);
}

// Two packs of the same input at different times, with the files touched in between, give the
// same bytes; a Windows header carries no time stamp and a checksum that fits its bytes.
TEST_F(PackLink, SameInputPackedAtTwoTimesGivesSameBytes) {
  write_file(root + "/custom.ico", test_icon());
  struct Case {
    const char *label;
    bool windows;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases{
      {"linux", false, {}},
      {"linux --keep-debug-info", false, {"--keep-debug-info"}},
      {"windows", true, {"--target", "windows"}},
      {"windows with resources compiled at packing time and debug information",
       true,
       {"--target", "windows", "--icon", root + "/custom.ico", "--version-info", "FileVersion=1.0",
        "--keep-debug-info"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.windows && !have_windows) continue;
    std::vector<std::string> packs;
    for (const char *name : {"first", "second"}) {
      const std::string exe = out_dir + "/" + name;
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"--threads", "2", app, "main.so", "-o", exe});
      const RunResult r = pack_with(args);
      ASSERT_EQ(r.status, 0) << r.err;
      packs.push_back(read_file(exe));
      const time_t packed = time(nullptr);
      wait_for_next_second(packed);
      for (const char *rel : {"main.so", "sub/data.txt", "sub"})
        ASSERT_EQ(utimensat(AT_FDCWD, (app + "/" + rel).c_str(), nullptr, 0), 0) << rel;
    }
    EXPECT_TRUE(packs[0] == packs[1]) << "the two packs differ";
    if (!c.windows) continue;
    pe::PeImage image;
    ASSERT_NO_THROW(image = pe::parse_pe(pe::Bytes(packs[0].begin(), packs[0].end()), c.label));
    EXPECT_EQ(image.time_stamp, 0u);
    EXPECT_EQ(image.checksum, pe::computed_checksum(image));
  }
}

// The packer writes the executable itself, for either target: nothing it runs, nothing on its
// PATH, and -v speaks of the image, not of tools.
TEST_F(PackLink, PacksWithNoToolOnPath) {
  const std::string path = tool_free_path(root);
  for (const char *tool : LINK_TOOLS) {
    const RunResult found = run({"/bin/sh", "-c", "PATH=\"$0\" command -v \"$1\"", path, tool});
    EXPECT_NE(found.status, 0) << tool << " is reachable: " << found.out;
  }
  write_file(root + "/custom.ico", test_icon());
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows" : "linux");
    if (windows && !have_windows) continue;
    const std::string exe = out_dir + (windows ? "/app.exe" : "/app");
    std::vector<std::string> args{"-v", "--threads", "2", app, "main.so", "-o", exe};
    // With an icon and version information, which a resource compiler once compiled.
    if (windows)
      args.insert(args.begin(), {"--target", "windows", "--icon", root + "/custom.ico",
                                 "--version-info", "ProductName=p"});
    // The compilers named as the packer once read them are not looked at either.
    const RunResult r = pack_with(args, {{"PATH", path},
                                         {"OMBRIX_LINUX_CXX", "/nonexistent/c++"},
                                         {"OMBRIX_WINDOWS_CXX", "/nonexistent/g++"},
                                         {"OMBRIX_WINDRES", "/nonexistent/windres"}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *word : {"c++", "compiler", "windres", "link", "payload.S", "/nonexistent"})
      EXPECT_EQ(r.err.find(word), std::string::npos) << word << " in: " << r.err;
    const std::string image =
        prefix + (windows ? "/lib/ombrix/windows/launcher.exe" : "/lib/ombrix/linux/launcher");
    EXPECT_NE(r.err.find("launcher image " + image), std::string::npos) << r.err;
    EXPECT_TRUE(list_dir(tmp).empty());
    if (windows) {
      EXPECT_NO_THROW(pe::load_pe(exe));
      continue;
    }
    const RunResult ran = run({exe});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, std::to_string(blob().size()) + "\n");
  }
}

// The record as the launcher reads it, seen from outside: in the image's record section, its
// magic, the blob's size, the table digest, the run mode with the blob's digest and the name,
// and the file's size up to the record's end.
TEST_F(PackLink, LinuxRecordCarriesSizeDigestCacheStampAndFileSize) {
  if (find_in_path("readelf").empty()) GTEST_SKIP() << "readelf is not installed";
  const std::string expected = blob();
  Blob parsed;
  ASSERT_EQ(parse_blob(expected, parsed), "");
  uint8_t table_digest[TABLE_DIGEST_BYTES], blob_digest[TABLE_DIGEST_BYTES];
  payload_table_digest(reinterpret_cast<const uint8_t *>(expected.data()), parsed.table_size,
                       table_digest);
  sha256_digest(reinterpret_cast<const uint8_t *>(expected.data()), expected.size(), blob_digest);
  const auto bytes = [](const uint8_t *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
  };
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "--cache" : "temporary");
    const std::string exe = out_dir + "/app";
    std::vector<std::string> args{"--threads", "2", app, "main.so", "-o", exe};
    if (cached) args.insert(args.begin(), "--cache");
    const RunResult r = pack_with(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SectionLine> sections = sections_of(exe);
    const SectionLine *record = find_section(sections, ".ombrix");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->size, 256 + expected.size());
    EXPECT_EQ(record->offset % 16, 0u);
    const std::string f = read_file(exe).substr(record->offset, record->size);
    EXPECT_EQ(f.substr(0, 8), "OMBRIXR1");
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(f[8 + i]);
    EXPECT_EQ(size, expected.size());
    EXPECT_TRUE(f.substr(16, 32) == bytes(table_digest, 32)) << "table digest";
    EXPECT_EQ(f[48], cached ? 1 : 0) << "run mode";
    EXPECT_TRUE(f.substr(49, 32) == (cached ? bytes(blob_digest, 32) : std::string(32, '\0')))
        << "cache key";
    EXPECT_TRUE(f.substr(81, 8) ==
                (cached ? std::string("a\0p\0p\0\0\0", 8) : std::string(8, '\0')))
        << "the name";
    EXPECT_TRUE(f.substr(87, 216 - 87) == std::string(216 - 87, '\0')) << "zero behind the name";
    uint64_t file_size = 0;
    for (int i = 7; i >= 0; --i)
      file_size = file_size << 8 | static_cast<unsigned char>(f[216 + i]);
    EXPECT_EQ(file_size, record->offset + record->size) << "the file's size up to the record's end";
    EXPECT_TRUE(f.substr(224, 256 - 224) == std::string(256 - 224, '\0')) << "zero up to the blob";
    EXPECT_TRUE(f.substr(256) == expected) << "the blob byte for byte";
  }
}

// --progress sets bit 0 of the record's flags at offset 224, and nothing else changes: the
// executable without it is byte for byte what it was before the option existed (flags zero),
// and with it differs only there and, for Windows, in the PE checksum that covers the file.
TEST_F(PackLink, ProgressIsTheRecordsFlagAndNothingElse) {
  for (bool windows : {false, true}) {
    if (windows && !have_windows) continue;
    SCOPED_TRACE(windows ? "windows" : "linux");
    std::vector<std::string> files;
    for (bool progress : {false, true}) {
      const std::string exe = out_dir + (progress ? "/with" : "/without");
      std::vector<std::string> args{"--threads", "2", app, "main.so", "-o", exe};
      if (windows) args.insert(args.begin(), {"--target", "windows"});
      if (progress) args.insert(args.begin(), "--progress");
      const RunResult r = pack_with(args);
      ASSERT_EQ(r.status, 0) << r.err;
      files.push_back(read_file(exe));
    }
    const std::string &without = files[0], &with = files[1];
    ASSERT_EQ(with.size(), without.size());
    // The PE checksum: the optional header's field at 64, behind the signature at e_lfanew.
    size_t checksum = 0;
    if (windows) {
      const auto *lfanew = reinterpret_cast<const unsigned char *>(without.data() + 0x3c);
      checksum = (lfanew[0] | lfanew[1] << 8 | lfanew[2] << 16) + 4 + 20 + 64;
    }
    std::vector<size_t> differing;
    for (size_t i = 0; i < with.size(); ++i)
      if (with[i] != without[i] && !(windows && i >= checksum && i < checksum + 4))
        differing.push_back(i);
    ASSERT_EQ(differing.size(), 1u) << ::testing::PrintToString(differing);
    const size_t flags = differing[0];
    ASSERT_GE(flags, 224u);
    EXPECT_EQ(with.substr(flags - 224, 8), "OMBRIXR1") << "the record's flags field";
    EXPECT_TRUE(without.substr(flags, 4) == std::string(4, '\0')) << "flags without";
    EXPECT_TRUE(with.substr(flags, 4) == std::string("\1\0\0\0", 4)) << "flags with";
  }
}

// The executable is the image with its record grown in place: everything in front of the record
// is untouched, everything behind it is moved with its bytes, its segment ends with it, the
// symbol spans it, and readelf and the loader accept the file.
TEST_F(PackLink, LinuxExecutableIsTheImageWithItsRecordGrown) {
  if (find_in_path("readelf").empty()) GTEST_SKIP() << "readelf is not installed";
  const uint64_t blob_size = blob().size();
  for (const char *variant : {"launcher", "launcher-debug"}) {
    SCOPED_TRACE(variant);
    const bool debug = std::string(variant) == "launcher-debug";
    const std::string image_path = prefix + "/lib/ombrix/linux/" + variant;
    const std::string exe = out_dir + "/app";
    std::vector<std::string> args{"--threads", "2", app, "main.so", "-o", exe};
    if (debug) args.insert(args.begin(), "--keep-debug-info");
    const RunResult r = pack_with(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = read_file(image_path), packed = read_file(exe);
    const std::vector<SectionLine> before = sections_of(image_path), after = sections_of(exe);
    ASSERT_EQ(before.size(), after.size());
    const SectionLine *record = find_section(before, ".ombrix");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(find_section(after, ".ombrix")->size, 256 + blob_size);
    for (size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(before[i].name);
      EXPECT_EQ(before[i].name, after[i].name);
      EXPECT_EQ(before[i].address, after[i].address);
      if (before[i].name == ".ombrix" || before[i].type == "NOBITS") continue;
      EXPECT_EQ(before[i].size, after[i].size);
      if (before[i].offset < record->offset) {
        EXPECT_EQ(before[i].offset, after[i].offset);
      } else {
        EXPECT_GE(after[i].offset, record->offset + 256 + blob_size);
      }
      // The symbol table differs in the record's size only (checked below).
      if (before[i].name != ".symtab") {
        EXPECT_TRUE(image.substr(before[i].offset, before[i].size) ==
                    packed.substr(after[i].offset, after[i].size))
            << "the section's bytes";
      }
    }
    // The record's segment: read-only, as long in memory as in the file, ending with the record.
    const RunResult segments = run({"readelf", "-l", "-W", exe});
    ASSERT_EQ(segments.status, 0) << segments.err;
    EXPECT_EQ(segments.err, "");
    char row[160];
    std::snprintf(row, sizeof row, "0x%06llx 0x%016llx 0x%016llx 0x%06llx 0x%06llx R   0x1000",
                  static_cast<unsigned long long>(record->offset),
                  static_cast<unsigned long long>(record->address),
                  static_cast<unsigned long long>(record->address),
                  static_cast<unsigned long long>(256 + blob_size),
                  static_cast<unsigned long long>(256 + blob_size));
    EXPECT_NE(segments.out.find(std::string("LOAD           ") + row), std::string::npos)
        << segments.out;
    if (debug) {
      const RunResult symbols = run({"readelf", "-s", "-W", exe});
      char size_text[32];
      // readelf writes a size from 100000 on in hexadecimal.
      std::snprintf(size_text, sizeof size_text,
                    256 + blob_size < 100000 ? " %llu OBJECT" : " 0x%llx OBJECT",
                    static_cast<unsigned long long>(256 + blob_size));
      const size_t at = symbols.out.find("ombrix_embedded_record");
      ASSERT_NE(at, std::string::npos);
      const size_t line = symbols.out.rfind('\n', at);
      EXPECT_NE(symbols.out.substr(line, at - line).find(size_text), std::string::npos)
          << symbols.out.substr(line, at - line);
    }
    const RunResult ran = run({exe});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, std::to_string(blob_size) + "\n");
  }
}

// An image that cannot take a payload is named, with what is wrong, before anything is packed.
TEST_F(PackLink, LinuxImageProblemsAreNamed) {
  if (find_in_path("objcopy").empty()) GTEST_SKIP() << "objcopy is not installed";
  const std::string good = prefix + "/lib/ombrix/linux/launcher";
  const std::string packed = root + "/packed";
  ASSERT_EQ(pack_with({"--threads", "0", app, "main.so", "-o", packed}).status, 0);
  must_run({"objcopy", "--rename-section", ".ombrix=.other", good, root + "/renamed"});
  write_file(root + "/32-bit", std::string("\x7f"
                                           "ELF\1\1\1",
                                           7) +
                                   std::string(100, '\0'));
  std::string other_machine = read_file(good);
  other_machine[18] = '\xb7';  // AArch64
  struct Case {
    const char *label;
    std::string image;  // copied in as the prefix's image
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no ELF file", "#!/bin/sh\n", "not an ELF file"},
      {"32-bit", read_file(root + "/32-bit"), "not a 64-bit little-endian ELF file"},
      {"another machine", other_machine, "not an x86-64 image"},
      {"no record section", read_file(root + "/renamed"), "no .ombrix section"},
      {"a packed executable", read_file(packed), ".ombrix holds no empty record"},
  };
  const std::string own = root + "/prefix";
  make_dirs(own + "/bin");
  write_file(own + "/bin/ombrix-pack", read_file(pack_exe()));
  chmod((own + "/bin/ombrix-pack").c_str(), 0755);
  make_dirs(own + "/lib/ombrix/linux");
  const std::string exe = out_dir + "/app";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string image = own + "/lib/ombrix/linux/launcher";
    write_file(image, c.image);
    write_file(exe, "previous");
    const RunResult r = run({own + "/bin/ombrix-pack", "--no-check", app, "main.so", "-o", exe},
                            {{"TMPDIR", tmp}, {"PATH", tool_free_path(root)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ombrix-pack: " + image + ": not a launcher image (" + c.reason +
                         "): build the launcher again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(exe), "previous");
    EXPECT_EQ(list_dir(out_dir).size(), 1u);
    EXPECT_TRUE(list_dir(tmp).empty());
  }
}

// End to end with the build's own launcher image, once it exists, packed with no tool on PATH.
TEST(PackRealLauncher, LinuxExecutableRunsTheMainLibrary) {
  const std::string real_prefix = parent(parent(pack_exe()));
  const std::string image = real_prefix + "/lib/ombrix/linux/launcher";
  if (!exists(image)) GTEST_SKIP() << "launcher image not built yet: " << image;
  const std::string root = make_scratch_dir();
  make_dirs(root + "/app/sub");
  must_run({"c++", "-shared", "-fPIC", "-o", root + "/app/main.so",
            source_dir() + "/stubs/fixture_main.cpp"});
  write_file(root + "/app/sub/data.txt", "unpacked");
  const RunResult r =
      run_pack({root + "/app", "main.so", "-o", root + "/exe"}, {{"PATH", tool_free_path(root)}});
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult ran = run({root + "/exe", "hello", "two words"});
  EXPECT_EQ(ran.status, 7) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "arg:hello\narg:two words\ndata:unpacked\n");
  remove_tree(root);
}

// The packed sample's libraries find their dependencies beside them and nowhere else: no run path
// into the build tree travels with them.
TEST(PackSample, LibrariesCarryOnlyTheOriginRunPath) {
#ifndef OMBRIX_HELLO_APP_DIR
  GTEST_SKIP() << "the sample application is not part of this build";
#else
  if (find_in_path("readelf").empty()) GTEST_SKIP() << "readelf is not installed";
  const std::string root = make_scratch_dir();
  const RunResult r = run_pack(
      {"--blob-only", "--threads", "0", OMBRIX_HELLO_APP_DIR, "hello.so", "-o", root + "/blob"});
  ASSERT_EQ(r.status, 0) << r.err;
  Blob blob;
  ASSERT_EQ(parse_blob(read_file(root + "/blob"), blob), "");
  size_t at = 0, libraries = 0;
  for (const BlobEntry &e : blob.entries) {
    const std::string content = blob.content.substr(at, e.size);
    at += e.size;
    if (content.compare(0, 4,
                        "\x7f"
                        "ELF") != 0)
      continue;
    ++libraries;
    write_file(root + "/library", content);
    const RunResult dynamic = run({"readelf", "-d", root + "/library"});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    std::string paths;
    for (size_t line = 0; line < dynamic.out.size();) {
      size_t end = dynamic.out.find('\n', line);
      if (end == std::string::npos) end = dynamic.out.size();
      const std::string text = dynamic.out.substr(line, end - line);
      const size_t open = text.find("path: [");
      if (open != std::string::npos)
        paths += text.substr(open + 7, text.rfind(']') - open - 7) + ";";
      line = end + 1;
    }
    std::string name(e.name.begin(), e.name.end());
    if (name == "hello.so")
      EXPECT_EQ(paths, "$ORIGIN;") << name;
    else
      EXPECT_TRUE(paths.empty() || paths == "$ORIGIN;") << name << ": " << paths;
  }
  EXPECT_EQ(libraries, 2u) << "hello.so and greeting.so";
  remove_tree(root);
#endif
}

TEST(PackRealLauncher, WindowsExecutableLinks) {
  const std::string lib = parent(parent(pack_exe())) + "/lib/ombrix/windows";
  if (!exists(lib + "/launcher.exe")) GTEST_SKIP() << "not built yet: " << lib << "/launcher.exe";
  const std::string root = make_scratch_dir();
  make_dirs(root + "/app");
  write_file(root + "/app/main.dll", "not run here");
  const RunResult r = run_pack(
      {"--target", "windows", "--no-check", root + "/app", "main.dll", "-o", root + "/app.exe"});
  EXPECT_EQ(r.status, 0) << r.err;
  pe::PeImage image;
  ASSERT_NO_THROW(image = pe::load_pe(root + "/app.exe"));
  EXPECT_EQ(image.magic, pe::PE32_PLUS_MAGIC);
  EXPECT_EQ(image.subsystem, pe::SUBSYSTEM_WINDOWS_GUI);
  remove_tree(root);
}

}  // namespace
