#!/usr/bin/env python3
"""Serves one folder on 127.0.0.1 for the live HLS tests.

    python3 serve.py DIR

The system picks a free port, printed alone on the first line of standard
output. Playlists go out with Cache-Control: no-store and without answering
If-Modified-Since: the muxer rewrites its playlist in place, often within the
second that a file time can tell apart, so a 304 would hand a player a stale
list. One line per request goes to standard error. Ends on SIGTERM.
"""
import functools
import http.server
import signal
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def _playlist(self):
        return self.path.split("?", 1)[0].endswith(".m3u8")

    def send_head(self):
        if self._playlist() and "If-Modified-Since" in self.headers:
            del self.headers["If-Modified-Since"]
        return super().send_head()

    def end_headers(self):
        if self._playlist():
            self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))
        sys.stderr.flush()


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: serve.py DIR\n")
        return 2
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
