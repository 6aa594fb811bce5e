// Tests that run a program from outside the project (ffprobe, GStreamer, a
// browser, node) skip when it is absent, with one line that says what brings
// it: "needs ffprobe: apt-get install ffmpeg". A machine with only the build
// tools and GoogleTest then runs the suite green, and says what it left out.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>

namespace ts188test {

// The path of `tool` on PATH; empty when it is not there.
inline std::string FindTool(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + tool;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Why a test can't run without `tool`, which the Debian package `package`
// brings; empty when the tool is there.
inline std::string MissingTool(const std::string& tool, const std::string& package) {
    if (!FindTool(tool).empty()) return "";
    return "needs " + tool + ": apt-get install " + package;
}

// The same for npm packages installed into `modulesDir` by `install`.
inline std::string MissingNodePackages(const std::string& modulesDir,
                                       std::initializer_list<const char*> names,
                                       const std::string& install) {
    std::string missing;
    for (const char* name : names) {
        struct stat st;
        if (::stat((modulesDir + "/" + name + "/package.json").c_str(), &st) == 0) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    return missing.empty() ? "" : "needs " + missing + ": " + install;
}

}  // namespace ts188test

// Skips the running test (in its body or SetUp) unless `reason` is empty.
#define TS188_SKIP_UNLESS_EMPTY(reason)                  \
    do {                                                 \
        const std::string ts188_skip_reason_ = (reason); \
        if (!ts188_skip_reason_.empty()) GTEST_SKIP() << ts188_skip_reason_; \
    } while (0)

// REQUIRE_TOOL("ffprobe", "ffmpeg"): skip unless ffprobe is on PATH.
#define REQUIRE_TOOL(tool, package) TS188_SKIP_UNLESS_EMPTY(ts188test::MissingTool(tool, package))
