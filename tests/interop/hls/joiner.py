#!/usr/bin/env python3
"""Players joining a live HLS stream at any moment, one after another.

    python3 joiner.py PLAYLIST_URL SECONDS

Until SECONDS have passed: fetch the playlist, then each segment it lists
after a random delay of up to the target duration, as a player that has just
joined would. Prints one line per fact:

    joins <playlists fetched>   segments <segments fetched>
    missing <uri> <http status> <seconds since the playlist was read>
    playlistError <reason>
"""
import random
import sys
import time
import urllib.error
import urllib.request


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except OSError as e:
        return str(e).replace(" ", "_"), b""


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    end = time.monotonic() + seconds
    joins = segments = 0
    while time.monotonic() < end:
        status, body = fetch(url)
        read_at = time.monotonic()
        if status != 200:
            print("playlistError status_%s" % status, flush=True)
            time.sleep(0.2)
            continue
        lines = body.decode("ascii", "replace").splitlines()
        target = 1.0
        uris = []
        for line in lines:
            if line.startswith("#EXT-X-TARGETDURATION:"):
                target = float(line.split(":", 1)[1])
            elif line and not line.startswith("#"):
                uris.append(line)
        if not lines or lines[0] != "#EXTM3U":
            print("playlistError not_a_playlist", flush=True)
            continue
        joins += 1
        for uri in uris:
            time.sleep(random.uniform(0, target))
            status, _ = fetch(uri)
            segments += 1
            if status != 200:
                print("missing %s %s %.3f" % (uri, status, time.monotonic() - read_at), flush=True)
    print("joins %d" % joins)
    print("segments %d" % segments)
    return 0


if __name__ == "__main__":
    sys.exit(main())
