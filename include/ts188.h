/*
 * ts188 — write, read, cut and probe MPEG-2 transport streams.
 *
 * Every function returns 0 on success or a negative result code
 * (TS188_E_POINTER / TS188_E_FAIL); test a result by its sign.
 *
 * Values at this interface are 32-bit: results are 32-bit signed, sizes,
 * counts, indexes and durations 32-bit unsigned. Where `long` is wider
 * (64-bit Linux), a size above 0xFFFFFFFF is refused with E_FAIL.
 *
 * The declarations have C++ linkage; a host links with exactly these types.
 */
#ifndef TS188_H
#define TS188_H

#if defined(_WIN32)
#  if defined(TS188_BUILDING)
#    define TS188_API __declspec(dllexport)
#  else
#    define TS188_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define TS188_API __attribute__((visibility("default")))
#else
#  define TS188_API
#endif

/* The 32-bit values 0x80004003 and 0x80004005 as negative longs, so that the
 * sign test works whether long is 32 or 64 bits wide. */
#define TS188_E_POINTER (-0x7FFFBFFDL)
#define TS188_E_FAIL (-0x7FFFBFFBL)
#ifndef E_POINTER
#  define E_POINTER TS188_E_POINTER
#endif
#ifndef E_FAIL
#  define E_FAIL TS188_E_FAIL
#endif

/* Video codec of a muxer; the comment gives the PMT stream_type. Both codec
 * enumerations are int-sized (a fixed underlying type), so any int a host
 * passes is a value of the type; values other than these are refused. */
enum CODECTYPE : int {
    CODECTYPE_MPEG2 = 0, /* 0x02 */
    CODECTYPE_H264 = 1,  /* 0x1B, the default */
    CODECTYPE_HEVC = 2   /* 0x24 */
};

/* Audio codec of a muxer. */
enum AUDIOCODECTYPE : int {
    AUDIOCODECTYPE_MPEG = 0, /* 0x03 */
    AUDIOCODECTYPE_AAC = 1   /* 0x0F, ADTS frames, the default */
};

/* Receives one block of whole 188-byte packets per frame. The block is valid
 * only during the call; the return value is ignored. */
typedef int (*TsOutputCallback)(unsigned char* data, unsigned long size, void* user);

/* ---- Muxing ------------------------------------------------------------ */

/* Creates a muxer. Any path may be null; segment output needs segmentTemplate,
 * playlistPath and segmentUrl; the one-entry playlist needs fixedPlaylistPath
 * and fixedUrl; host null or empty means the machine's own IPv4 address. */
TS188_API long TsCreate(const char* recordPath, const char* segmentTemplate,
                        const char* playlistPath, const char* segmentUrl,
                        const char* host, void** handle,
                        const char* fixedPlaylistPath, const char* fixedUrl,
                        int resume);

/* Configuration, before the first frame. */
TS188_API long TsSetType(void* handle, CODECTYPE type);
TS188_API long TsSetAudioType(void* handle, AUDIOCODECTYPE type);
TS188_API long TsSetUserPrivate(void* handle);
TS188_API long TsSetFileSegmentDuration(void* handle, unsigned long durationMs);
TS188_API long TsSetCallBack(void* handle, TsOutputCallback callback, void* user);

/* One access unit / one audio frame per call. A video write and an audio write
 * may run at the same time on two threads; two of the same kind may not. */
TS188_API long TsWriteVideo(void* handle, double time, unsigned char* data,
                            unsigned long size, int key, double timeShift);
TS188_API long TsWriteAudio(void* handle, double time, unsigned char* data,
                            unsigned long size, double timeShift);

/* Finishes the stream, closes the files and frees the muxer. */
TS188_API long TsDestroy(void* handle);

/* ---- Reading ----------------------------------------------------------- */

/* Opens a stream file and indexes its video and audio PES packets. A file
 * that ends in a summary packet opens at once and is indexed in the
 * background; any other file is indexed before the call returns. */
TS188_API long TsReadCreate(const char* path, void** handle);

/* Duration in seconds and sample counts: from the summary when the file has
 * one, else from the index. All three outputs are required. */
TS188_API long TsReadGetProperty(void* handle, double* duration, unsigned long* videoSamples,
                                 unsigned long* audioSamples);

/* One sample's elementary stream bytes, its time and (video) key-frame flag.
 * E_FAIL when index is not below the number of samples indexed so far. Any
 * output may be null; call with a null buffer and a size output first, then
 * with a buffer of at least that size. */
TS188_API long TsReadGetVideoSample(void* handle, unsigned long index, unsigned char* buffer,
                                    unsigned long* size, double* time, int* key);
TS188_API long TsReadGetAudioSample(void* handle, unsigned long index, unsigned char* buffer,
                                    unsigned long* size, double* time);

/* Closes the file and frees the reader; a background index scan is stopped. */
TS188_API long TsReadDestroy(void* handle);

/* ---- Cutting ----------------------------------------------------------- */

/* Opens the source (indexed in full before the call returns) and creates or
 * empties the destination. */
TS188_API long TsEditCreate(const char* sourcePath, const char* destinationPath, void** handle);

/* Chooses the stretch: from the table group before the key frame at or before
 * startTime, up to the first video and audio PES packets at or after endTime.
 * Times are on the scale of the stream's own timestamps. The last two values
 * have no effect. */
TS188_API long TsEditSetInterval(void* handle, double startTime, double endTime, double, double);

/* Appends the chosen stretch of whole packets to the destination; E_FAIL when
 * the source can't be read back or the destination can't be written. */
TS188_API long TsEditTransform(void* handle);

/* Closes the destination and frees the editor; E_FAIL when the destination
 * could not be completed. */
