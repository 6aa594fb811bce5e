// A host built with the MSVC toolchain's ABI (clang --target=x86_64-pc-windows-msvc,
// lld-link) against ts188.h and ts188.lib: every call goes to ts188.dll by the
// name that toolchain gives the declaration. It muxes, reads back, cuts and
// probes a small stream, checking results, sizes and bytes on the way, so a
// wrong alias, a wrong parameter type or a 64-bit `long` shows up as a failure
// or a crash.
//
// It has no C runtime (none of the MSVC toolchain's libraries is here): the
// entry point, output, files and the few memory helpers the compiler may call
// are its own, over a handful of KERNEL32 functions.
#include "ts188.h"

// On 64-bit Windows long stays at 32 bits while pointers have 64. The DWORD below and the long
// results of the library rely on it, so a wrong target stops here at compile time.
static_assert(sizeof(long) == 4 && sizeof(unsigned long) == 4, "the MSVC data model");
static_assert(sizeof(void*) == 8, "a 64-bit host");

extern "C" {
// Declared by hand with the widths of the Windows API: a pointer, a 32-bit int and an unsigned
// 32-bit number.
typedef void* HANDLE;
typedef int BOOL;
typedef unsigned long DWORD;

__declspec(dllimport) HANDLE GetStdHandle(DWORD which);
__declspec(dllimport) BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written,
                                     void* overlapped);
__declspec(dllimport) HANDLE CreateFileA(const char* name, DWORD access, DWORD share,
                                         void* security, DWORD disposition, DWORD flags,
                                         HANDLE templateFile);
__declspec(dllimport) BOOL ReadFile(HANDLE file, void* data, DWORD size, DWORD* read,
                                    void* overlapped);
__declspec(dllimport) BOOL CloseHandle(HANDLE object);
__declspec(dllimport) BOOL DeleteFileA(const char* name);
__declspec(dllimport) DWORD GetTempPathA(DWORD size, char* buffer);
__declspec(dllimport) DWORD GetCurrentProcessId();
__declspec(dllimport) __declspec(noreturn) void ExitProcess(unsigned code);

// Floating point without the C runtime: the compiler marks its use with this.
int _fltused = 0;

// The compiler may turn copies and fills into calls of these.
void* memset(void* dest, int value, unsigned long long count) {
    // volatile keeps the compiler from recognising the loop as a fill and replacing it with a call
    // to memset, which would call itself without end.
    volatile unsigned char* d = static_cast<unsigned char*>(dest);
    while (count--) *d++ = static_cast<unsigned char>(value);
    return dest;
}
void* memcpy(void* dest, const void* src, unsigned long long count) {
    // volatile for the same reason as in memset. Bytes are copied upwards, so the two areas must
    // not overlap.
    volatile unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    while (count--) *d++ = *s++;
    return dest;
}
}

