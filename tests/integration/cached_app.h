// What the tests of the cached mode share: the cache folder of a workspace, a launch that uses
// it, and the basic fixture packed with a version file of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace it {

// The cache folder a run of this workspace uses: the user's cache folder is the workspace's
// cache/ (XDG_CACHE_HOME, or LOCALAPPDATA given to the Windows program).
inline std::string cache_root(const Target &target, const Workspace &workspace) {
  return workspace.path(target.windows() ? "cache/Ombrix" : "cache/ombrix");
}

inline Launch cached_launch(const Target &target, Workspace &workspace,
                            const std::string &program) {
  Launch launch;
  launch.program = program;
  std::filesystem::create_directories(workspace.path("cache"));
  if (target.windows())
    launch.env.emplace_back("LOCALAPPDATA", windows_path(workspace.path("cache")));
  else
    launch.env.emplace_back("XDG_CACHE_HOME", workspace.path("cache"));
  return launch;
}

// The basic fixture with a file version.txt that holds version, packed with --cache (or, not
// cached, for the default mode) into
// <workspace>/<place>/<name>[.exe]; the executable's path, or "" with the reason in *why.
inline std::string pack_cached(const Target &target, Workspace &workspace, const std::string &place,
                               const std::string &version, std::string *why,
                               const std::string &name = "app",
                               const std::function<void(const std::string &)> &add_files = {},
                               bool cached = true) {
#ifndef OMBRIX_IT_PACK
  *why = "the packer is not part of this build";
  return "";
#else
  std::string directory = workspace.path(place + "/payload");
  std::filesystem::create_directories(directory);
  std::filesystem::copy(payload_source(target, "basic"), directory,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  write_text(directory + "/version.txt", version);
  if (add_files) add_files(directory);
  std::string output = workspace.path(place + "/" + name + (target.windows() ? ".exe" : ""));
  std::string log = workspace.path(place + ".pack.log");
  *why = "";
  std::vector<std::string> arguments = {OMBRIX_IT_PACK,
                                        "--target",
                                        target.name,
                                        "--level",
                                        "1",
                                        directory,
                                        main_library_name(target, ""),
                                        "-o",
                                        output};
  if (cached) arguments.insert(arguments.begin() + 1, "--cache");
  if (!run_packer(arguments, log)) *why = read_text(log);
  return why->empty() ? output : "";
#endif
}

}  // namespace it
