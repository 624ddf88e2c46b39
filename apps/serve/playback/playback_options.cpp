/*
 * Registers the playback options, adds process-wide playback metrics, and starts a playback front
 * end only when the context has recordings. The settings carry the options and a frame period
 * derived from the frame rate.
 */
#include "playback_options.h"

#include <CLI/CLI.hpp>

#include "channels.h"
#include "figure_table.h"
#include "figure_text.h"
#include "playback_service.h"

namespace twincam::serve {

void PlaybackOptions::Add(CLI::App &app) {
    // Bounded to between 1 second and 7 days (604800 s).
    app.add_option("--playback-max", maxSeconds, "The longest span /playback/get cuts, in seconds (with --record)")
        ->check(CLI::Range(1.0, 7 * 86400.0))
        ->capture_default_str();
    app.add_option("--playback-clients", clients, "Cuts of the recordings served at once (with --record)")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
}

void PlaybackOptions::AddFigures(FigureTable &table) const {
    // The channel list is ignored: these figures belong to the process, so each metric has one
    // sample, not one per camera.
    table.AddFamilies([](std::string &out, const std::vector<Channel *> &) {
        PlaybackFigures &f = ThePlaybackFigures();
        MetricFamily(out, "twincam_playback_active", "gauge", "Cuts of the recordings being built or sent");
        out += "twincam_playback_active " + MetricNumber(f.active.load()) + "\n";
        MetricFamily(out, "twincam_playback_answers_total", "counter", "Playback requests answered, by outcome");
        // Served and refused share one counter, told apart by the outcome label.
        out += "twincam_playback_answers_total{outcome=\"served\"} " + MetricNumber(static_cast<double>(f.served.load())) + "\n";
        out += "twincam_playback_answers_total{outcome=\"refused\"} " + MetricNumber(static_cast<double>(f.refused.load())) + "\n";
    });
}

std::unique_ptr<FrontEnd> PlaybackOptions::Start(const FrontEndContext &context, std::string *error) const {
    (void)error;
    if (context.recordings == nullptr) return nullptr;  // nothing recorded: /playback says so
    // The fps is clamped to at least 1 before dividing: 25 fps gives a 0.04 s frame period, and 0
    // fps gives 1 s.
    PlaybackService::Settings settings{maxSeconds, clients, 1.0 / std::max(1, context.fps)};
    return MakePlayback(*context.recordings, context.events, settings);
}

}  // namespace twincam::serve
