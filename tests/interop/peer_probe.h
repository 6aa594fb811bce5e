// What the peer tests share: running a peer through the shell and ffprobe's
// view of a file (its streams by PID, its packets with their hashes).
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ts188peers {

// Runs shell commands for the peer tests and turns ffprobe's text output into values they can
// compare. Both probe functions pass a command to RunShell, which reports success as exit status 0
// and hands back stdout only when given a string, then parse that text line by line. A packet's
// stream index is the key into the PID map, so the two results together place a packet on its PID.
// A failed ffprobe run yields an empty result, whereas a number that can't be parsed throws from
// the std::sto* calls.
inline bool RunShell(const std::string& command, std::string* output = nullptr) {
    const ts188test::CommandResult r =
        ts188test::RunCommand(command + (output ? "" : " >/dev/null"), "/dev/null");
    if (output) *output = r.out;
    return r.status == 0;
}

inline bool Have(const char* tool) { return RunShell(std::string("command -v ") + tool); }

// Matches the checksum ffprobe is asked for, so payload bytes can be compared with
// ProbePacket::hash. Empty data gives 1; the single byte 97 makes both sums 98, giving 0x00620062.
inline uint32_t Adler32(const std::vector<uint8_t>& data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

struct ProbePacket {
    int stream = 0;  // ffprobe's stream index
    std::string codecType;
    int64_t pts = 0;
    // Tells a real timestamp of 0 from a missing one, which also leaves pts at 0.
    bool hasPts = false;
    // -1 when ffprobe gives no position.
    int64_t pos = 0;
    bool key = false;
    size_t size = 0;
    uint32_t hash = 0;
};

// ffprobe's packets of one file in demux order. Empty when ffprobe fails.
inline std::vector<ProbePacket> ProbePackets(const std::string& path) {
    std::string out;
    if (!RunShell("ffprobe -v error -show_entries "
                  "packet=stream_index,codec_type,pts,pos,flags,size,data_hash "
                  "-show_data_hash adler32 -of compact=p=0 '" +
                      path + "'",
                  &out))
        return {};
    std::vector<ProbePacket> packets;
    std::string record, line;
    // A record is parsed only when the next one starts, so this extra start line flushes the last
    // packet; its own record is never parsed.
    std::istringstream lines(out + "\ncodec_type=end\n");
    auto take = [&] {
        if (record.empty()) return;
        std::map<std::string, std::string> f;
        std::istringstream fields(record);
        std::string kv;
        while (std::getline(fields, kv, '|')) {
            const auto eq = kv.find('=');
            if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        ProbePacket p;
        p.stream = std::stoi(f["stream_index"]);
        p.codecType = f["codec_type"];
        p.hasPts = !f["pts"].empty() && f["pts"] != "N/A";
        p.pts = p.hasPts ? std::stoll(f["pts"]) : 0;
        p.pos = f["pos"].empty() || f["pos"] == "N/A" ? -1 : std::stoll(f["pos"]);
        p.key = !f["flags"].empty() && f["flags"][0] == 'K';
        p.size = std::stoul(f["size"]);
        const std::string& h = f["data_hash"];
        // Skips the algorithm name before the colon; without a colon, npos + 1 wraps to 0 and the
        // whole text is read as hex.
        p.hash = static_cast<uint32_t>(std::stoul(h.substr(h.find(':') + 1), nullptr, 16));
        packets.push_back(p);
    };
    while (std::getline(lines, line)) {
        if (line.rfind("codec_type=", 0) == 0) {
            take();
            record = line;
        } else {
            record += line;  // nested sections continue the record on new lines
        }
    }
    return packets;
}

// ffprobe's stream index -> PID.
inline std::map<int, uint32_t> ProbeStreamPids(const std::string& path) {
    std::string out;
    std::map<int, uint32_t> pids;
    if (!RunShell("ffprobe -v error -show_entries stream=index,id -of csv=p=0 '" + path + "'",
                  &out))
        return pids;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // Base 16 accepts the 0x prefix, so "0,0x100" maps stream 0 to PID 256.
        pids[std::stoi(line.substr(0, comma))] =
            static_cast<uint32_t>(std::stoul(line.substr(comma + 1), nullptr, 16));
    }
    return pids;
}

}  // namespace ts188peers
