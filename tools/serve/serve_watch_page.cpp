/*
 * Builds the watch page as one HTML string and looks for the hls.js copy installed with the
 * running command. The playlist URL enters the page in two forms, escaped as markup for the links
 * and as a JavaScript literal for the script, and the two can't be swapped. In the browser the
 * script prefers hls.js, then native HLS, and otherwise says in the status line why nothing plays.
 */
#include "serve_watch_page.h"

#include <filesystem>
#include <system_error>

#include "tools/markup/markup_escape.h"

namespace ts188cli {
namespace {

// A JavaScript string literal that is also safe inside a <script> element.
std::string ScriptString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // A "</script>" in the text would end the element early whatever the quotes around it;
        // JavaScript reads \x3c back as "<".
        if (c == '<') {
            out += "\\x3c";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::filesystem::path ExecutableDir() {
#if defined(__linux__)
    std::error_code ec;
    // The error_code overload reports a failed read without throwing; the function then falls
    // through to the empty path.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
#endif
    return {};
}

}  // namespace

std::string WatchPage(const std::string& playlistUrl, bool withHlsJs) {
    const std::string url = MarkupEscaped(playlistUrl);
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>ts188 live</title>\n<style>\n"
        "body{margin:0;background:#111;color:#ddd;font:14px sans-serif}\n"
        "main{max-width:960px;margin:0 auto;padding:12px}\n"
        "video{display:block;width:100%;aspect-ratio:4/3;background:#000}\n"
        "#status{margin-top:8px;min-height:1.4em}\na{color:#8cf}\ncode{color:#fff}\n"
        "</style></head><body><main>\n"
        "<video id=\"video\" controls muted autoplay playsinline></video>\n"
        "<div id=\"status\">Loading <a href=\"" +
        url + "\">" + url + "</a>&hellip;</div>\n";
    // Without the script tag window.Hls stays undefined, so the code below goes straight to native
    // playback or its last message.
    if (!withHlsJs) {
        page +=
            "<p id=\"missing\">This ts188 was built without its copy of hls.js, which the "
            "page needs in browsers other than Safari. To get it, run "
            "<code>npm ci --prefix tests/interop/hls</code> in the ts188 source tree and build "
            "again: the build puts <code>hls.min.js</code> next to the <code>ts188</code> "
            "command. Any HLS player can open <a href=\"" +
            url + "\">the playlist</a> meanwhile.</p>\n";
    } else {
        // With neither async nor defer, this script runs before the inline one, which relies on
        // window.Hls being set by then.
        page += std::string("<script src=\"") + kHlsJsPath + "\"></script>\n";
    }
    // The raw URL goes in here because entities aren't decoded inside a script element. Only fatal
    // errors are handled: a media error is recovered in place, and others load the playlist again
    // after 2 seconds, which covers the 404 given before the first segment is listed. A refused
    // play() asks the viewer to start it.
    page +=
        "<script>\n"
        "(function () {\n"
        "  var playlist = " +
        ScriptString(playlistUrl) +
        ";\n"
        "  var video = document.getElementById('video');\n"
        "  var status = document.getElementById('status');\n"
        "  function say(text) { status.textContent = text; }\n"
        "  video.addEventListener('playing', function () { say('Playing ' + playlist); });\n"
        "  video.addEventListener('waiting', function () { say('Waiting for ' + playlist + "
        "'\\u2026'); });\n"
        "  if (window.Hls && Hls.isSupported()) {\n"
        "    var hls = new Hls({ liveDurationInfinity: true });\n"
        "    window.hls = hls;\n"
        "    hls.on(Hls.Events.ERROR, function (event, data) {\n"
        "      if (!data.fatal) return;\n"
        "      say('Error: ' + data.type + ' ' + data.details + '; retrying');\n"
        "      if (data.type === Hls.ErrorTypes.MEDIA_ERROR) hls.recoverMediaError();\n"
        "      else setTimeout(function () { hls.loadSource(playlist); }, 2000);\n"
        "    });\n"
        "    hls.on(Hls.Events.MANIFEST_PARSED, function () {\n"
        "      video.play().catch(function () { say('Press play to start'); });\n"
        "    });\n"
        "    hls.loadSource(playlist);\n"
        "    hls.attachMedia(video);\n"
        "  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {\n"
        "    video.src = playlist;\n"
        "  } else if (window.Hls) {\n"
        "    say('This browser has no Media Source Extensions for hls.js to play with.');\n"
        "  } else {\n"
        "    say('This browser needs hls.js, which this build does not have (see below).');\n"
        "  }\n"
        "})();\n"
        "</script>\n</main></body></html>\n";
    return page;
}

std::string FindHlsJs() {
    const std::filesystem::path dir = ExecutableDir();
    // An empty directory would turn the first candidate into a relative path, looked up in the
    // current directory.
    if (dir.empty()) return "";
    std::error_code ec;
    // For a command in /usr/bin this tries /usr/bin/hls.min.js, then /usr/share/ts188/hls.min.js;
    // the first regular file wins.
    for (const std::filesystem::path& p :
         {dir / "hls.min.js", dir.parent_path() / "share" / "ts188" / "hls.min.js"}) {
        if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
    return "";
}

}  // namespace ts188cli
