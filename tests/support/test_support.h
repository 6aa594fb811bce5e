// Shared helpers of the tests: temporary folders, whole-file reads, packet
// fields, and a callback sink.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ts188test {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

// A bundled clip of testdata/.
std::string Clip(const std::string& name);

// What a command run through the system's shell left behind.
struct CommandResult {
    int status = -1;  // exit status; -1 when it could not run or did not exit
    std::string out;  // standard output
    std::string err;  // standard error, read back from the file it went to
};

// Runs `command` through sh (cmd.exe on Windows, which gets the quoting it
// expects) with its standard error going to `errFile`.
CommandResult RunCommand(const std::string& command, const std::string& errFile);
bool FileExists(const std::string& path);

// How many file descriptors the process has open (only those on the file
// `path`, when given); -1 where that can't be told (off Linux). Allocates
// nothing through operator new.
int CountOpenFiles(const char* path = nullptr);
Bytes Hex(const std::string& text);  // "47 40 00" -> bytes

inline uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
inline int Continuity(const uint8_t* p) { return p[3] & 0x0F; }
inline bool UnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }

// Every block the muxer's callback received, in order.
struct CallbackSink {
    std::mutex lock;
    std::vector<Bytes> blocks;
    static int Receive(unsigned char* data, unsigned long size, void* user);
    Bytes Joined();
};

}  // namespace ts188test