namespace {

// The API gives the number of the standard output as -11 in an unsigned type; the cast wraps it to
// 4294967285.
constexpr DWORD kStdOutput = static_cast<DWORD>(-11);
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kOpenExisting = 3;
// CreateFileA reports failure with this value and not with null. It is const rather than
// constexpr, because a reinterpret_cast can't be part of a constant expression.
HANDLE const kInvalidHandle = reinterpret_cast<HANDLE>(-1);

// Both are changed in Check alone. HostMain prints them at the end and takes the exit code from
// failures.
int checks = 0;
int failures = 0;

unsigned long Length(const char* s) {
    unsigned long n = 0;
    while (s[n]) ++n;
    return n;
}

void Print(const char* text) {
    DWORD written = 0;
    // The length leaves out the closing zero, so no zero byte reaches the output.
    WriteFile(GetStdHandle(kStdOutput), text, Length(text), &written, nullptr);
}

void PrintNumber(long long value) {
    // A 64-bit number has at most 20 digits, so 24 is enough; text below adds room for the sign
    // and the closing zero.
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the lowest long long, whose positive
    // counterpart doesn't fit the signed type.
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    // Digits come out last first: -42 fills digits with '2', '4', and the loop further down turns
    // them round into "-42". A do loop, so that 0 prints one digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    char text[26];
    int t = 0;
    if (negative) text[t++] = '-';
    while (n) text[t++] = digits[--n];
    text[t] = 0;
    Print(text);
}

// Counts and reports but doesn't stop the run. A caller that can't go on, for instance without a
// handle, has to return by itself. got is printed on failure only and serves as a hint: a result,
// a size or a frame number.
void Check(bool ok, const char* what, long long got = 0) {
    ++checks;
    if (ok) return;
    ++failures;
    Print("FAILED: ");
    Print(what);
    Print(" (got ");
    PrintNumber(got);
    Print(")\n");
}

// out must already end in a zero, and size is the whole buffer, that zero included. What doesn't
// fit is cut off: "xyz" added to "ab" with size 4 gives "abx".
void Append(char* out, unsigned long size, const char* tail) {
    unsigned long n = Length(out);
    while (*tail && n + 1 < size) out[n++] = *tail++;
    out[n] = 0;
}

bool Same(const unsigned char* a, const unsigned char* b, unsigned long n) {
    for (unsigned long i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whole file into `buffer`; its size, or -1.
long long ReadWhole(const char* path, unsigned char* buffer, DWORD capacity) {
    // The 1 lets others open the file for reading meanwhile.
    HANDLE f = CreateFileA(path, kGenericRead, 1, nullptr, kOpenExisting, 0, nullptr);
    if (f == kInvalidHandle) return -1;
    DWORD total = 0, got = 0;
    // One ReadFile may bring less than was asked for, so it goes on until the buffer is full, a
    // read fails or a read brings nothing, which marks the end of the file. A file longer than
    // capacity gives just its first capacity bytes.
    while (total < capacity && ReadFile(f, buffer + total, capacity - total, &got, nullptr) && got)
        total += got;
    CloseHandle(f);
    return total;
}

// ---- The stream fed to the muxer -----------------------------------------

constexpr int kFrames = 30;
// With 30 frames the key frames are 0, 10 and 20.
constexpr int kKeyEvery = 10;
constexpr unsigned long kVideoSize = 1500;
// 144 x 128000 / 44100 is 417.96, and a frame without padding drops the fraction.
constexpr unsigned long kAudioSize = 417;  // one MPEG-1 layer II frame at 128 kbit/s, 44.1 kHz

// Filled once by MakeFrames and then kept as the reference: Mux sends these bytes, Read and Cut
// compare against them. They are global because a stack frame over one page would need a probe
// function from the C runtime, which this host doesn't have.
unsigned char video[kFrames][kVideoSize];
unsigned char audio[kFrames][kAudioSize];

// H.264 access units that the muxer passes on unchanged: a delimiter first;
// key frames carry SPS, PPS and an IDR slice, the others a non-IDR slice.
void MakeFrames() {
    static const unsigned char kKeyHead[] = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42,
                                             0x00, 0x1E, 0x95, 0xA8, 0x2C, 0x04, 0, 0, 0, 1,
                                             0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88};
    static const unsigned char kOtherHead[] = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A};
    for (int f = 0; f < kFrames; ++f) {
        const bool key = f % kKeyEvery == 0;
        const unsigned char* head = key ? kKeyHead : kOtherHead;
        // sizeof keeps the length right when a head is edited, as both are arrays with no closing
        // zero.
        const unsigned long headSize = key ? sizeof kKeyHead : sizeof kOtherHead;
        // Behind the head the bytes run from 1 to 251 and depend on the frame number. Byte 40 of
        // frame 3 is 1 + 283 % 251 = 33, in frame 4 it is 34, so a mixed-up frame shows in the
        // comparison.
        for (unsigned long i = 0; i < kVideoSize; ++i)
            // Slice bytes never form a start code (never two zeros in a row).
            video[f][i] = i < headSize ? head[i] : static_cast<unsigned char>(1 + (i * 7 + f) % 251);
        audio[f][0] = 0xFF;
        audio[f][1] = 0xFD;
        audio[f][2] = 0x80;
        audio[f][3] = 0x04;
        // The filler stays between 1 and 253, so 0xFF, with which a frame header begins, can't
        // turn up inside a frame.
        for (unsigned long i = 4; i < kAudioSize; ++i)
            audio[f][i] = static_cast<unsigned char>(1 + (i * 3 + f) % 253);
    }
}

// Tallies of what the muxer's callback received. Receive gets its address as the user pointer, so
// it must live until the muxer is destroyed.
struct Delivered {
    unsigned long blocks = 0;
    unsigned long long bytes = 0;
    bool wholePackets = true;
};

int Receive(unsigned char* data, unsigned long size, void* user) {
    Delivered* d = static_cast<Delivered*>(user);
    ++d->blocks;
    d->bytes += size;
    if (size % 188 != 0) d->wholePackets = false;
    // Looks for the sync byte at the start of each 188-byte packet: a block of 376 bytes is
    // checked at 0 and 188. One bad block clears the flag for good.
    for (unsigned long at = 0; at < size; at += 188)
        if (data[at] != 0x47) d->wholePackets = false;
    return 0;
}

// The segment event's type as the host declares it; a recording-only muxer
// never calls it.
int OnSegment(unsigned long, const char*, double, int, int, const char*, void*) { return 0; }

void NullHandles() {
    // Targets for the calls that take outputs; their values are not looked at afterwards.
    unsigned char byte = 0;
    double time = 0;
    unsigned long count = 0;
    int flag = 0;
    // The calls themselves run while this table is being filled, from top to bottom. The loop
    // after it just compares the stored results.
    struct {
        const char* what;
        long result;
    } const cases[] = {
        {"TsCreate without a handle output",
         TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0)},
        {"TsSetType", TsSetType(nullptr, CODECTYPE_H264)},
        {"TsSetAudioType", TsSetAudioType(nullptr, AUDIOCODECTYPE_AAC)},
        {"TsSetUserPrivate", TsSetUserPrivate(nullptr)},
        {"TsSetFileSegmentDuration", TsSetFileSegmentDuration(nullptr, 2000)},
        {"TsSetCallBack", TsSetCallBack(nullptr, Receive, nullptr)},
        {"TsWriteVideo", TsWriteVideo(nullptr, 0.0, &byte, 1, 1, 0.0)},
        {"TsWriteAudio", TsWriteAudio(nullptr, 0.0, &byte, 1, 0.0)},
        {"TsDestroy", TsDestroy(nullptr)},
        {"TsReadCreate without a handle output", TsReadCreate("x.ts", nullptr)},
        {"TsReadGetProperty", TsReadGetProperty(nullptr, &time, &count, &count)},
        {"TsReadGetVideoSample",
         TsReadGetVideoSample(nullptr, 0, nullptr, &count, &time, &flag)},
        {"TsReadGetAudioSample", TsReadGetAudioSample(nullptr, 0, nullptr, &count, &time)},
        {"TsReadDestroy", TsReadDestroy(nullptr)},
        {"TsEditCreate without a handle output", TsEditCreate("a.ts", "b.ts", nullptr)},
        {"TsEditSetInterval", TsEditSetInterval(nullptr, 0.0, 1.0, 0.0, 0.0)},
        {"TsEditTransform", TsEditTransform(nullptr)},
        {"TsEditDestroy", TsEditDestroy(nullptr)},
        {"TsSetSegmentCallBack", TsSetSegmentCallBack(nullptr, OnSegment, nullptr)},
        {"TsSetSegmentMode", TsSetSegmentMode(nullptr, 0)},
        {"TsSetClockSource", TsSetClockSource(nullptr, TS188_CLOCK_MEDIA_TIME)},
        {"TsReadGetStreamCount", TsReadGetStreamCount(nullptr, &count)},
        {"TsReadGetStream", TsReadGetStream(nullptr, 0, nullptr)},
        {"TsReadGetSampleOffset", TsReadGetSampleOffset(nullptr, TS188_INDEXED_VIDEO, 0, nullptr)},
        {"TsReadGetSampleFlags", TsReadGetSampleFlags(nullptr, TS188_INDEXED_VIDEO, 0, nullptr)},
        {"TsEditGetError", TsEditGetError(nullptr, nullptr, 0)},
    };
    // As a signed 32-bit long, 0x80004003 is -2147467261, and a failing row prints its result in
    // that form.
    for (const auto& c : cases) {
        // The full 32-bit value: a 64-bit result read as 32 bits, or the
        // reverse, would not compare equal here.
        Check(c.result == E_POINTER && static_cast<unsigned long>(c.result) == 0x80004003ul,
              c.what, c.result);
    }
}

