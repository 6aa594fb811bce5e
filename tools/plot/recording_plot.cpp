/*
 * Turns a recording's samples into one SVG string and writes it to a file. WriteRecordingPlot
 * pulls sizes, times and key flags through the caller's function pointers into a RecordingSamples,
 * RecordingPlotSvg hands that to an SvgWriter, and the finished string is written in one go.
 * LayOutStream maps stream times to axis times; the SvgWriter constructor runs it for both streams
 * with one shared origin and settles the span, which must be positive before anything is drawn.
 * Drawing only appends to one string, so the order of calls is the order of painting.
 */
#include "recording_plot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "tools/markup/markup_escape.h"

namespace ts188cli {
namespace {

// The picture's geometry, in SVG user units (pixels at 100 %).
constexpr double kWidth = 1000;
constexpr double kLeft = 96;  // row names and the bitrate scale
constexpr double kRight = 24;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kTop = 58;  // title and summary
constexpr double kRowHeight = 120;
constexpr double kKeyStrip = 18;  // key frame marks under the video row
constexpr double kRowGap = 26;

// The format must hold exactly one floating-point conversion. The coordinates need a point as
// decimal mark, which snprintf gives under the default "C" locale.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}


// 1, 2 or 5 times a power of ten, at least `value`.
double NiceCeiling(double value) {
    // A row whose samples all have size 0 gets a scale of 1, so that Y() in DrawRow doesn't divide
    // by zero.
    if (value <= 0) return 1;
    // For 3400 the power is 1000, and 5 is the first factor that reaches it: 5000.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    // The tiny slack keeps a value such as 2000.0000001 at 2000 instead of sending it on to 5000.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= value * (1 - 1e-9)) return m * power;
    return 10 * power;
}

// Takes the median, not the mean, so that a few gaps or jumps don't stretch the usual distance:
// steps of 0.04, 0.04, 0.04 and 5 s still give 0.04.
double MedianInterval(const std::vector<PlotSample>& samples) {
    std::vector<double> times;
    times.reserve(samples.size());
    for (const PlotSample& s : samples) times.push_back(s.time);
    // In file order the pictures of a stream with B-frames go back and forth;
    // sorted, neighbours are one frame apart.
    std::sort(times.begin(), times.end());
    std::vector<double> steps;
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
    // With fewer than two different times there is no step to measure; 0.04 s is 25 pictures per
    // second.
    if (steps.empty()) return 0.04;
    // Only the middle element has to be in its sorted place; with an even count it is the upper of
    // the two middle ones.
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

// One stream's band of the picture. It points to the samples without owning them, and
// layout.axisTimes[i] belongs to (*samples)[i].
struct Row {
    const char* name;
    const std::vector<PlotSample>* samples;
    StreamLayout layout;
    bool video;
};

// Lays both streams out on construction and draws them in Write(). Write() appends to out_ without
// clearing it, so each object is good for one call.
class SvgWriter {
  public:
    explicit SvgWriter(const RecordingSamples& r) : recording_(r) {
        double first = 0;
        // Zero is a valid start time, so a flag and not the value tells whether a first sample was
        // seen. The earlier stream sets the origin: with video from 10.0 and audio from 9.8 the
        // video row starts at 0.2.
        bool any = false;
        for (const auto* list : {&r.video, &r.audio}) {
            if (list->empty()) continue;
            first = any ? std::min(first, list->front().time) : list->front().time;
            any = true;
        }
        // The shared origin keeps the streams' offset at the start. Jumps are taken out of each
        // row by itself.
        rows_.push_back({"video", &r.video, LayOutStream(r.video, first), true});
        rows_.push_back({"audio", &r.audio, LayOutStream(r.audio, first), false});
        for (const Row& row : rows_) {
            if (row.layout.axisTimes.empty()) continue;
            // The largest time, since the last sample in file order may be a reordered picture
            // that is not the latest.
            const double end =
                *std::max_element(row.layout.axisTimes.begin(), row.layout.axisTimes.end());
            // The last sample lasts one interval too: 100 samples 0.04 s apart end at 3.96 and
            // give a span of 4.
            span_ = std::max(span_, end + row.layout.frameInterval);
        }
        // Without samples the reader's duration, or at least 1 s, gives the axis a length that X()
        // can divide by.
        if (span_ <= 0) span_ = std::max(r.duration, 1.0);
    }

    std::string Write() {
        // The rows run from 58 to 178 and, after the key strip and the gap, from 222 to 342. The
        // last 86 units hold the axis at 348 and the legend at 402.
        const double height = kTop + 2 * kRowHeight + kKeyStrip + kRowGap + 86;
        out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Format("%.0f", kWidth) +
                "\" height=\"" + Format("%.0f", height) + "\" viewBox=\"0 0 " +
                Format("%.0f", kWidth) + " " + Format("%.0f", height) +
                "\" font-family=\"sans-serif\" font-size=\"12\">\n";
        out_ += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
        Title();
        double y = kTop;
        for (const Row& row : rows_) {
            DrawRow(row, y);
            y += kRowHeight + (row.video ? kKeyStrip : 0) + kRowGap;
        }
        Axis(y - kRowGap + 6);
        Legend(y + 34);
        out_ += "</svg>\n";
        return out_;
    }

  private:
    // Maps 0 to the left edge, 96, and span_ to the right edge, 976. Nothing is clamped: a
    // reordered picture earlier than the origin lands left of the plot.
    double X(double axisTime) const { return kLeft + axisTime / span_ * kPlotWidth; }

    // The text is escaped, but `extra` goes into the tag as it is, so it must be well-formed
    // attributes with a leading space.
    void Text(double x, double y, const std::string& text, const char* extra = "") {
        out_ += "<text x=\"" + Format("%.1f", x) + "\" y=\"" + Format("%.1f", y) + "\"" + extra +
                ">" + MarkupEscaped(text) + "</text>\n";
    }

    void Title() {
        // Breaks are counted per stream, so an interruption that hits video and audio alike counts
        // twice.
        size_t keys = 0, gaps = 0, jumps = 0;
        for (const PlotSample& s : recording_.video) keys += s.key;
        for (const Row& row : rows_)
            for (const TimeBreak& b : row.layout.breaks)
                ++(b.kind == TimeBreak::Kind::kGap ? gaps : jumps);
        Text(kLeft, 22, recording_.name, " font-size=\"15\" font-weight=\"bold\"");
        std::string summary =
            Format("%.3f s", recording_.duration) + "; video " +
            std::to_string(recording_.video.size()) + " samples (" + std::to_string(keys) +
            " key frames); audio " + std::to_string(recording_.audio.size()) + " samples; " +
            (gaps ? std::to_string(gaps) : std::string("no")) + (gaps == 1 ? " gap, " : " gaps, ") +
            (jumps ? std::to_string(jumps) : std::string("no")) +
            (jumps == 1 ? " time jump" : " time jumps");
        Text(kLeft, 40, summary, " fill=\"#444444\"");
    }

    // Sums the samples into seconds, folds the seconds into columns and draws the outline; the
    // breaks and key marks come last so that they lie on top of it.
    void DrawRow(const Row& row, double top) {
        const double bottom = top + kRowHeight;
        Text(8, top + 16, row.name, " font-weight=\"bold\"");
        out_ += "<rect x=\"" + Format("%.1f", kLeft) + "\" y=\"" + Format("%.1f", top) +
                "\" width=\"" + Format("%.1f", kPlotWidth) + "\" height=\"" +
                Format("%.1f", kRowHeight) + "\" fill=\"#f6f7f9\" stroke=\"#c8ccd2\"/>\n";
        const std::vector<PlotSample>& samples = *row.samples;
        // The empty frame stays, so the layout doesn't shift, and the arithmetic below can count
        // on at least one sample.
        if (samples.empty()) {
            Text(kLeft + kPlotWidth / 2, top + kRowHeight / 2, "no samples",
                 " text-anchor=\"middle\" fill=\"#888888\"");
            return;
        }
        // Bits per whole second of the axis; the last, partial second is
        // reckoned over its own length unless it is too short to mean much.
        const size_t seconds = static_cast<size_t>(std::ceil(span_ - 1e-9));
        std::vector<double> bits(std::max<size_t>(seconds, 1), 0.0);
        for (size_t i = 0; i < samples.size(); ++i) {
            // A reordered picture can lie before 0; it counts into the first second, as a negative
            // value must not be cast to size_t.
            const double t = std::max(0.0, row.layout.axisTimes[i]);
            // A time that reaches the end of the axis goes into the last second instead of past
            // the vector.
            bits[std::min(bits.size() - 1, static_cast<size_t>(t))] += samples[i].size * 8.0;
        }
        // A span of 4.6 s has five entries, the last one 0.6 s long.
        const double lastLength = span_ - static_cast<double>(bits.size() - 1);
        if (bits.size() > 1 && lastLength < 0.25) {
            // A sliver of a second joins the second before it.
            const double tail = bits.back();
            // For a span of 4.1 s the fifth entry goes and the fourth becomes the mean over 1.1 s.
            bits.pop_back();
            bits.back() = (bits.back() + tail) / (1 + lastLength);
        } else if (lastLength < 1) {
            // Scales a part to a full second: what came in 0.6 s is divided by 0.6. A recording
            // shorter than a second gets here with its single entry.
            bits.back() /= lastLength;
        }
        // More seconds than columns: each column shows the mean of its seconds.
        const size_t columns = std::min(bits.size(), static_cast<size_t>(kPlotWidth));
        std::vector<double> rate(columns, 0.0);
        for (size_t c = 0; c < columns; ++c) {
            // Whole-number bounds share out the seconds without hole or overlap: 2000 s over 880
            // columns gives two or three seconds to each. There are never more columns than
            // seconds, so `to - from` is at least 1.
            const size_t from = c * bits.size() / columns, to = (c + 1) * bits.size() / columns;
            for (size_t i = from; i < to; ++i) rate[c] += bits[i];
            rate[c] /= static_cast<double>(to - from) * 1000.0;  // kbit/s
        }
        const double scale = NiceCeiling(*std::max_element(rate.begin(), rate.end()));
        // The 8 units held back keep a curve at the top of the scale clear of the frame.
        const auto Y = [&](double kbps) { return bottom - kbps / scale * (kRowHeight - 8); };
        // The scale: the top value and half of it.
        for (double part : {0.5, 1.0}) {
            const double y = Y(scale * part);
            out_ += "<line x1=\"" + Format("%.1f", kLeft) + "\" x2=\"" +
                    Format("%.1f", kLeft + kPlotWidth) + "\" y1=\"" + Format("%.1f", y) +
                    "\" y2=\"" + Format("%.1f", y) + "\" stroke=\"#dde0e4\"/>\n";
            Text(kLeft - 6, y + 4, Format("%g", scale * part),
                 " text-anchor=\"end\" font-size=\"11\"");
        }
        Text(kLeft - 6, bottom, "kbit/s", " text-anchor=\"end\" font-size=\"10\" fill=\"#666666\"");
        // The bitrate as one stepped outline.
        const double secondsPerColumn = static_cast<double>(bits.size()) / columns;
        std::string path = "M" + Format("%.1f", X(0)) + " " + Format("%.1f", bottom);
        for (size_t c = 0; c < columns; ++c) {
            // The last column ends at the span itself, because the last entry may cover less or
            // more than a second: with 4.1 s in four entries it runs to 4.1, not 4.
            const double end = c + 1 == columns ? span_ : (c + 1) * secondsPerColumn;
            path += "V" + Format("%.1f", Y(rate[c])) + "H" + Format("%.1f", X(end));
        }
        path += "V" + Format("%.1f", bottom) + "Z";
        out_ += std::string("<path class=\"bitrate\" d=\"") + path + "\" fill=\"" +
                (row.video ? "#4f7cc2" : "#49a36d") + "\" fill-opacity=\"0.85\"/>\n";

        for (const TimeBreak& b : row.layout.breaks) DrawBreak(b, top, bottom);
        if (row.video) KeyFrames(row, bottom);
    }

    void DrawBreak(const TimeBreak& b, double top, double bottom) {
        if (b.kind == TimeBreak::Kind::kGap) {
            // A short gap in a long recording would vanish: 0.5 s in an hour is about 0.12 units,
            // so it is widened to 1.5.
            const double x = X(b.at), w = std::max(1.5, X(b.at + b.width) - x);
            out_ += "<rect class=\"gap\" x=\"" + Format("%.1f", x) + "\" y=\"" +
                    Format("%.1f", top) + "\" width=\"" + Format("%.1f", w) + "\" height=\"" +
                    Format("%.1f", kRowHeight) +
                    "\" fill=\"#f2a33a\" fill-opacity=\"0.45\" stroke=\"#d9822b\"/>\n";
            Text(x + w / 2, top + 12, "gap " + Format("%.2f s", b.width),
                 " text-anchor=\"middle\" font-size=\"10\" fill=\"#8a4b08\"");
        } else {
            // A jump has no width on the axis; the line stands where the sample after it was
            // placed. Its label sits lower than a gap's, which keeps the two kinds apart.
            const double x = X(b.at);
            out_ += "<line class=\"jump\" x1=\"" + Format("%.1f", x) + "\" x2=\"" +
                    Format("%.1f", x) + "\" y1=\"" + Format("%.1f", top) + "\" y2=\"" +
                    Format("%.1f", bottom) +
                    "\" stroke=\"#d62728\" stroke-width=\"2\" stroke-dasharray=\"5 3\"/>\n";
            Text(x + 3, top + 24, "time jump " + Format("%+.2f s", b.step),
                 " font-size=\"10\" fill=\"#d62728\"");
        }
    }

    // One mark per key frame; marks that fall into one pixel column are one.
    void KeyFrames(const Row& row, double rowBottom) {
        // Positions are kept in half units, so 300.1 and 300.2 both become 600 and give one mark
        // at 300.0. This also bounds the path's length, however many key frames there are.
        std::set<long> columns;
        for (size_t i = 0; i < row.samples->size(); ++i)
            if ((*row.samples)[i].key) columns.insert(std::lround(X(row.layout.axisTimes[i]) * 2));
        std::string path;
        for (long c : columns)
            path += "M" + Format("%.1f", c / 2.0) + " " + Format("%.1f", rowBottom + 3) + "v12";
        if (!path.empty())
            out_ +=
                "<path class=\"key\" d=\"" + path + "\" stroke=\"#1f3f73\" stroke-width=\"1\"/>\n";
        Text(kLeft - 6, rowBottom + 14, "key",
             " text-anchor=\"end\" font-size=\"10\" fill=\"#666666\"");
    }

    void Axis(double y) {
        out_ += "<line x1=\"" + Format("%.1f", kLeft) + "\" x2=\"" +
                Format("%.1f", kLeft + kPlotWidth) + "\" y1=\"" + Format("%.1f", y) + "\" y2=\"" +
                Format("%.1f", y) + "\" stroke=\"#333333\"/>\n";
        // About ten labelled ticks.
        const double step = NiceCeiling(span_ / 10);
        // Each tick is multiplied out instead of added up, so rounding errors don't pile up; the
        // allowance keeps a tick that falls on the very end.
        for (int i = 0; i * step <= span_ + 1e-9; ++i) {
            const double t = i * step, x = X(t);
            out_ += "<line x1=\"" + Format("%.1f", x) + "\" x2=\"" + Format("%.1f", x) +
                    "\" y1=\"" + Format("%.1f", y) + "\" y2=\"" + Format("%.1f", y + 5) +
                    "\" stroke=\"#333333\"/>\n";
            Text(x, y + 18, Format("%g", t), " text-anchor=\"middle\" font-size=\"11\"");
        }
        Text(kLeft + kPlotWidth, y + 34, "seconds from the first sample",
             " text-anchor=\"end\" fill=\"#444444\"");
    }

    void Legend(double y) {
        double x = kLeft;
        // Draws at the current x and then moves x on. Each shape string is built before its call,
        // so it uses the x where its own entry starts.
        const auto Swatch = [&](const std::string& shape, const char* label) {
            out_ += shape;
            Text(x + 18, y + 4, label, " font-size=\"11\"");
            // The label's width is estimated at 7 units a character, so "gap" takes 18 + 21 + 24 =
            // 63 units in all.
            x += 18 + 7.0 * std::string(label).size() + 24;
        };
        Swatch("<rect x=\"" + Format("%.1f", x) + "\" y=\"" + Format("%.1f", y - 6) +
                   "\" width=\"12\" height=\"12\" fill=\"#4f7cc2\"/>\n",
               "bitrate per second");
        Swatch("<path d=\"M" + Format("%.1f", x + 6) + " " + Format("%.1f", y - 6) +
                   "v12\" stroke=\"#1f3f73\"/>\n",
               "key frame");
        Swatch("<rect x=\"" + Format("%.1f", x) + "\" y=\"" + Format("%.1f", y - 6) +
                   "\" width=\"12\" height=\"12\" fill=\"#f2a33a\" fill-opacity=\"0.45\" "
                   "stroke=\"#d9822b\"/>\n",
               "gap");
        Swatch("<path d=\"M" + Format("%.1f", x + 6) + " " + Format("%.1f", y - 6) +
                   "v12\" stroke=\"#d62728\" stroke-width=\"2\" stroke-dasharray=\"5 3\"/>\n",
               "time jump (taken out of the axis)");
    }

    // Held by reference, and rows_ points into it, so the recording must outlive the writer.
    const RecordingSamples& recording_;
    std::vector<Row> rows_;
    double span_ = 0;  // the axis's length in seconds
    std::string out_;
};

// A sample that the background index has not reached yet fails for a while;
// this gives up when nothing moves for 3 s.
template <class Fetch>
bool FetchWaiting(Fetch fetch) {
    // The deadline is set anew for each call, so every sample has its own 3 s. The first try comes
    // before any look at the clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (fetch() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// Walks the samples in file order and moves `offset` at each jump. With origin 0, times 0, 0.04,
// 0.08 and 100 give an interval of 0.04; the last is 99.92 ahead, so a jump is noted at 0.12,
// offset becomes 99.88 and the sample lands on 0.12.
StreamLayout LayOutStream(const std::vector<PlotSample>& samples, double origin) {
    StreamLayout layout;
    if (samples.empty()) return layout;
    layout.frameInterval = MedianInterval(samples);
    const double interval = layout.frameInterval;
    // At 0.04 s a frame the minimum of 0.2 s decides; at 0.1 s a frame it is three frames, 0.3 s.
    const double gapAfter = std::max(kGapFrames * interval, kMinGapSeconds);
    // A step back by a few frames is a reordered picture, not a jump.
    const double backAllowed = std::max(0.5, 8 * interval);
    double offset = origin;  // axis time = stream time - offset
    double furthest = 0;     // the latest axis time so far
    double previous = samples.front().time;
    layout.axisTimes.reserve(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = samples[i].time;
        if (i > 0) {
            // Measured from the latest time so far, not from the previous sample, or the swing
            // forward after a reordered picture could pass for a gap. With furthest at 1.00 and an
            // interval of 0.04, a sample at 1.50 is 0.5 ahead: a gap from 1.04, 0.46 wide. The
            // offset stays, so a gap keeps its room on the axis.
            const double ahead = t - offset - furthest;
            if (t - previous < -backAllowed || ahead > kJumpSeconds) {
                const double at = furthest + interval;
                layout.breaks.push_back({TimeBreak::Kind::kJump, at, 0.0, t - previous});
                // Puts this sample exactly at `at`, one interval after the latest one; those that
                // follow keep their distance to it.
                offset = t - at;
            } else if (ahead > gapAfter) {
                // The gap runs from where the last sample ended to this one.
                layout.breaks.push_back(
                    {TimeBreak::Kind::kGap, furthest + interval, ahead - interval, ahead});
            }
        }
        const double axis = t - offset;
        layout.axisTimes.push_back(axis);
        // The first sample sets the mark even when it lies before the origin; after that the mark
        // never moves back.
        furthest = i == 0 ? axis : std::max(furthest, axis);
        previous = t;
    }
    return layout;
}

std::string RecordingPlotSvg(const RecordingSamples& recording) {
    return SvgWriter(recording).Write();
}

bool WriteRecordingPlot(void* reader, const ReaderCalls& calls, const std::string& name,
                        const std::string& outPath) {
    // With an error code given, an output that doesn't exist yet compares as not equivalent
    // instead of throwing. The files are compared, not the spelling of the paths, so a link to the
    // recording is caught too.
    std::error_code same;
    if (std::filesystem::equivalent(name, outPath, same)) {
        std::fprintf(stderr, "ts188 info: the plot would overwrite the recording '%s'\n",
                     name.c_str());
        return false;
    }
    RecordingSamples r;
    r.name = name;
    unsigned long counts[2] = {0, 0};
    if (calls.property(reader, &r.duration, &counts[0], &counts[1]) != 0) {
        std::fprintf(stderr, "ts188 info: the recording's properties can't be read\n");
        return false;
    }
    for (int video = 1; video >= 0; --video) {
        std::vector<PlotSample>& list = video ? r.video : r.audio;
        const unsigned long count = counts[video ? 0 : 1];
        list.reserve(count);
        for (unsigned long i = 0; i < count; ++i) {
            PlotSample s;
            unsigned long size = 0;
            int key = 0;
            // Only size, time and key flag are wanted, so no data buffer is passed. The audio call
            // has no key flag, and `key` stays 0.
            const bool ok = FetchWaiting([&] {
                return video ? calls.video(reader, i, nullptr, &size, &s.time, &key)
                             : calls.audio(reader, i, nullptr, &size, &s.time);
            });
            // Ends this stream only, so that not every remaining sample costs another 3 s; the
            // audio is still read after a short video.
            if (!ok) break;  // a summary that counts more than the file holds: plot what is there
            s.size = size;
            s.key = key != 0;
            list.push_back(s);
        }
    }
    const std::string svg = RecordingPlotSvg(r);
    std::FILE* f = std::fopen(outPath.c_str(), "wb");
    bool written = f && std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
    // Buffered data may reach the disk only on closing, so a full disk can show up here first.
    if (f && std::fclose(f) != 0) written = false;
    if (!written) {
        std::fprintf(stderr, "ts188 info: cannot write the plot '%s'\n", outPath.c_str());
        return false;
    }
    return true;
}

}  // namespace ts188cli
