// How far each frame's presentation time leads the program clock in a stream
// of our own transport packets: the clock from the latest PCR in an
// adaptation field, the frame's time from the PTS of its PES header. A
// decoder needs every frame to arrive after its clock reference and not
// much earlier than it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace ts188test {

class ClockLead {
public:
    // Whole 188-byte packets, in stream order; may be fed in pieces.
    void Feed(const uint8_t* data, size_t size) {
        for (size_t at = 0; at + 188 <= size; at += 188) Packet(data + at);
    }

    // Frames whose lead lay outside 0 to 1 s.
    size_t Outside() const { return outside_; }
    size_t frames() const { return frames_; }
    double min() const { return min_; }
    double max() const { return max_; }
    // "frame N: lead X s" of the first frame outside 0 to 1 s, or empty.
    const std::string& firstOutside() const { return firstOutside_; }

    std::string Describe() const {
        return std::to_string(frames_) + " frames, lead " + std::to_string(min_) + " to " +
               std::to_string(max_) + " s" +
               (firstOutside_.empty() ? "" : ", first outside 0 to 1 s: " + firstOutside_);
    }

private:
    void Packet(const uint8_t* p) {
        if (p[0] != 0x47) return;
        const int control = (p[3] >> 4) & 3;
        size_t h = 4;
        if (control & 2) {
            const uint8_t length = p[4];
            if (length >= 7 && (p[5] & 0x10)) {  // PCR_flag
                const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) |
                                      (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) | (p[10] >> 7);
                const uint64_t extension = (uint64_t(p[10] & 1) << 8) | p[11];
                pcr_ = double(base * 300 + extension) / 27e6;
                havePcr_ = true;
            }
            h += 1 + length;
        }
        if (!(control & 1) || !(p[1] & 0x40) || h + 14 > 188) return;  // no PES start here
        const uint8_t* pes = p + h;
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) return;
        const uint8_t* t = pes + 9;
        const uint64_t pts = (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) |
                             (uint64_t(t[2] >> 1) << 15) | (uint64_t(t[3]) << 7) | (t[4] >> 1);
        if (!havePcr_) return;  // a frame before any clock reference has nothing to lead
        const double lead = double(pts) / 90000.0 - pcr_;
        ++frames_;
        if (lead < min_) min_ = lead;
        if (lead > max_) max_ = lead;
        if (lead >= 0.0 && lead <= 1.0) return;
        if (++outside_ == 1)
            firstOutside_ = "frame " + std::to_string(frames_) + ": lead " + std::to_string(lead) + " s";
    }

    bool havePcr_ = false;
    double pcr_ = 0.0;
    size_t frames_ = 0, outside_ = 0;
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
    std::string firstOutside_;
};

}  // namespace ts188test