// Writes the recording that Read, Cut and Probe work on afterwards. The settings have to come
// before the first frame, as the two refusals after the loop show.
void Mux(const char* path) {
    // Null at first, so that the test of h also catches a call that reports success without giving
    // a handle.
    void* h = nullptr;
    Check(TsCreate(path, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) == 0 && h,
          "TsCreate of a recording");
    if (!h) return;
    Delivered delivered;
    Check(TsSetType(h, CODECTYPE_H264) == 0, "TsSetType");
    Check(TsSetAudioType(h, AUDIOCODECTYPE_MPEG) == 0, "TsSetAudioType");
    Check(TsSetFileSegmentDuration(h, 4000) == 0, "TsSetFileSegmentDuration");
    Check(TsSetCallBack(h, Receive, &delivered) == 0, "TsSetCallBack");
    Check(TsSetSegmentCallBack(h, OnSegment, &delivered) == 0, "TsSetSegmentCallBack");
    // The unknown value comes before the valid one, which also shows that a refusal doesn't block
    // the setting that follows.
    Check(TsSetSegmentMode(h, 2) == E_FAIL, "TsSetSegmentMode of an unknown mode");
    Check(TsSetSegmentMode(h, 1) == 0, "TsSetSegmentMode");
    Check(TsSetClockSource(h, 7) == E_FAIL, "TsSetClockSource of an unknown source");
    Check(TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME) == 0, "TsSetClockSource");
    const double start = 100.0;  // the host's clock; the stream starts at 0.09 s
    for (int f = 0; f < kFrames; ++f) {
        // Picture and sound of one number share a time, 40 ms after the previous pair. The last
        // pair is at 100 + 29 x 0.04 = 101.16 on the host's clock.
        const double t = start + f * 0.04;
        Check(TsWriteVideo(h, t, video[f], kVideoSize, f % kKeyEvery == 0, 0.0) == 0,
              "TsWriteVideo", f);
        Check(TsWriteAudio(h, t, audio[f], kAudioSize, 0.0) == 0, "TsWriteAudio", f);
    }
    // Mode 0 is tried here after frames were written, so E_FAIL comes from the moment of the call;
    // the same goes for the clock source below.
    Check(TsSetSegmentMode(h, 0) == E_FAIL, "TsSetSegmentMode after the first frame");
    Check(TsSetClockSource(h, TS188_CLOCK_OWN_TIMER) == E_FAIL,
          "TsSetClockSource after the first frame");
    // Comes before the totals are read, so that blocks delivered while closing would count too.
    Check(TsDestroy(h) == 0, "TsDestroy");
    // At least one block for each frame written: 2 x 30 = 60.
    Check(delivered.blocks >= static_cast<unsigned long>(2 * kFrames), "callback blocks",
          delivered.blocks);
    Check(delivered.wholePackets, "callback blocks of whole packets");
    // A loose lower bound of one packet per frame, 11280 bytes. A picture of 1500 bytes alone
    // needs nine packets, as one carries at most 184 bytes of it.
    Check(delivered.bytes > 2ull * kFrames * 188, "callback bytes",
          static_cast<long long>(delivered.bytes));
}

