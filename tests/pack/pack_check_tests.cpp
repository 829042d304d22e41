// ombrix-pack's checks at packing time: each mistake that would otherwise show only when the
// executable runs on the user's machine is refused with the file named and the remedy, status 1
// and nothing written, and packs with --no-check; correct directories pass.
#include "pack_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace packtest;

namespace {

// Only joins the path; nothing is opened here, so a missing fixture shows up when a test reads or
// packs it.
std::string linux_lib(const std::string &name) {
  return std::string(OMBRIX_PACK_FIXTURE_LIB_DIR) + "/" + name;
}
std::string windows_dll(const std::string &name) {
  return std::string(OMBRIX_PACK_WINDOWS_BIN) + "/" + name;
}
// One DLL stands for the whole set of Windows fixtures: if it exists, the others are taken to
// exist too. A new Windows fixture that is built separately from this one would need its own test
// here.
bool have_windows_fixtures() { return exists(windows_dll("ombrix_check_named.dll")); }

// One file to lay out before packing. The cases fill it by position, so the order of the fields
// matters: {"libcut.so", linux_main, false, 100} is a copied file cut to 100 bytes, and {"run.sh",
// "...", true} is literal text.
struct Placed {
  std::string rel;     // where it lies in the application directory
  std::string source;  // a file to copy, or the content itself when `literal`
  bool literal = false;
  // Zero means the whole content, so an empty file cannot be asked for this way; the empty library
  // case uses an empty literal instead. A cut longer than the content changes nothing.
  size_t cut = 0;  // copy only this many bytes of the source
};

struct CheckCase {
  const char *label;
  const char *target;
  std::vector<Placed> files;        // the first one is the main library
  std::vector<std::string> expect;  // each must appear in the messages; none: the check passes
  bool windows_fixtures = false;
  std::vector<std::string> options = {};
};

std::vector<CheckCase> check_cases() {
  const std::string linux_main = linux_lib("libombrix_fixture.so");
  const std::string linux_linked = linux_lib("libombrix_fixture_linked.so");
  const std::string linux_dep = linux_lib("libombrix_fixture_dep.so");
  const std::string dll = windows_dll("ombrix_fixture.dll");
  const std::string dll_linked = windows_dll("ombrix_fixture_linked.dll");
  const std::string dll_dep = windows_dll("ombrix_fixture_dep.dll");
  return {
      // The wrong format for the target.
      {"linux library for windows",
       "windows",
       {{"libombrix_fixture.so", linux_main}},
       {"/libombrix_fixture.so: main library is a Linux library (ELF), not a Windows DLL; "
        "build it for Windows, or pack with --target linux"}},
      {"dll for linux",
       "linux",
       {{"ombrix_fixture.dll", dll}},
       {"/ombrix_fixture.dll: main library is a Windows DLL, not a Linux shared library (ELF); "
        "build it for Linux, or pack with --target windows"},
       true},
      {"script for linux",
       "linux",
       {{"run.sh", "#!/bin/sh\necho hello\n", true}},
       {"/run.sh: main library is a script, not a Linux shared library (ELF); the main library "
        "must be a shared library that exports ombrix_main"}},
      {"script for windows",
       "windows",
       {{"run.cmd", "#!/bin/sh\n", true}},
       {"/run.cmd: main library is a script, not a Windows DLL"}},
      {"empty library",
       "linux",
       {{"libempty.so", "", true}},
       {"/libempty.so: main library is empty, not a Linux shared library (ELF)"}},
      {"library cut short in its program headers",
       "linux",
       {{"libcut.so", linux_main, false, 100}},
       {"/libcut.so: main library is a damaged ELF file (its program headers lie outside the "
        "file)"}},
      {"dll cut short in its headers",
       "windows",
       {{"cut.dll", dll, false, 200}},
       {"/cut.dll: main library is a damaged PE file"},
       true},
      // No entry.
      {"library without ombrix_main",
       "linux",
       {{"libombrix_fixture_by_name.so", linux_lib("libombrix_fixture_by_name.so")}},
       {"/libombrix_fixture_by_name.so: main library exports no function ombrix_main, which the "
        "launcher calls; define it as extern \"C\""}},
      {"dll without ordinal 1",
       "windows",
       {{"ombrix_fixture_by_name.dll", windows_dll("ombrix_fixture_by_name.dll")}},
       {"/ombrix_fixture_by_name.dll: main library has no export with ordinal 1, which the "
        "launcher calls as the application entry; give the entry ordinal 1 without a name in a "
        ".def file (EXPORTS entry @1 NONAME)"},
       true},
      {"dll whose ordinal 1 has a name",
       "windows",
       {{"ombrix_check_named.dll", windows_dll("ombrix_check_named.dll")}},
       {"/ombrix_check_named.dll: ordinal 1 is the export 'aaa_helper', which the launcher will "
        "call as the application entry"},
       true},
      // Dependencies that will not be found.
      {"dependency neither carried nor a system library",
       "linux",
       {{"libombrix_fixture_linked.so", linux_linked}},
       {"/libombrix_fixture_linked.so: needs libombrix_fixture_dep.so, which the application "
        "directory does not carry and which not every Linux system has; put it beside "
        "libombrix_fixture_linked.so, in ",
        "or pack with --allow-system libombrix_fixture_dep.so to take it from the user's "
        "system"}},
      {"library this machine has but not every linux system",
       "linux",
       {{"libombrix_check_system_dep.so", linux_lib("libombrix_check_system_dep.so")}},
       {"/libombrix_check_system_dep.so: needs libz.so.1, which the application directory does "
        "not carry and which not every Linux system has; copy /",
        "libz.so.1 into <app>, or pack with --allow-system libz.so.1 to take it from the user's "
        "system"}},
      {"needed library left out by --exclude",
       "linux",
       {{"libombrix_fixture_linked.so", linux_linked}, {"libombrix_fixture_dep.so", linux_dep}},
       {"/libombrix_fixture_linked.so: needs libombrix_fixture_dep.so, which the application "
        "directory does not carry"},
       false,
       {"--exclude", "libombrix_fixture_dep.so"}},
      {"carried dependency neither beside its library nor along the run path",
       "linux",
       {{"libombrix_check_no_origin.so", linux_lib("libombrix_check_no_origin.so")},
        {"lib/libombrix_fixture_dep.so", linux_dep}},
       {"/libombrix_check_no_origin.so: needs libombrix_fixture_dep.so, which the directory "
        "carries as lib/libombrix_fixture_dep.so, where the launcher does not look; put it "
        "beside libombrix_check_no_origin.so, in <app>"}},
      {"carried dependency where the origin run path does not look",
       "linux",
       {{"bin/libombrix_fixture_linked.so", linux_linked},
        {"libs/libombrix_fixture_dep.so", linux_dep}},
       {"/bin/libombrix_fixture_linked.so: needs libombrix_fixture_dep.so, which the directory "
        "carries as libs/libombrix_fixture_dep.so, where the launcher does not look; put it "
        "beside libombrix_fixture_linked.so, in <app>/bin"}},
      {"dependency of a carried dependency",
       "linux",
       {{"libombrix_check_chain.so", linux_lib("libombrix_check_chain.so")},
        {"libombrix_check_no_origin.so", linux_lib("libombrix_check_no_origin.so")},
        {"lib/libombrix_fixture_dep.so", linux_dep}},
       {"/libombrix_check_no_origin.so: needs libombrix_fixture_dep.so, which the directory "
        "carries as lib/libombrix_fixture_dep.so, where the launcher does not look"}},
      {"carried library whose soname is not the name it is needed by",
       "linux",
       {{"libombrix_check_no_origin.so", linux_lib("libombrix_check_no_origin.so")},
        {"libombrix_fixture_dep.so", linux_main}},
       {"/libombrix_fixture_dep.so: is needed as libombrix_fixture_dep.so by <app>/"
        "libombrix_check_no_origin.so, but its soname is libombrix_fixture.so, so the loader "
        "does not take it for libombrix_fixture_dep.so"}},
      {"dll importing a missing dll",
       "windows",
       {{"ombrix_fixture_linked.dll", dll_linked}},
       {"/ombrix_fixture_linked.dll: needs ombrix_fixture_dep.dll, which is neither in the "
        "application directory nor a DLL that Windows provides; put it beside the main library"},
       true},
      {"dll carried where the loader does not look",
       "windows",
       {{"bin/ombrix_fixture_linked.dll", dll_linked}, {"plugins/ombrix_fixture_dep.dll", dll_dep}},
       {"/bin/ombrix_fixture_linked.dll: needs ombrix_fixture_dep.dll, which the directory "
        "carries as plugins/ombrix_fixture_dep.dll, where the loader does not look; put it beside "
        "the main library, in "},
       true},
      // Directories that load: nothing to say.
      {"linux library with its dependency beside it",
       "linux",
       {{"libombrix_fixture_linked.so", linux_linked}, {"libombrix_fixture_dep.so", linux_dep}},
       {}},
      {"dependency found through the run path of the library that brought it in",
       "linux",
       {{"libombrix_check_chain.so", linux_lib("libombrix_check_chain.so")},
        {"libombrix_check_no_origin.so", linux_lib("libombrix_check_no_origin.so")},
        {"libombrix_fixture_dep.so", linux_dep}},
       {}},
      {"linux library needing only system libraries", "linux", {{"libx.so", linux_main}}, {}},
      // Prebuilt libraries without a run path: the payload's copy beside them is the one loaded.
      {"dependency beside a library without a run path",
       "linux",
       {{"libombrix_check_no_origin.so", linux_lib("libombrix_check_no_origin.so")},
        {"libombrix_fixture_dep.so", linux_dep}},
       {}},
      {"dependency beside the main library in a subdirectory",
       "linux",
       {{"bin/libombrix_check_no_origin.so", linux_lib("libombrix_check_no_origin.so")},
        {"bin/libombrix_fixture_dep.so", linux_dep}},
       {}},
      {"library of this machine carried beside the main library",
       "linux",
       {{"libombrix_check_system_dep.so", linux_lib("libombrix_check_system_dep.so")},
        {"libz.so.1", OMBRIX_PACK_SYSTEM_ZLIB}},
       {}},
      {"library of this machine accepted with --allow-system",
       "linux",
       {{"libombrix_check_system_dep.so", linux_lib("libombrix_check_system_dep.so")}},
       {},
       false,
       {"--allow-system", "libz.so.1"}},
      {"dependency of the wrong format",
       "windows",
       {{"ombrix_fixture_linked.dll", windows_dll("ombrix_fixture_linked.dll")},
        {"ombrix_fixture_dep.dll", "#!/bin/sh\n", true}},
       {"/ombrix_fixture_dep.dll: library is a script, not a Windows DLL; the loader needs a "
        "64-bit DLL here"},
       true},
      {"dll with its dependency beside it",
       "windows",
       {{"ombrix_fixture_linked.dll", dll_linked}, {"ombrix_fixture_dep.dll", dll_dep}},
       {},
       true},
      {"dll with its dependency at the top, in another letter case",
       "windows",
       {{"bin/ombrix_fixture_linked.dll", dll_linked}, {"Ombrix_Fixture_Dep.DLL", dll_dep}},
       {},
       true},
      {"dll needing only system dlls", "windows", {{"app.dll", dll}}, {}, true},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. Without it a failure would print the raw bytes of the struct instead of the label.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.label; }

// Protected inheritance is enough for the test bodies, since TEST_P turns each into a member of a
// class derived from this one.
class PackCheck : public ::testing::TestWithParam<CheckCase>, protected ScratchApp {
protected:
  void SetUp() override { make_scratch_app("result"); }
  // GoogleTest calls this after an early return or a skip in the body as well, so the test can
  // leave at any point without cleaning up itself.
  void TearDown() override { remove_scratch_app(); }
};

TEST_P(PackCheck, RefusesWhatWouldFailAtRunTimeAndNoCheckPacksIt) {
  const CheckCase &c = GetParam();
  if (c.windows_fixtures && !have_windows_fixtures())
    GTEST_SKIP() << "the Windows tree has not built its fixtures";
  for (const Placed &f : c.files) {
    const std::string content = f.literal ? f.source : read_file(f.source);
    file(f.rel, f.cut ? content.substr(0, f.cut) : content);
  }
  write_file(out, "previous");
  const std::string main = c.files.front().rel;
  std::vector<std::string> args = {"--blob-only", "--target", c.target};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {app, main, "-o", out});
  const RunResult r = run_pack(args);
  if (c.expect.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(r.status, 1) << r.err;
  for (std::string e : c.expect) {
    // A text that begins with '/' follows the application directory's path, as does <app>.
    for (size_t at = e.find("<app>"); at != std::string::npos; at = e.find("<app>"))
      e.replace(at, 5, app);
    EXPECT_NE(r.err.find(e[0] == '/' ? app + e : e), std::string::npos)
        << "want: " << e << "\ngot: " << r.err;
  }
  EXPECT_NE(r.err.find("nothing written: 1 problem(s) with the main library or the libraries it "
                       "needs (--no-check packs anyway)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(out), "previous") << "a refused run leaves the old output alone";
  EXPECT_EQ(list_dir(out_dir).size(), 1u) << "no temporary file is left beside the output";

  args.insert(args.begin(), "--no-check");
  const RunResult forced = run_pack(args);
  EXPECT_EQ(forced.status, 0) << forced.err;
  Blob blob;
  EXPECT_EQ(parse_blob(read_file(out), blob), "");
  ASSERT_FALSE(blob.entries.empty());
  EXPECT_EQ(blob.entries[0].size, read_file(app + "/" + main).size());
}

INSTANTIATE_TEST_SUITE_P(Cases, PackCheck, ::testing::ValuesIn(check_cases()),
                         [](const ::testing::TestParamInfo<CheckCase> &info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, and names must be unique. "dll for linux" becomes
                           // dll_for_linux, so two labels that differ only in punctuation would
                           // clash.
                           std::string n = info.param.label;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The DLL the fixture imports from renamed in its import table: the name is all the check looks at.
std::string importing_from(const std::string &dll) {
  std::string image = read_file(windows_dll("ombrix_fixture_linked.dll"));
  const std::string imported = "ombrix_fixture_dep.dll";
  const size_t at = image.find(imported + '\0');
  if (at == std::string::npos || dll.size() > imported.size()) return "";
  image.replace(at, imported.size(), dll + std::string(imported.size() - dll.size(), '\0'));
  return image;
}

// Every DLL that Windows provides is known, in any letter case, and API sets by their prefix;
// redistributable runtimes, the toolchain's own DLLs and a third party's are not.
TEST(PackCheckWindowsSystem, DllsThatWindowsProvidesAreKnownAndOthersRefused) {
  if (!have_windows_fixtures()) GTEST_SKIP() << "the Windows tree has not built its fixtures";
  const std::string root = make_scratch_dir();
  make_dirs(root + "/app");
  const struct {
    const char *dll;
    bool known;
  } cases[] = {
      {"RstrtMgr.DLL", true},          {"WinSCard.dll", true},      {"wlanapi.dll", true},
      {"HTTPAPI.dll", true},           {"msi.dll", true},           {"wer.dll", true},
      {"NTDSAPI.dll", true},           {"KERNEL32.dll", true},      {"winspool.drv", true},
      {"kernelbase.dll", true},        {"msvcrt.dll", true},        {"ucrtbase.dll", true},
      {"api-ms-win-crt-l1.dll", true}, {"ext-ms-win-x.dll", true},  {"libfoo-1.dll", false},
      {"libwinpthread-1.dll", false},  {"libstdc++-6.dll", false},  {"libgcc_s_seh-1.dll", false},
      {"msvcr100.dll", false},         {"vcruntime140.dll", false}, {"d3dx9_43.dll", false},
      {"xinput1_3.dll", false},        {"ntoskrnl.exe", false},     {"kernel32", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dll);
    const std::string image = importing_from(c.dll);
    ASSERT_FALSE(image.empty());
    write_file(root + "/app/main.dll", image);
    const RunResult r = run_pack(
        {"--blob-only", "--target", "windows", root + "/app", "main.dll", "-o", root + "/out"});
    EXPECT_EQ(r.status, c.known ? 0 : 1) << r.err;
    if (!c.known) {
      EXPECT_NE(r.err.find("main.dll: needs " + std::string(c.dll) +
                           ", which is neither in the application directory nor a DLL that "
                           "Windows provides"),
                std::string::npos)
          << r.err;
    }
  }
  // One the user knows to be on every machine of theirs is accepted on purpose.
  write_file(root + "/app/main.dll", importing_from("libfoo-1.dll"));
  const RunResult allowed =
      run_pack({"--blob-only", "--target", "windows", "--allow-system", "LIBFOO-1.DLL",
                root + "/app", "main.dll", "-o", root + "/out"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  remove_tree(root);
}

// The check runs before anything is linked: the executable mode refuses alike.
TEST(PackCheckExecutable, RefusesBeforeLinking) {
  const std::string root = make_scratch_dir();
  make_dirs(root + "/app");
  write_file(root + "/app/libombrix_fixture_linked.so",
             read_file(linux_lib("libombrix_fixture_linked.so")));
  // Neither --blob-only nor --target is given, so this takes the default mode and target.
  const RunResult r = run_pack({root + "/app", "libombrix_fixture_linked.so", "-o", root + "/exe"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("needs libombrix_fixture_dep.so"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(root + "/exe"));
  // The one entry is the app directory itself; a leftover temporary file beside the missing
  // executable would make it two.
  EXPECT_EQ(list_dir(root).size(), 1u);
  remove_tree(root);
}

// The dynamic symbol table is sized by whichever hash table the linker wrote: the entry is found,
// or missed, alike with each.
TEST(PackCheckHashStyles, TheEntryIsFoundThroughEitherHashTable) {
  if (find_in_path("c++").empty()) GTEST_SKIP() << "no C++ compiler";
  const std::string root = make_scratch_dir();
  make_dirs(root + "/app");
  // A library that still exports a function, just not the entry, so the failing half of the test
  // has a symbol to look through. Both this source and the output lie outside app and are not
  // packed.
  write_file(root + "/other.cpp", "extern \"C\" int ombrix_other() { return 0; }\n");
  const std::string with_entry =
      std::string(OMBRIX_PACK_TEST_SOURCE_DIR) + "/stubs/fixture_main.cpp";
  // The sysv table records the number of symbols, while the gnu table does not, and a reader has
  // to work the count out from its buckets and chains. Building with each alone exercises both
  // ways; "both" has the two side by side.
  for (const char *style : {"sysv", "gnu", "both"}) {
    for (bool entry : {true, false}) {
      SCOPED_TRACE(std::string(style) + (entry ? " with ombrix_main" : " without"));
      const RunResult built =
          run({"c++", "-shared", "-fPIC", std::string("-Wl,--hash-style=") + style, "-o",
               root + "/app/lib.so", entry ? with_entry : root + "/other.cpp"});
      // Must stop the test: each round writes the same lib.so, so after a failed build the library
      // of the round before would be checked instead.
      ASSERT_EQ(built.status, 0) << built.err;
      const RunResult r = run_pack({"--blob-only", root + "/app", "lib.so", "-o", root + "/out"});
      EXPECT_EQ(r.status, entry ? 0 : 1) << r.err;
      // Compares two truth values, so the message must appear when the entry is missing and must
      // not appear when it is there.
      EXPECT_EQ(r.err.find("exports no function ombrix_main") != std::string::npos, !entry)
          << r.err;
    }
  }
  remove_tree(root);
}

}  // namespace