TS188_API long TsEditDestroy(void* handle);

/* ---- Probing ----------------------------------------------------------- */

/* *result = 1 when the H.264 video carries multiview (stereoscopic) prefix NAL
 * units, else 0; *result is 0 after any failure. */
TS188_API long TsIs3D(const char* path, int* result);

/* *result = 1 when the first twenty video samples come in pairs of equal
 * times, else 0. E_FAIL, *result untouched, when the file can't be read or has
 * fewer than 20 video samples. */
TS188_API long TsIsInterleave(const char* path, int* result);

/* ---- Beyond the twenty ------------------------------------------------ */

/* Functions a host needs that the twenty above don't give. They are exported,
 * decorated and guarded exactly like the twenty; each one is documented in
 * docs/api.md. */

/* Told of each finished segment of the rolling output: its sequence number,
 * the segment file's path, its duration in seconds, whether it starts with a
 * key frame, whether it is the last one (from TsDestroy), and the playlist's
 * path. Called on the muxer's clock thread once the playlist that lists the
 * segment is in place (the last ones from TsDestroy's thread); it must return
 * quickly, since the clock waits for it. The paths are valid only during the
 * call; the return value is ignored. Every call on this muxer from inside it
 * fails with E_FAIL. */
typedef int (*TsSegmentCallback)(unsigned long sequence, const char* segmentPath,
                                 double duration, int startsWithKey, int isLast,
                                 const char* playlistPath, void* user);

/* Before the first frame: installs (or, with null, removes) the segment event.
 * E_FAIL after the first frame or from inside a callback. */
TS188_API long TsSetSegmentCallBack(void* handle, TsSegmentCallback callback, void* user);

/* Before the first frame: 0 (the default) opens segments at key frames, each
 * beginning with PAT, PMT and a clock packet, under a playlist of real
 * durations covering at least three target durations; 1 cuts on the clock
 * with the two-entry playlist of whole-second durations, as before.
 * E_FAIL for another value, after the first frame or from inside a callback. */
TS188_API long TsSetSegmentMode(void* handle, int mode);

/* The muxer's clock: TS188_CLOCK_OWN_TIMER (the default) ticks every 30 ms of
 * wall time on the library's clock service; TS188_CLOCK_MEDIA_TIME runs, in
 * the writing thread before each frame, the ticks due up to that frame's time
 * (30 ms of media apart from the first frame), so that a stream written
 * faster or slower than real time is the one an ideally paced live run
 * writes. Before the first frame only: E_FAIL after it, and for any other
 * value. */
#define TS188_CLOCK_OWN_TIMER 0
#define TS188_CLOCK_MEDIA_TIME 1
TS188_API long TsSetClockSource(void* handle, int source);

/* One stream of a file, as the reader's scan saw it in the program maps. */
#define TS188_INDEXED_NONE 0
#define TS188_INDEXED_VIDEO 1 /* the stream of TsReadGetVideoSample */
#define TS188_INDEXED_AUDIO 2 /* the stream of TsReadGetAudioSample */
struct TsStreamInfo {
    unsigned long size;       /* set by the host: sizeof(TsStreamInfo) */
    unsigned long program;    /* program_number */
    unsigned long pmtPid;     /* PID of the program's map */
    int mapVersion;           /* version_number of the map; -1: no map found */
    unsigned long pid;        /* elementary_PID; 0 for a program without streams */
    unsigned long streamType; /* stream_type; 0 for a program without streams */
    char codec[16];           /* short name, e.g. "H.264", "AAC (ADTS)", "AC-3" */
    char language[4];         /* ISO 639 code of the map's descriptor, or "" */
    int indexed;              /* TS188_INDEXED_* */
};

/* Every program of the file's first PAT that names any, in loop order; each
 * version of a program's map after the one before; one entry per stream of a
 * map, and one (pid and streamType 0) for a program whose map was not found
 * or lists no stream. A file indexed in the background is listed once its
 * scan has ended: the count waits for that. TsReadGetStream fails with
 * E_FAIL for an index not below the count or an info->size smaller than
 * this structure; it fills the fields above and leaves the rest of a larger
 * structure as it was. */
TS188_API long TsReadGetStreamCount(void* handle, unsigned long* count);
TS188_API long TsReadGetStream(void* handle, unsigned long index, TsStreamInfo* info);

/* Where a sample's first packet starts in the file (the 188-byte packet, also
 * behind a 4-byte prefix), for stream TS188_INDEXED_VIDEO or
 * TS188_INDEXED_AUDIO; E_FAIL as for the sample fetches. */
TS188_API long TsReadGetSampleOffset(void* handle, int stream, unsigned long index,
                                     long long* offset);

/* A sample's flags, for stream TS188_INDEXED_VIDEO or TS188_INDEXED_AUDIO:
 * TS188_SAMPLE_KEY for a video key frame, TS188_SAMPLE_NO_PTS when its PES
 * header carries no time (the sample then has the time of the stream's timed
 * sample before it, 0.0 before the first). E_FAIL as for the sample fetches. */
#define TS188_SAMPLE_KEY 1
#define TS188_SAMPLE_NO_PTS 2
TS188_API long TsReadGetSampleFlags(void* handle, int stream, unsigned long index, int* flags);

/* Why the latest TsEditTransform of the editor failed, as a line for a
 * person ("no frame between 12.0 s and 13.0 s"), written into `buffer` with
 * its terminating zero and cut to `size` bytes; an empty line when it did
 * not fail. E_POINTER if `handle` is null, or `buffer` is null while `size`
 * is not 0; else 0. */
TS188_API long TsEditGetError(void* handle, char* buffer, unsigned long size);

#endif /* TS188_H */