// Shared by Read and Cut and overwritten by each sample. It is global for the same reason as the
// frames: 8192 bytes are more than a page of stack.
unsigned char sample[8192];

void Read(const char* path) {
    void* h = nullptr;
    Check(TsReadCreate(path, &h) == 0 && h, "TsReadCreate");
    if (!h) return;
    // -1 is outside the range accepted below, so a duration that was never written fails.
    double duration = -1;
    unsigned long videoCount = 0, audioCount = 0;
    Check(TsReadGetProperty(h, &duration, &videoCount, &audioCount) == 0, "TsReadGetProperty");
    Check(videoCount == kFrames, "video samples", videoCount);
    Check(audioCount == kFrames, "audio samples", audioCount);
    // From first to last frame there are 29 steps of 40 ms, that is 1.16 s. The value is printed
    // in milliseconds because PrintNumber takes whole numbers.
    Check(duration > 1.1 && duration < 1.2, "duration in ms", static_cast<long long>(duration * 1000));

    double previous = -1;
    for (unsigned long i = 0; i < videoCount; ++i) {
        unsigned long size = 0;
        double time = -1;
        int key = -1;
        // The first call passes no buffer and asks for the size alone. The second then passes that
        // size along with the buffer.
        Check(TsReadGetVideoSample(h, i, nullptr, &size, nullptr, nullptr) == 0 && size == kVideoSize,
              "video sample size", size);
        // Leaves the loop before a sample larger than the buffer could be written into it.
        if (size > sizeof sample) break;
        Check(TsReadGetVideoSample(h, i, sample, &size, &time, &key) == 0, "TsReadGetVideoSample", i);
        Check(Same(sample, video[i], kVideoSize), "video sample bytes", i);
        Check(key == (i % kKeyEvery == 0 ? 1 : 0), "video key flag", i);
        // previous starts at -1, so the first picture at 0.09 s passes; equal times would fail.
        Check(time > previous, "video times rise", i);
        previous = time;
    }
    // The muxer moved 100.0 to 0.09, so picture 29 is at 0.09 + 29 x 0.04 = 1.25 s.
    Check(previous > 1.2 && previous < 1.3, "last video time in ms", static_cast<long long>(previous * 1000));
    // Here the size goes in as the room in the buffer and comes out as the size of the sample,
    // which spares the first call.
    unsigned long size = sizeof sample;
    double time = -1;
    Check(TsReadGetAudioSample(h, 0, sample, &size, &time) == 0 && size == kAudioSize &&
              Same(sample, audio[0], kAudioSize),
          "first audio sample", size);
    Check(time > 0.089 && time < 0.091, "first audio time in ms", static_cast<long long>(time * 1000));
    // Indexes start at 0, so the count itself is the first one past the end.
    Check(TsReadGetVideoSample(h, videoCount, nullptr, &size, &time, nullptr) == E_FAIL,
          "video sample past the end");
    Check(TsReadGetAudioSample(h, audioCount, nullptr, &size, &time) == E_FAIL,
          "audio sample past the end");
    // Our muxer's program: H.264 on 0x1011, MPEG audio on 0x010F, both indexed.
    unsigned long streams = 0;
    Check(TsReadGetStreamCount(h, &streams) == 0 && streams == 2, "TsReadGetStreamCount", streams);
    TsStreamInfo info = {};
    // The caller fills in the size before the call; the value stays in place for the two calls
    // further down.
    info.size = sizeof info;
    // A long of 64 bits or another packing would change this number, so it shows whether host and
    // library agree on the layout.
    Check(sizeof info == 48, "TsStreamInfo's size in this data model", sizeof info);
    // 0x1B is the stream type of H.264 in a transport stream. The codec text is checked by its
    // first letter and by the zero after five characters.
    Check(TsReadGetStream(h, 0, &info) == 0 && info.program == 1 && info.pid == 0x1011 &&
              info.streamType == 0x1B && info.indexed == TS188_INDEXED_VIDEO &&
              info.codec[0] == 'H' && info.codec[5] == 0,
          "TsReadGetStream of the video", info.pid);
    Check(TsReadGetStream(h, 1, &info) == 0 && info.pid == 0x010F && info.streamType == 0x03 &&
              info.indexed == TS188_INDEXED_AUDIO,
          "TsReadGetStream of the audio", info.pid);
    Check(TsReadGetStream(h, 2, &info) == E_FAIL, "TsReadGetStream past the end");
    long long offset = -1;
    // Sample 1 and not 0, because its offset has to be above zero. It must also fall on the start
    // of a packet.
    Check(TsReadGetSampleOffset(h, TS188_INDEXED_VIDEO, 1, &offset) == 0 && offset > 0 &&
              offset % 188 == 0,
          "TsReadGetSampleOffset", offset);
    Check(TsReadGetSampleOffset(h, TS188_INDEXED_AUDIO, audioCount, &offset) == E_FAIL,
          "TsReadGetSampleOffset past the end");
    int flags = -1;
    // No bit but the key flag may be set. The start value of -1 has all bits set and would fail if
    // the call left it alone.
    Check(TsReadGetSampleFlags(h, TS188_INDEXED_VIDEO, 0, &flags) == 0 && (flags & ~TS188_SAMPLE_KEY) == 0,
          "TsReadGetSampleFlags", flags);
    Check(TsReadDestroy(h) == 0, "TsReadDestroy");
}

