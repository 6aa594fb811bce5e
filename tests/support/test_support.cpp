#include "support/test_support.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#if defined(__linux__)
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace ts188test {

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("ts188-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string Clip(const std::string& name) { return std::string(TS188_TESTDATA_DIR) + "/" + name; }

CommandResult RunCommand(const std::string& command, const std::string& errFile) {
    CommandResult r;
#if defined(_WIN32)
    // cmd.exe strips the outermost pair of quotes.
    std::FILE* p = _popen(("\"" + command + " 2>\"" + errFile + "\"\"").c_str(), "rb");
#else
    std::FILE* p = popen((command + " 2>'" + errFile + "'").c_str(), "r");
#endif
    if (!p) return r;
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
#if defined(_WIN32)
    r.status = _pclose(p);
#else
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    const Bytes err = ReadFile(errFile);
    r.err.assign(err.begin(), err.end());
    return r;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

int CallbackSink::Receive(unsigned char* data, unsigned long size, void* user) {
    auto* sink = static_cast<CallbackSink*>(user);
    std::lock_guard<std::mutex> hold(sink->lock);
    sink->blocks.emplace_back(data, data + size);
    return 0;
}

Bytes CallbackSink::Joined() {
    std::lock_guard<std::mutex> hold(lock);
    Bytes all;
    for (const Bytes& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
}

int CountOpenFiles(const char* path) {
#if defined(__linux__)
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    const int own = dirfd(dir);
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        if (path) {
            char target[4096];
            const ssize_t n = readlinkat(own, entry->d_name, target, sizeof target - 1);
            if (n < 0) continue;
            target[n] = 0;
            if (std::strcmp(target, path) != 0) continue;
        }
        ++count;
    }
    closedir(dir);
    return count;
#else
    (void)path;
    return -1;
#endif
}

namespace {

// Each skipped test leaves a file in TS188_SKIP_DIR: its name, then the first
// line of its reason. The closing report of a ctest run (cmake/skip_report.cmake)
// counts them, and CI checks that no interop test is among them.
class SkipRecorder : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& info) override {
#if defined(TS188_SKIP_DIR)
        const testing::TestResult& result = *info.result();
        if (!result.Skipped()) return;
        std::string reason;
        for (int i = 0; i < result.total_part_count() && reason.empty(); ++i) {
            if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
        }
        reason = reason.substr(0, reason.find('\n'));
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        std::string file = name;
        for (char& c : file) {
            if (c == '/' || c == '\\' || c == ':') c = '_';
        }
        std::error_code ec;
        std::filesystem::create_directories(TS188_SKIP_DIR, ec);
        std::ofstream out(std::string(TS188_SKIP_DIR) + "/" + file + ".txt");
        out << name << "\n" << (reason.empty() ? "(no reason given)" : reason) << "\n";
#else
        (void)info;
#endif
    }
};

[[maybe_unused]] const bool kSkipRecorderInstalled = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipRecorder);
    return true;
}();

}  // namespace

}  // namespace ts188test
