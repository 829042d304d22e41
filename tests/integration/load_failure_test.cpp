// The hosting instance loads the main library with its dependencies from the target directory
// only, and finds its entry by the fixed export.
#include <filesystem>
#include <regex>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

class Loading : public testing::TestWithParam<Target> {};

TEST_P(Loading, DependencyInThePayloadIsFound) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "linked");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("dep"), "answer from the dependency 42");
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

// The dependency lies beside the executable, in the current directory and on PATH, but not in
// the payload: the load fails all the same.
TEST_P(Loading, DependencyOnlyBesideTheExecutableIsNotFound) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string bin = workspace.path("bin");
  fs::create_directory(bin);
  std::string executable =
      bin + "/" + fs::path(app_path(target, "missing_dep")).filename().string();
  fs::copy_file(app_path(target, "missing_dep"), executable);
  std::string dependency = dependency_library(target);
  fs::copy_file(dependency, bin + "/" + fs::path(dependency).filename().string());
  fs::copy_file(dependency, workspace.path(fs::path(dependency).filename().string()));

  Launch launch;
  launch.program = executable;
  const char *path = std::getenv("PATH");
  std::string search = path != nullptr ? path : "";
  if (target.windows())
    launch.env = {{"PATH", windows_path(bin) + ";" + windows_path(workspace.root()) +
                               ";C:\\windows\\system32;C:\\windows"}};
  else
    launch.env = {{"PATH", bin + ":" + workspace.root() + ":" + search}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "") << "the application ran";
  // Windows names no file in its message: one more line names the DLL that is missing and where
  // it was looked for (the run directory), however many other places have it.
  std::string missing_line =
      target.windows()
          ? "The DLL 'ombrix_fixture_dep\\.dll', needed by 'ombrix_fixture_linked\\.dll', was "
            "found neither in '[A-Z]:\\\\[^']*\\\\onefile_[^'\\\\]+' nor in the system "
            "directories\\.\r\n"
          : "";
  EXPECT_TRUE(std::regex_match(outcome.err,
                               std::regex("Error, load DLL\\. \\(\\[Error [0-9]+\\] [^\\r\\n]+\\)" +
                                          newline(target) + missing_line)))
      << outcome.err;
  EXPECT_EQ(outcome.err.find("<unknown>"), std::string::npos) << outcome.err;
  if (target.windows())
    EXPECT_NE(outcome.err.find("[Error 126] "), std::string::npos) << outcome.err;
  else
    EXPECT_NE(outcome.err.find("libombrix_fixture_dep.so"), std::string::npos) << outcome.err;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

TEST_P(Loading, EntryExportedByNameOnlyIsNotFound) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "by_name");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "Error, DLL entry point not found." + newline(target));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Targets, Loading, testing::Values(LINUX, WINDOWS), target_name);

