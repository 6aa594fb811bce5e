// Parses playlist files with m3u8-parser, as a player would read each one;
// prints per file one "key value" line per fact:
//
//   file <path>
//   targetDuration <n>   mediaSequence <n>   endList <bool>   independent <bool>
//   warning <text>
//   segment <duration> <uri>
//
// Usage: node parse_playlist_files.js FILE...
'use strict';
const fs = require('fs');
const { Parser } = require('m3u8-parser');

for (const path of process.argv.slice(2)) {
  const parser = new Parser();
  const warnings = [];
  parser.on('warn', (w) => warnings.push(w.message));
  parser.push(fs.readFileSync(path, 'utf8'));
  parser.end();
  const m = parser.manifest;
  console.log(`file ${path}`);
  console.log(`targetDuration ${m.targetDuration}`);
  console.log(`mediaSequence ${m.mediaSequence}`);
  console.log(`endList ${Boolean(m.endList)}`);
  console.log(`independent ${Boolean(m.independentSegments)}`);
  for (const w of warnings) console.log(`warning ${w.replace(/\s+/g, ' ')}`);
  for (const s of m.segments) console.log(`segment ${s.duration} ${s.uri}`);
}