// One mebibyte, far more than 30 small frames need, so the size check below sees the whole file.
unsigned char cutBytes[1 << 20];

// Cuts a piece out of the recording, checks the raw bytes of the result and then opens it with the
// reader, whose samples are compared with the frames first sent.
void Cut(const char* source, const char* destination) {
    void* h = nullptr;
    Check(TsEditCreate(source, destination, &h) == 0 && h, "TsEditCreate");
    if (!h) return;
    // Between frames 3 and 24: back to key frame 0 (and the tables before it,
    // at the start of the file), up to the later of the two PES packets after
    // endTime: video frame 25 and, after it in the file, audio frame 25. The
    // times fall between frames, so rounding can't move the cut.
    Check(TsEditSetInterval(h, 0.09 + 3.5 * 0.04, 0.09 + 24.5 * 0.04, 7.0, 8.0) == 0,
          "TsEditSetInterval");
    Check(TsEditTransform(h) == 0, "TsEditTransform");
    // Starts with a letter, so the empty text found afterwards must have been written by the call.
    char why[64] = "x";
    Check(TsEditGetError(h, why, sizeof why) == 0 && why[0] == 0, "TsEditGetError");
    Check(TsEditDestroy(h) == 0, "TsEditDestroy");

    // The file is read after TsEditDestroy, when the editor is done with it.
    const long long size = ReadWhole(destination, cutBytes, sizeof cutBytes);
    Check(size > 0 && size % 188 == 0, "cut file size", size);
    // The low five bits of the second byte and the whole third byte form the packet's PID, and PID
    // 0 is the PAT. The size is tested first, as an absent file leaves nothing to look at.
    Check(size > 0 && cutBytes[0] == 0x47 && (cutBytes[1] & 0x1F) == 0 && cutBytes[2] == 0,
          "cut starts with a PAT");

    void* r = nullptr;
    Check(TsReadCreate(destination, &r) == 0 && r, "TsReadCreate of the cut");
    if (!r) return;
    double duration = 0;
    unsigned long videoCount = 0, audioCount = 0;
    // The result is not checked here; both counts start at 0, so a failure shows in the next two
    // checks.
    TsReadGetProperty(r, &duration, &videoCount, &audioCount);
    Check(videoCount == 26, "video samples in the cut (frames 0 to 25)", videoCount);
    // One less than the pictures: picture 25 comes before sound 25 in the file, so the cut takes
    // it in and ends where that sound frame starts.
    Check(audioCount == 25, "audio samples in the cut (frames 0 to 24)", audioCount);
    // The first and the last picture. The cut begins with frame 0, so its indexes match those of
    // video; of the two, just 0 is a key frame.
    const unsigned long pictures[] = {0, 25};
    for (unsigned long i : pictures) {
        unsigned long n = sizeof sample;
        double time = 0;
        int key = -1;
        Check(TsReadGetVideoSample(r, i, sample, &n, &time, &key) == 0 && n == kVideoSize &&
                  Same(sample, video[i], kVideoSize) && key == (i == 0 ? 1 : 0),
              "picture of the cut", i);
    }
    TsReadDestroy(r);
}

