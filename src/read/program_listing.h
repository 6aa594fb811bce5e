// Every program and stream that a file's tables name, as the index scan meets
// them: the programs of the first PAT that names any, in loop order, and each
// version of each program's map after the one before it, with what the
// descriptors say (codec of a private stream, ISO 639 language). The streams
// that the index uses are marked. Only whole sections with a good CRC are
// listed; the list is for show and never decides what is indexed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "read/packet_view.h"

namespace ts188 {

class ProgramListing {
  public:
    // A hostile file could name a new map version in every packet: the list
    // keeps the first ones up to these bounds.
    static constexpr size_t kMaxMaps = 256;
    static constexpr size_t kMaxStreams = 4096;

    enum class Indexed : uint8_t { kNo, kVideo, kAudio };

    struct Stream {
        uint32_t pid = 0;
        uint32_t type = 0;
        uint32_t descriptorCodec = 0;  // the descriptor tag that names a private stream's codec
        char language[4] = {};         // ISO 639 code, NUL-terminated; empty when none is given
        Indexed indexed = Indexed::kNo;
    };

    // One version of one program's map.
    struct Map {
        uint32_t program = 0;
        uint32_t pmtPid = 0;
        int version = -1;  // -1: the PAT names the program, but no map was found
        std::vector<Stream> streams;
    };

    // A PAT section as it starts in its packet; only the first that names a
    // program is taken.
    void TakePat(ByteSpan section);
    // A map section on `pid`. `indexedProgram` is the program_number that
    // the reader indexes when `pid` carries its map, else 0: in that
    // program's map the first video and the first audio stream are marked.
    void TakeMap(uint32_t pid, ByteSpan section, uint32_t indexedProgram);
    // Whether `pid` carries the map of a listed program other than `followed`'s.
    bool IsOtherMapPid(uint32_t pid, uint32_t followedPid) const {
        if (pid == followedPid) return false;
        for (const uint32_t p : mapPids_)
            if (p == pid) return true;
        return false;
    }

    const std::vector<Map>& Maps() const { return maps_; }

    // The codec's short name ("H.264", "AAC (ADTS)", "AC-3", ...): from the
    // stream_type, and for private streams from the descriptor tag.
    static const char* CodecName(uint32_t type, uint32_t descriptorCodec = 0);

  private:
    std::vector<Map> maps_;
    std::vector<uint32_t> mapPids_;
    size_t streamCount_ = 0;
    bool havePat_ = false;
};

}  // namespace ts188