// The payload carries the main library's dependency, but that one needs a DLL that the payload
// lacks: the line names that DLL and the dependency that needs it. The dependency is a copy of
// the linked fixture whose import of ombrix_fixture_dep.dll reads ombrix_fixture_zzz.dll.
TEST(WindowsLoading, MissingDllOfADependencyIsNamedWithTheDependency) {
  IT_REQUIRE(WINDOWS);
#ifndef OMBRIX_IT_PACK
  GTEST_SKIP() << "the packer is not part of this build";
#else
  Workspace workspace;
  std::string payload = workspace.path("payload");
  fs::create_directory(payload);
  std::string main_library = main_library_name(WINDOWS, "linked");
  fs::copy_file(payload_source(WINDOWS, "linked") + "/" + main_library,
                payload + "/" + main_library);
  std::string image = read_text(payload + "/" + main_library);
  const std::string imported = "ombrix_fixture_dep.dll";
  size_t patched = 0;
  for (size_t at = image.find(imported); at != std::string::npos; at = image.find(imported, at)) {
    image.replace(at, imported.size(), "ombrix_fixture_zzz.dll");
    ++patched;
  }
  ASSERT_GT(patched, 0u);
  write_text(payload + "/" + imported, image);
  std::string program = workspace.path("chain.exe");
  std::string log = workspace.path("pack.log");
  ASSERT_TRUE(run_packer({OMBRIX_IT_PACK, "--target", "windows", "--level", "1", "--no-check",
                          payload, main_library, "-o", program},
                         log))
      << read_text(log);

  Launch launch;
  launch.program = program;
  Outcome outcome = run(WINDOWS, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(std::regex_match(
      outcome.err,
      std::regex("Error, load DLL\\. \\(\\[Error [0-9]+\\] [^\\r\\n]+\\)\r\n"
                 "The DLL 'ombrix_fixture_zzz\\.dll', needed by 'ombrix_fixture_dep\\.dll', was "
                 "found neither in '[A-Z]:\\\\[^']*\\\\onefile_[^'\\\\]+' nor in the system "
                 "directories\\.\r\n")))
      << outcome.err;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
#endif
}

// A main DLL that imports from DLLs of Windows that few programs use (Restart Manager, smart
// cards, WLAN, the HTTP server, the Installer, error reporting, directory services) packs
// without carrying them, and the loader finds them in the system directory.
TEST(WindowsLoading, DllsThatWindowsProvidesAreFoundInTheSystem) {
  IT_REQUIRE(WINDOWS);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(WINDOWS, "system_imports");
  Outcome outcome = run(WINDOWS, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("system_imports"), "7");
  EXPECT_TRUE(removed_without_leftovers(WINDOWS, workspace, report));
}

// LD_LIBRARY_PATH names a directory with another library of the dependency's name. The loader
// searches it before the main library's run path: the copy that the payload carries must still
// be the one loaded, also beside a main library that has no run path at all (a prebuilt one),
// while a dependency that the payload lacks is found there as the system finds it. The
// application sees LD_LIBRARY_PATH as the user set it.
struct DecoyCase {
  const char *name;
  const char *application;
  const char *answer;
  bool payload_copy;  // the only mapping of the dependency is the unpacked one
};

class LinuxLoading : public testing::TestWithParam<DecoyCase> {};

TEST_P(LinuxLoading, LibraryPathVariableFindsOnlyWhatThePayloadLacks) {
  const DecoyCase &row = GetParam();
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string decoy = fs::path(dependency_library(LINUX)).parent_path().string() + "/decoy";
  ASSERT_TRUE(fs::exists(decoy + "/libombrix_fixture_dep.so")) << decoy;
  Launch launch;
  launch.program = app_path(LINUX, row.application);
  launch.env = {{"LD_LIBRARY_PATH", decoy}, {"OMBRIX_FIXTURE_MAPPED", "libombrix_fixture_dep.so"}};
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("dep"), row.answer);
  const std::string run_directory = fs::path(report.get("library_path")).parent_path().string();
  EXPECT_EQ(report.get("mapped.libombrix_fixture_dep.so"),
            (row.payload_copy ? run_directory : decoy) + "/libombrix_fixture_dep.so");
  EXPECT_EQ(report.get("env.LD_LIBRARY_PATH"), decoy);
  EXPECT_TRUE(removed_without_leftovers(LINUX, workspace, report));
}

INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxLoading,
    testing::Values(
        DecoyCase{"carried_by_the_payload", "linked", "answer from the dependency 42", true},
        DecoyCase{"carried_beside_a_library_without_a_run_path", "no_run_path",
                  "answer from the dependency 42", true},
        DecoyCase{"missing_from_the_payload", "missing_dep", "answer from the decoy", false}),
    [](const testing::TestParamInfo<DecoyCase> &info) { return std::string(info.param.name); });

// A payload that carries a copy of the C library beside the main library: the process has its
// own already, and a second one loaded by its path would break it; the loader keeps the one it has.
TEST(LinuxLoadingOwnLibraries, CopiesOfLibrariesTheProcessHasAreNotLoadedAgain) {
  IT_REQUIRE(LINUX);
#ifndef OMBRIX_IT_PACK
  GTEST_SKIP() << "the packer is not part of this build";
#else
  Workspace workspace;
  std::string directory = workspace.path("payload");
  fs::create_directories(directory);
  fs::copy(payload_source(LINUX, "linked"), directory, fs::copy_options::recursive);
  const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
  ASSERT_TRUE(fs::exists(libc)) << libc;
  fs::copy_file(fs::canonical(libc), directory + "/libc.so.6");
  Launch launch;
  launch.program = workspace.path("with_libc");
  std::string log = workspace.path("pack.log");
  ASSERT_TRUE(run_packer({OMBRIX_IT_PACK, "--level", "1", directory,
                          main_library_name(LINUX, "linked"), "-o", launch.program},
                         log))
      << read_text(log);
  launch.env = {{"OMBRIX_FIXTURE_MAPPED", "libc.so.6;libombrix_fixture_dep.so"}};
  Outcome outcome = run(LINUX, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("dep"), "answer from the dependency 42");
  EXPECT_EQ(report.get("mapped.libc.so.6"), fs::canonical(libc).string());
  const std::string run_directory = fs::path(report.get("library_path")).parent_path().string();
  EXPECT_EQ(report.get("mapped.libombrix_fixture_dep.so"),
            run_directory + "/libombrix_fixture_dep.so");
  EXPECT_TRUE(removed_without_leftovers(LINUX, workspace, report));
#endif
}

}  // namespace
}  // namespace it
