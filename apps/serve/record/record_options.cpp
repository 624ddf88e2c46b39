/*
 * Parses, checks and starts the recorder's command-line options through CLI11. ParseAge and
 * ParseBytes serve both as validators and as the option callbacks, so the value stored is the one
 * that passed the check. AgeText and BytesText turn the stored limits back into text for the
 * reload log. Start copies the options into the recorder's Settings, adding a pre-roll byte bound
 * derived from the bitrate.
 */
#include "record_options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "recorder_figures.h"
#include "recorder_service.h"

namespace twincam::serve {

// The unit is everything after the number, so "1.5h" gives 5400 but "10 m" (with a space) or
// "10ms" gives -1; zero, negative, NaN and infinite numbers also give -1.
double ParseAge(const std::string &text) {
    char *end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(n > 0) || !std::isfinite(n)) return -1;
    const std::string unit(end);
    if (unit.empty() || unit == "s") return n;
    if (unit == "m") return n * 60;
    if (unit == "h") return n * 3600;
    if (unit == "d") return n * 86400;
    return -1;
}

long long ParseBytes(const std::string &text) {
    char *end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(n > 0) || !std::isfinite(n)) return -1;
    const std::string unit(end);
    // An unknown unit makes scale -1; the 9e18 cap keeps the cast below the long long maximum.
    // "1.5G" gives 1610612736; "0.5" truncates to 0, which the validator's "> 0" test rejects.
    const double scale = unit.empty() ? 1 : unit == "k" || unit == "K" ? 1024.0 : unit == "M" ? 1024.0 * 1024
                         : unit == "G" ? 1024.0 * 1024 * 1024 : unit == "T" ? 1024.0 * 1024 * 1024 * 1024 : -1;
    return scale < 0 || n * scale > 9e18 ? -1 : static_cast<long long>(n * scale);
}

std::string AgeText(double seconds) {
    // The largest unit that divides exactly wins: 5400 is not a whole number of days or hours but
    // is 90 minutes, so "90m"; 45 falls through to "45s".
    if (seconds <= 0) return "ever";
    for (const auto &[unit, length] : {std::pair{"d", 86400.0}, {"h", 3600.0}, {"m", 60.0}}) {
        if (std::fmod(seconds, length) == 0) return std::to_string(static_cast<long long>(seconds / length)) + unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%gs", seconds);
    return text;
}

std::string BytesText(long long bytes) {
    if (bytes <= 0) return "any size";
    // 1610612736 is not a whole TiB or GiB but is 1536 MiB, so "1536M"; a size no power of 1024
    // divides is written as bare bytes.
    for (const auto &[unit, length] : {std::pair{"T", 1LL << 40}, {"G", 1LL << 30}, {"M", 1LL << 20}, {"k", 1LL << 10}}) {
        if (bytes % length == 0) return std::to_string(bytes / length) + unit;
    }
    return std::to_string(bytes);
}

void RecordOptions::Add(CLI::App &app) {
    app.add_option("--record", dir, "Record every camera into DIR/cam<ID>/ as MP4 segments named by their UTC start time");
    app.add_option("--record-segment", segmentSeconds, "Seconds per recorded segment")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    // The validator runs before the callback, so the callback only ever stores a positive age.
    app.add_option_function<std::string>("--record-max-age", [this](const std::string &age) { maxAgeSeconds = ParseAge(age); },
                                          "Delete recorded segments older than this: 30s, 10m, 24h, 7d (default: keep)")
        ->check(CLI::Validator(
            [](std::string &age) { return ParseAge(age) > 0 ? "" : "'" + age + "' is not an age such as 30s, 10m, 24h or 7d"; },
            "AGE"));
    app.add_option_function<std::string>("--record-max-bytes", [this](const std::string &size) { maxBytes = ParseBytes(size); },
                                          "Delete the oldest recorded segments past this much in all: 500M, 2G "
                                          "(default: no limit)")
        ->check(CLI::Validator(
            [](std::string &size) { return ParseBytes(size) > 0 ? "" : "'" + size + "' is not a size such as 500M or 2G"; },
            "SIZE"));
    // IsMember limits the text to the two words, so anything but "motion" means always.
    app.add_option_function<std::string>("--record-when", [this](const std::string &when) { onMotion = when == "motion"; },
                                          "always, or motion: only around motion (needs --motion on) (default always)")
        ->check(CLI::IsMember({"always", "motion"}));
    app.add_option("--record-pre", preSeconds, "With --record-when motion: seconds recorded before a motion starts")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();
    app.add_option("--record-post", postSeconds, "With --record-when motion: seconds recorded after a motion ends")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
}

std::string RecordOptions::Check(const CLI::App &app, const CommonOptions &) {
    // count() tells whether the option was given at all, since maxAgeSeconds and maxBytes stay 0
    // when it was not.
    if (dir.empty() && (app.count("--record-max-age") > 0 || app.count("--record-max-bytes") > 0)) {
        return "--record-max-age and --record-max-bytes: only with --record DIR";
    }
    if (onMotion && dir.empty()) return "--record-when motion: only with --record DIR";
    const CLI::Option *motion = app.get_option_no_throw("--motion");
    // --motion may be absent from the app; get_option_no_throw then gives null and this counts as
    // motion off.
    if (onMotion && (motion == nullptr || motion->count() == 0 || motion->as<std::string>() != "on")) {
        return "--record-when motion: needs motion detection; add --motion on";
    }
    return "";
}

std::string RecordOptions::Unbuilt(const CLI::App &) const {
    return serve::Unbuilt(!dir.empty(), "--record", RecorderMissing());
}

void RecordOptions::AddFigures(FigureTable &table) const { AddRecorderFigures(table); }

std::unique_ptr<FrontEnd> RecordOptions::Start(const FrontEndContext &context, std::string *error) const {
    // No directory is not an error: no recorder starts and *error is left alone.
    if (dir.empty()) return nullptr;
    RecorderService::Settings settings{dir, context.encoder, segmentSeconds, maxAgeSeconds, maxBytes, context.events,
                                       context.recordings};
    settings.onMotion = onMotion;
    settings.preSeconds = preSeconds;
    settings.postSeconds = postSeconds;
    // The seconds before at the bitrate, twice over for the key frames' share, and a second more.
    settings.preBytes = static_cast<long long>((preSeconds + 1) * std::max(context.bitrateKbps, 1000) * 1000 / 8 * 2);
    return StartRecorder(context.channels, settings, error);
}

}  // namespace twincam::serve
