/*
 * Parses the capture tool's command line and settles what the rest of the program reads from
 * Options. ParseOptions registers the shared camera options and this file's output, pair and
 * writer groups, then parses. After that it normalises and checks the result in an order that
 * matters: --side-by-side turns on --pair before the default cameras are picked. --pair then
 * forces cameras 0 and 1, formats lose duplicates with "both" expanded, and --segment is refused
 * without mp4. A returned value is an exit code that ends the program; nullopt means run.
 */
#include "capture_options.h"

#include <algorithm>

#include "command_line.h"

namespace twincam::capture {
namespace {

void AddOutputOptions(CLI::App &app, Options *opt) {
    // 0 is allowed here and means no frame limit; NonNegativeNumber refuses only negatives.
    app.add_option("--frames", opt->frames, "Frames to capture per camera; 0 captures until Ctrl-C or SIGTERM")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--output", opt->output, "Directory for the frames (created if missing)")->capture_default_str();
    // With the ',' delimiter, "--format png,mp4" and repeated --format options all add to the one
    // list. Each piece is checked against the set, and repeats are kept here; DistinctFormats
    // removes them after parsing.
    app.add_option("--format", opt->formats,
                   "Outputs, comma-separated: png, jpeg, nv12 (one file per frame), y4m, mp4 (one video per "
                   "camera); both = png,nv12")
        ->delimiter(',')
        ->check(CLI::IsMember({"png", "jpeg", "nv12", "y4m", "mp4", "both"}))
        ->capture_default_str();
    app.add_option("--quality", opt->quality, "JPEG quality")->check(CLI::Range(1, 100))->capture_default_str();
    app.add_option("--png-level", opt->pngLevel, "PNG zlib level, 0 (fastest) to 9 (smallest)")
        ->check(CLI::Range(0, 9))
        ->capture_default_str();
    app.add_option("--sheet", opt->sheet, "Also write all frames as one contact sheet PNG");
    // This option has no default string, and PositiveNumber refuses 0. ParseOptions treats any
    // value above 0 as a given --segment.
    app.add_option("--segment", opt->segmentSeconds, "mp4: cut each camera's video into pieces of this many seconds")
        ->check(CLI::PositiveNumber);
    common::AddH264Options(app, opt->h264);
}

void AddPairOptions(CLI::App &app, Options *opt) {
    app.add_flag("--pair", opt->pair,
                 "Read both cameras as a stereo pair: write matched frames only, as pair-<N>-cam<ID>");
    app.add_flag("--side-by-side", opt->sideBySide,
                 "With --pair: both frames of a pair in one picture, pair-<N> (camera 0 on the left)");
    // PositiveNumber refuses 0 and negatives, so CheckPairOptions can take any value above 0 as
    // given.
    app.add_option("--max-skew", opt->maxSkewMs,
                   "With --pair: the most two frames of a pair may be apart, ms (default half a frame period)")
        ->check(CLI::PositiveNumber);
}

// --pair reads both cameras, 0 as the first.
std::string CheckPairOptions(Options *opt) {
    // Without --pair, nothing is checked unless a skew was set, and that alone is refused.
    if (!opt->pair) return opt->maxSkewMs > 0 ? "--max-skew: only with --pair" : "";
    // A single --camera, whether 0 or 1, cannot form a pair. Two distinct cameras, or none, pass
    // on.
    if (opt->cameras.size() == 1) return "--pair: reads both cameras; leave out --camera or give 0 and 1";
    // The list is overwritten so that camera 0 comes first whatever order was typed: "--camera 1
    // --camera 0" becomes {0, 1}.
    opt->cameras = {0, 1};
    return "";
}

void AddWriterOptions(CLI::App &app, Options *opt) {
    app.add_option("--queue", opt->queue, "Frames that may wait for a writer; past it the newest is dropped")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    app.add_option("--writers", opt->writers, "Writer threads")->check(CLI::Range(1, 64))->capture_default_str();
    // The empty group keeps this testing option out of the --help listing while it still parses.
    app.add_option("--slow-writer", opt->slowWriterMs, "Testing: each writer pauses this long per frame (ms)")
        ->group("")
        ->check(CLI::Range(0, 10000));
    app.add_flag("--quiet", opt->quiet, "No progress bar and no summary");
    app.add_flag("--keep-going", opt->keepGoing,
                 "A camera that fails is closed and opened again until it is back, rather than ending the capture; "
                 "the outage shows in the CSV and the summary");
    common::AddReopenOption(app, opt->reopenMaxSeconds);
}

// Each format once, in the order given; "both" stands for png and nv12.
std::vector<std::string> DistinctFormats(const std::vector<std::string> &given) {
    std::vector<std::string> formats;
    for (const std::string &f : given) {
        // "both" stands for two entries and any other format for itself; the first time a format
        // is seen fixes its place. Example: {"nv12", "both", "png"} gives {"nv12", "png"}.
        for (const std::string &e : f == "both" ? std::vector<std::string>{"png", "nv12"} : std::vector{f}) {
            if (std::find(formats.begin(), formats.end(), e) == formats.end()) formats.push_back(e);
        }
    }
    return formats;
}

}  // namespace

std::optional<int> ParseOptions(int argc, char **argv, Options *opt) {
    CLI::App app{"Capture frames from twincam cameras into PNG, JPEG, NV12, Y4M or MP4 files.", "twincam-capture"};
    app.set_version_flag("--version", "twincam-capture " TWINCAM_VERSION);
    common::AddCameraOptions(app, *opt, "Camera to read, 0 or 1; repeat for both (default 0)");
    AddOutputOptions(app, opt);
    AddPairOptions(app, opt);
    AddWriterOptions(app, opt);
    // Any value from the shared parser ends ParseOptions at once and is passed back unchanged.
    if (const std::optional<int> exit = common::ParseCommandLine(app, argc, argv)) return exit;
    // This must come before the defaults are chosen, so that --side-by-side alone reads both
    // cameras.
    opt->pair = opt->pair || opt->sideBySide;
    const std::vector<int> defaults = opt->pair ? std::vector<int>{0, 1} : std::vector<int>{0};
    // CheckCameraOptions fills an empty camera list with these defaults, so --pair without
    // --camera yields {0, 1} and passes CheckPairOptions.
    if (const std::string wrong = common::CheckCameraOptions(*opt, defaults); !wrong.empty()) {
        return common::Usage(wrong);
    }
    if (const std::string wrong = CheckPairOptions(opt); !wrong.empty()) return common::Usage(wrong);
    opt->formats = DistinctFormats(opt->formats);
    const bool mp4 = std::find(opt->formats.begin(), opt->formats.end(), "mp4") != opt->formats.end();
    // The check reads the deduplicated list, so "both" can never count as mp4.
    if (opt->segmentSeconds > 0 && !mp4) return common::Usage("--segment: only with --format mp4");
    return std::nullopt;
}

}  // namespace twincam::capture
