// Fetches a live playlist, parses it with m3u8-parser and fetches each
// segment it lists; prints one "key value" line per fact:
//
//   status 200
//   targetDuration 1
//   mediaSequence 6
//   endList false
//   segment <duration> <uri> <http status> <bytes>
//
// Usage: node parse_playlist.js URL
'use strict';
const { Parser } = require('m3u8-parser');

async function main() {
  const url = process.argv[2];
  if (!url) {
    console.error('usage: node parse_playlist.js URL');
    return 2;
  }
  const response = await fetch(url, { cache: 'no-store' });
  const text = await response.text();
  console.log(`status ${response.status}`);
  const parser = new Parser();
  const warnings = [];
  parser.on('warn', (w) => warnings.push(w.message));
  parser.push(text);
  parser.end();
  const m = parser.manifest;
  console.log(`targetDuration ${m.targetDuration}`);
  console.log(`mediaSequence ${m.mediaSequence}`);
  console.log(`endList ${Boolean(m.endList)}`);
  for (const w of warnings) console.log(`warning ${w}`);
  for (const s of m.segments) {
    const r = await fetch(new URL(s.uri, url));
    const bytes = (await r.arrayBuffer()).byteLength;
    console.log(`segment ${s.duration} ${s.uri} ${r.status} ${bytes}`);
  }
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(2);
});
