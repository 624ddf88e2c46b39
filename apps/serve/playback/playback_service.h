// Playback of what was recorded, by time, over HTTP: the recorded spans
// (/playback/list, /playback/range), a cut of any span of one channel or
// of several at once as one MP4 (/playback/get), and the events kept
// beside the recordings (/playback/events). It reads the recorder's store
// and never writes it.
#ifndef TWINCAM_SERVE_PLAYBACK_SERVICE_H
#define TWINCAM_SERVE_PLAYBACK_SERVICE_H

#include <atomic>
#include <memory>
#include <string>

#include "front_end.h"
#include "reply.h"

namespace twincam::serve {

// The process's playback figures (a cut may outlive the front end that made it).
struct PlaybackFigures {
    std::atomic<long> served{0}, refused{0};  // answers given; requests refused (a bad span, a full house)
    std::atomic<int> active{0};               // cuts being built or sent
};
PlaybackFigures &ThePlaybackFigures();

class PlaybackService : public FrontEnd {
public:
    struct Settings {
        double maxSeconds = 3600;  // the longest cut
        int clients = 8;           // cuts at once
        double framePeriod = 1.0 / 30;  // a gap longer than this starts a new span
    };
    const char *name() const override { return "playback"; }
    // The answer to a request under /playback/ (the HTTP route's, and tests').
    virtual Reply Answer(const Request &request) = 0;
};

// Playback of recordings; recordings must outlive it. events (or nothing) feeds the events kept beside them.
std::unique_ptr<PlaybackService> MakePlayback(const Recordings &recordings, EventBus *events,
                                              PlaybackService::Settings settings);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PLAYBACK_SERVICE_H
