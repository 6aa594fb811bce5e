// ts188 info --plot: the picture of a recording, as a browser shows it. A
// looped recording of the bundled clips is drawn, Chromium renders the SVG
// to PNG (kept in the build folder's interop-artifacts), and the PNG is
// checked for what the rows must show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hls/live_hls.h"
#include "support/require_tool.h"
#include "support/test_support.h"

namespace {

using hlstest::CommandResult;

std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& line : hlstest::Lines(text)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// An attribute of the root element: width="1000" gives 1000.
int RootNumber(const std::string& svg, const std::string& name) {
    const size_t at = svg.find(" " + name + "=\"");
    return at == std::string::npos || at > svg.find('>')
               ? -1
               : std::atoi(svg.c_str() + at + name.size() + 3);
}

struct Colour {
    int r = 0, g = 0, b = 0;
};

Colour ParseColour(const std::string& text) {
    Colour c;
    std::sscanf(text.c_str(), "%d,%d,%d", &c.r, &c.g, &c.b);
    return c;
}

TEST(RecordingPlot, ChromiumRendersThePlotOfARecording) {
    REQUIRE_TOOL("python3", "python3");
    const std::string chromium = hlstest::FindChromium();
    if (chromium.empty()) REQUIRE_TOOL("chromium", "chromium");

    ts188test::TempDir dir;
    const std::string record = dir.File("clips.ts"), svgPath = dir.File("clips.svg");
    CommandResult r =
        hlstest::Run({TS188_CLI_PATH, "mux", "--video", ts188test::Clip("clip_h264.h264"),
                      "--audio", ts188test::Clip("clip_aac.adts"), "--record", record, "--fast",
                      "--loop", "--duration", "20"},
                     dir.path(), 30.0);
    ASSERT_EQ(r.status, 0) << r.err;
    r = hlstest::Run({TS188_CLI_PATH, "info", record, "--plot", svgPath}, dir.path(), 30.0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("duration"), std::string::npos) << "info still prints its listing";

    const std::string svg = hlstest::ReadText(svgPath);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    const int width = RootNumber(svg, "width"), height = RootNumber(svg, "height");
    ASSERT_GT(width, 400) << svg.substr(0, 200);
    ASSERT_GT(height, 200) << svg.substr(0, 200);

    const std::string png = hlstest::ArtifactDir() + "/recording_plot.png";
    std::remove(png.c_str());
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--hide-scrollbars",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir.File("profile")};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses root otherwise
    argv.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
    argv.push_back("--screenshot=" + png);
    argv.push_back("file://" + svgPath);
    r = hlstest::Run(argv, dir.path(), 90.0);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(ts188test::FileExists(png)) << r.err;

    const std::string stats = hlstest::ScriptDir() + "/../png_stats.py";
    r = hlstest::Run({"python3", stats, png}, dir.path(), 30.0);
    ASSERT_EQ(r.status, 0) << r.err;
    auto whole = KeyValues(r.out);
    EXPECT_EQ(std::atoi(whole["width"].c_str()), width);
    EXPECT_EQ(std::atoi(whole["height"].c_str()), height);
    const Colour paper = ParseColour(whole["background"]);
    EXPECT_GE(paper.r + paper.g + paper.b, 3 * 240) << "white paper";
    // Bars, marks and text cover a good part of the picture, in many shades.
    EXPECT_GT(std::atol(whole["foreground"].c_str()), width * height / 5) << r.out;
    EXPECT_GT(std::atoi(whole["colours"].c_str()), 20) << r.out;

    // Inside each row the bitrate's bars are what is seen most: blue for
    // video (the upper row), green for audio (the lower one).
    struct RowCheck {
        const char* name;
        int top;
        bool blue;
    };
    for (const RowCheck& row :
         {RowCheck{"video", 120, true}, RowCheck{"audio", height - 150, false}}) {
        r = hlstest::Run({"python3", stats, png, "120", std::to_string(row.top),
                          std::to_string(width - 200), "40"},
                         dir.path(), 30.0);
        ASSERT_EQ(r.status, 0) << r.err;
        const Colour c = ParseColour(KeyValues(r.out)["background"]);
        if (row.blue) {
            EXPECT_GT(c.b, c.r + 40) << row.name << " row: " << r.out;
        } else {
            EXPECT_GT(c.g, c.r + 40) << row.name << " row: " << r.out;
        }
    }
    std::cout << "[ plot ] " << svg.size() << " bytes of SVG, rendered to " << png << "\n";
}

}  // namespace
