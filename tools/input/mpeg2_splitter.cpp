/*
 * Walks the start codes from the front of the window until one that can open a new frame follows a
 * picture, and returns everything before it as one frame. Nothing is remembered between calls:
 * when the window runs out too early it asks for more, and the next call scans again from offset
 * 0. Only with final set does the end of the window close a frame or make a cut-off header an
 * error.
 */
#include "mpeg2_splitter.h"

namespace ts188cli {

namespace {
constexpr uint8_t kPictureStart = 0x00;
constexpr uint8_t kLastSliceStart = 0xAF;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtensionStart = 0xB5;
constexpr uint8_t kGroupStart = 0xB8;
constexpr uint8_t kFirstSystemCode = 0xB9;  // B9..FF belong to program/transport systems
constexpr int kPictureCodingExtension = 8;
constexpr int kFramePicture = 3;
constexpr int kIntraCoded = 1;
}  // namespace

SplitResult SplitMpeg2Video(const uint8_t* d, size_t size, bool final) {
    if (size == 0) return final ? SplitResult::End() : SplitResult::NeedMore();
    if (size < 4 && !final) return SplitResult::NeedMore();
    if (size < 3 || d[0] != 0 || d[1] != 0 || d[2] != 1) {
        return SplitResult::Error("expected a start code (00 00 01)", 0);
    }
    size_t pos = 0;
    int pictures = 0;           // picture headers in this frame so far
    bool firstIsField = false;  // the first picture is one field of a field pair
    bool inPicture = false;     // between a picture header and its first slice
    bool key = false;
    for (;;) {
        if (size - pos < 4) {
            if (!final) return SplitResult::NeedMore();
            return SplitResult::Error("start code cut off at the end of the input", pos);
        }
        const uint8_t code = d[pos + 3];
        if (code >= kFirstSystemCode) {
            return SplitResult::Error(
                "system start code (program or transport stream?), not a video elementary stream",
                pos);
        }
        if (code == 0xB0 || code == 0xB1 || code == 0xB6) {
            return SplitResult::Error("reserved start code in the video stream", pos);
        }
        // Picture, slices, picture, slices stay one frame if the first picture was a field; the
        // third picture header then closes it. Without a coding extension, as in MPEG-1,
        // firstIsField stays false and each picture is a frame.
        const bool secondField = code == kPictureStart && pictures == 1 && firstIsField;
        const bool leads = code == kSequenceHeader || code == kGroupStart || code == kPictureStart;
        // Headers ahead of the first picture pass here with pictures still 0, so they stay with
        // the picture they lead.
        if (leads && pictures > 0 && !secondField) return SplitResult::Frame(pos, key);
        if (code == kPictureStart) {
            if (size - pos < 6) {
                if (!final) return SplitResult::NeedMore();
                return SplitResult::Error("picture header cut off at the end of the input", pos);
            }
            const int codingType = (d[pos + 5] >> 3) & 0x07;  // after temporal_reference(10)
            if (codingType < 1 || codingType > 4) {
                return SplitResult::Error("invalid picture_coding_type", pos);
            }
            if (pictures == 0) key = codingType == kIntraCoded;
            ++pictures;
            inPicture = true;
        } else if (code == kExtensionStart && inPicture) {
            if (size - pos < 7) {
                if (!final) return SplitResult::NeedMore();
                return SplitResult::Error("picture extension cut off at the end of the input", pos);
            }
            if ((d[pos + 4] >> 4) == kPictureCodingExtension) {
                const int structure = d[pos + 6] & 0x03;  // 1 top field, 2 bottom field, 3 frame
                if (structure == 0) return SplitResult::Error("invalid picture_structure", pos);
                if (pictures == 1) firstIsField = structure != kFramePicture;
            }
        } else if (code >= 0x01 && code <= kLastSliceStart) {
            inPicture = false;
        }
        // Starts past the current prefix, which would otherwise be found again. Without a next
        // start code the last slice may still go on, so a frame comes out only once the following
        // one has begun.
        const size_t next = FindStartCode(d, size, pos + 3);
        if (next == size) {
            if (!final) return SplitResult::NeedMore();
            if (pictures == 0) {
                return SplitResult::Error("no picture before the end of the input", 0);
            }
            return SplitResult::Frame(size, key);
        }
        pos = next;
    }
}

}  // namespace ts188cli