void Probe(const char* path, const char* missing) {
    // 7 is neither of the answers 0 and 1, so it shows whether a call wrote its output. It is set
    // again before each call.
    int result = 7;
    Check(TsIs3D(missing, &result) == E_FAIL && result == 0, "TsIs3D of a missing file", result);
    result = 7;
    Check(TsIs3D(path, &result) == 0 && result == 0, "TsIs3D of plain H.264", result);
    result = 7;
    Check(TsIsInterleave(path, &result) == 0 && result == 0, "TsIsInterleave of distinct times",
          result);
    result = 7;
    // Unlike TsIs3D, which sets its output to 0 when it fails, this call has to leave it as it
    // was.
    Check(TsIsInterleave(missing, &result) == E_FAIL && result == 7,
          "TsIsInterleave of a missing file", result);
}

}  // namespace

// The entry point, in place of main. Its order matters: MakeFrames supplies the bytes for Mux, and
// Mux writes the file that Read, Cut and Probe open.
extern "C" void HostMain() {
    char dir[200] = {};
    // Without a temporary folder the files go into the current one. The 40 bytes held back leave
    // room for text added to dir.
    if (GetTempPathA(sizeof dir - 40, dir) == 0) Append(dir, sizeof dir, ".\\");
    char id[24] = {};
    {
        // The process number in the file names keeps runs at the same time apart.
        unsigned long pid = GetCurrentProcessId();
        int n = 0;
        char rev[12];
        do {
            rev[n++] = static_cast<char>('0' + pid % 10);
            pid /= 10;
        } while (pid);
        // Turns the digits round: process 407 leaves "704" in rev and "407" in id. The closing
        // zero is there already, as id starts out filled with zeros.
        for (int i = 0; n;) id[i++] = rev[--n];
    }
    // Filled with zeros because Append looks for the end of the text that is already there.
    char record[256] = {}, cut[256] = {}, missing[256] = {};
    Append(record, sizeof record, dir);
    Append(record, sizeof record, "ts188-host-");
    Append(record, sizeof record, id);
    // Copied while record still holds just the common beginning. After its suffix is added below,
    // the other two names would carry "-rec.ts" as well.
    Append(cut, sizeof cut, record);
    Append(missing, sizeof missing, record);
    Append(record, sizeof record, "-rec.ts");
    Append(cut, sizeof cut, "-cut.ts");
    // No step creates this file, which gives Probe a path that can't be opened.
    Append(missing, sizeof missing, "-missing.ts");

    MakeFrames();
    NullHandles();
    Mux(record);
    Read(record);
    Cut(record, cut);
    Probe(record, missing);
    DeleteFileA(record);
    DeleteFileA(cut);

    PrintNumber(checks - failures);
    Print(" passed, ");
    PrintNumber(failures);
    Print(" failed\n");
    // The exit code is 1 for any number of failures, so that whatever starts the host needn't read
    // its output.
    ExitProcess(failures ? 1 : 0);
}
