// Plays a live HLS playlist with hls.js in headless Chromium (driven by
// playwright-core) and prints what happened, one "key value" line per fact:
//
//   supported <MediaSource takes H.264 + AAC-LC>   hlsSupported <...>
//   started <true|false>        advance <seconds played since the first frame>
//   wallSeconds <seconds from the first frame to the end of the watch>
//   frame <label> <mean luma> <luma deviation> <hash>   (pixels of the video)
//   error <fatal> <type> <details> <reason>            (each hls.js ERROR event)
//   fragment <sequence number>                         (each buffered fragment)
//   log <level> <text>                                 (hls.js warnings, page errors)
//   ended <true|false> endedEpochMs <ms>     (with UNTIL_ENDED: the video's end)
//   position <epoch ms> <currentTime s> <hls.js latency s>  (at the end of the watch)
//
// The page is answered by playwright itself under /__page/ on the stream's
// own origin, so the stream server needs no CORS headers. With "page" last,
// the URL is instead a watch page of the server's own (ts188 mux --serve),
// which keeps its hls.js player in window.hls: the report hooks onto that.
//
// Usage: node play_live.js PLAYLIST_URL CHROMIUM SCREENSHOT.png ADVANCE_S TIMEOUT_S [until-ended]
//        node play_live.js PAGE_URL CHROMIUM SCREENSHOT.png ADVANCE_S TIMEOUT_S page
// (with until-ended the watch goes on after ADVANCE_S until the video ends,
// as it does once the playlist closes its list; with page the page at
// PAGE_URL is played as it is)
// (SCREENSHOT.png shows the end of the watch, SCREENSHOT-start.png its start)
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const [playlist, executable, screenshot, advanceArg, timeoutArg, modeArg] = process.argv.slice(2);
const pageMode = modeArg === 'page';
const wantAdvance = Number(advanceArg || 4);
const timeoutMs = Number(timeoutArg || 40) * 1000;
const untilEnded = process.argv[7] === 'until-ended';

const page_html = `<!doctype html>
<html><body style="margin:0;background:#000">
<video id="v" muted autoplay playsinline style="width:640px;height:480px"></video>
<script src="/__page/hls.js"></script>
<script>
  const report = { errors: [], fragments: [], logs: [] };
  window.report = report;
  report.supported = MediaSource.isTypeSupported('video/mp4; codecs="avc1.4D401F,mp4a.40.2"');
  report.hlsSupported = Hls.isSupported();
  const keep = (level) => (...args) => {
    if (report.logs.length < 200) report.logs.push(level + ' ' + args.map(String).join(' '));
  };
  const video = document.getElementById('v');
  const hls = new Hls({
    debug: { trace() {}, debug() {}, log() {}, info() {}, warn: keep('warn'), error: keep('error') },
  });
  hls.on(Hls.Events.ERROR, (event, d) => report.errors.push({
    fatal: !!d.fatal, type: String(d.type), details: String(d.details),
    reason: String(d.reason || (d.error && d.error.message) || (d.response && d.response.code) || ''),
  }));
  hls.on(Hls.Events.FRAG_BUFFERED, (event, d) => report.fragments.push(d.frag.sn));
  hls.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch((e) => keep('error')('play', e)));
  window.hls = hls;
  hls.loadSource(${JSON.stringify(playlist)});
  hls.attachMedia(video);
</script></body></html>`;

// Luma statistics and a hash of the picture now on the video, for either page.
const frameStatsScript = `
  window.frameStats = () => {
    const video = document.querySelector('video');
    if (!video || !video.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = video.videoWidth;
    c.height = video.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(video, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0, sum2 = 0, n = 0, hash = 2166136261;
    for (let i = 0; i < px.length; i += 4) {
      const y = 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2];
      sum += y; sum2 += y * y; ++n;
      hash = Math.imul(hash ^ px[i] ^ (px[i + 1] << 8) ^ (px[i + 2] << 16), 16777619) >>> 0;
    }
    const mean = sum / n;
    return { mean, deviation: Math.sqrt(Math.max(0, sum2 / n - mean * mean)), hash };
  };
`;

