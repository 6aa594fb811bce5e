#!/bin/sh
# Makes the bundled elementary-stream clips from ffmpeg's built-in test
# sources. Run once; the outputs are committed next to this script.
#
#   clip_h264.h264  H.264 baseline, 320x240, 25 fps, 4 s, GOP 25, no B-frames.
#                   Frames 25-49 (the second GOP) carry an access unit
#                   delimiter, and the non-key ones among them repeat the
#                   picture parameter set after it, so that a muxer sees
#                   frames with and without delimiters and a parameter set
#                   it has to drop.
#   clip_aac.adts   AAC-LC, 48 kHz stereo, ADTS, 4 s.
#   clip_mpeg2.m2v  MPEG-2 video (testsrc), 320x240, 25 fps, 4 s, GOP 25, I/P only.
#   clip_mp2.mp2    MPEG-1 layer II, 44.1 kHz stereo (padded frames), 4 s.
#   clip_hevc.h265  H.265 (testsrc), 320x240, 25 fps, 4 s, GOP 25 (IDR), no B-frames,
#                   parameter sets at every key frame. Pairs with clip_aac.adts.
set -eu
cd "$(dirname "$0")"
ff="ffmpeg -hide_banner -loglevel error -y"
video="-f lavfi -i testsrc2=size=320x240:rate=25:duration=4"
simple="-f lavfi -i testsrc=size=320x240:rate=25:duration=4"

$ff $video -c:v libx264 -profile:v baseline -preset medium -crf 30 -g 25 -keyint_min 25 \
    -sc_threshold 0 -bf 0 -threads 1 -pix_fmt yuv420p -f h264 clip_h264.raw.h264
python3 - clip_h264.raw.h264 clip_h264.h264 <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# NAL units with their start codes, in order.
starts = []
i = 0
while True:
    j = data.find(b"\x00\x00\x01", i)
    if j < 0:
        break
    starts.append(j - 1 if j > 0 and data[j - 1] == 0 else j)
    i = j + 3
units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
def nal_type(u):
    k = u.index(b"\x00\x00\x01") + 3
    return u[k] & 0x1F
pps = next(u for u in units if nal_type(u) == 8)
pps = b"\x00\x00\x00\x01" + pps[pps.index(b"\x00\x00\x01") + 3:]
out, au, frame = [], [], 0
for u in units:
    au.append(u)
    t = nal_type(u)
    if t in (1, 5):  # one slice per picture in this clip
        if 25 <= frame < 50:
            key = t == 5
            prefix = b"\x00\x00\x00\x01\x09" + (b"\x10" if key else b"\x30")
            if not key:
                prefix += pps
            au.insert(0, prefix)
        out.append(b"".join(au))
        au, frame = [], frame + 1
out.append(b"".join(au))
open(sys.argv[2], "wb").write(b"".join(out))
PY
rm clip_h264.raw.h264

$ff -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -ac 2 -c:a aac -b:a 96k \
    -f adts clip_aac.adts
$ff $simple -c:v mpeg2video -b:v 250k -g 25 -bf 0 -threads 1 -f mpeg2video clip_mpeg2.m2v
$ff -f lavfi -i sine=frequency=660:sample_rate=44100:duration=4 -ac 2 -c:a mp2 -b:a 128k \
    -f mp2 clip_mp2.mp2
$ff $simple -c:v libx265 -preset medium -crf 30 -pix_fmt yuv420p \
    -x265-params log-level=error:keyint=25:min-keyint=25:scenecut=0:bframes=0:open-gop=0:repeat-headers=1:pools=1:frame-threads=1 \
    -f hevc clip_hevc.h265