// On the server's own watch page: the report, filled from the moment the
// page hands its player to window.hls.
const watchPageHook = `
  const report = { errors: [], fragments: [], logs: [] };
  window.report = report;
  report.supported = MediaSource.isTypeSupported('video/mp4; codecs="avc1.4D401F,mp4a.40.2"');
  report.hlsSupported = false;
  let player;
  Object.defineProperty(window, 'hls', {
    configurable: true,
    get() { return player; },
    set(h) {
      player = h;
      report.hlsSupported = Hls.isSupported();
      h.on(Hls.Events.ERROR, (event, d) => report.errors.push({
        fatal: !!d.fatal, type: String(d.type), details: String(d.details),
        reason: String(d.reason || (d.error && d.error.message) || (d.response && d.response.code) || ''),
      }));
      h.on(Hls.Events.FRAG_BUFFERED, (event, d) => report.fragments.push(d.frag.sn));
    },
  });
`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const hlsJs = pageMode ? ''
    : path.join(path.dirname(require.resolve('hls.js/package.json')), 'dist', 'hls.min.js');
  const browser = await chromium.launch({
    executablePath: executable,
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const out = [];
  try {
    const page = await browser.newPage({ viewport: { width: 640, height: 480 } });
    page.on('pageerror', (e) => out.push(`log pageerror ${e.message}`));
    await page.addInitScript(frameStatsScript);
    if (pageMode) {
      await page.addInitScript(watchPageHook);
      await page.goto(playlist);
    } else {
      const origin = new URL(playlist).origin;
      await page.route(origin + '/__page/**', (route) => {
        const url = new URL(route.request().url());
        if (url.pathname === '/__page/hls.js') {
          return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(hlsJs) });
        }
        return route.fulfill({ contentType: 'text/html', body: page_html });
      });
      await page.goto(origin + '/__page/index.html');
    }

    const deadline = Date.now() + timeoutMs;
    let start = null;   // { media, wall } of the first frame played
    let state = null;
    let endedAt = null;
    const frames = [];
    while (Date.now() < deadline) {
      state = await page.evaluate(() => {
        const v = document.querySelector('video');
        return { t: v.currentTime, paused: v.paused, ended: v.ended,
          fatal: window.report.errors.some((e) => e.fatal) };
      });
      if (state.fatal) break;
      if (!start && state.t > 0 && !state.paused) {
        start = { media: state.t, wall: Date.now() };
      }
      if (start && frames.length === 0 && Date.now() - start.wall > 300) {
        frames.push(['first', await page.evaluate(() => window.frameStats())]);
        await page.screenshot({ path: screenshot.replace(/\.png$/, '') + '-start.png' });
      }
      if (untilEnded && state.ended) {
        endedAt = Date.now();
        break;
      }
      if (!untilEnded && start && state.t - start.media >= wantAdvance) break;
      await sleep(200);
    }
    const position = await page.evaluate(() => ({
      epochMs: Date.now(), t: document.querySelector('video').currentTime,
      latency: window.hls && typeof window.hls.latency === 'number' ? window.hls.latency : -1 }));
    frames.push(['last', await page.evaluate(() => window.frameStats())]);
    await page.screenshot({ path: screenshot });
    const report = await page.evaluate(() => window.report);

    out.push(`supported ${report.supported}`);
    out.push(`hlsSupported ${report.hlsSupported}`);
    out.push(`started ${start !== null}`);
    out.push(`advance ${start ? (state.t - start.media).toFixed(3) : 0}`);
    out.push(`wallSeconds ${start ? ((Date.now() - start.wall) / 1000).toFixed(3) : 0}`);
    out.push(`position ${position.epochMs} ${position.t.toFixed(3)} ${position.latency.toFixed(3)}`);
    if (untilEnded) out.push(`ended ${endedAt !== null} endedEpochMs ${endedAt || 0}`);
    for (const [label, f] of frames) {
      if (f) out.push(`frame ${label} ${f.mean.toFixed(2)} ${f.deviation.toFixed(2)} ${f.hash}`);
    }
    for (const e of report.errors) {
      out.push(`error ${e.fatal} ${e.type} ${e.details} ${e.reason.replace(/\s+/g, ' ')}`);
    }
    for (const sn of report.fragments) out.push(`fragment ${sn}`);
    for (const l of report.logs) out.push(`log ${l.replace(/\s+/g, ' ').slice(0, 300)}`);
  } finally {
    await browser.close();
  }
  console.log(out.join('\n'));
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(2);
});
