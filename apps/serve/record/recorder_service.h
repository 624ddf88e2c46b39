// Recording in the server, where the build has GStreamer: every served
// camera into DIR/cam<ID>/ as fragmented MP4 segments named by their first
// frame's UTC time, from the camera's one H.264 encoder (no second
// encoder), each frame at its read time; the oldest go past the limits.
#ifndef TWINCAM_SERVE_RECORDER_SERVICE_H
#define TWINCAM_SERVE_RECORDER_SERVICE_H

#include <memory>
#include <string>

#include "channels.h"
#include "front_end.h"
#include "recordings.h"

namespace twincam::serve {

class EventBus;

class RecorderService : public FrontEnd {
public:
    struct Settings {
        std::string dir;
        std::string encoder;  // the channels' encoder, checked at start
        int segmentSeconds = 60;
        double maxAgeSeconds = 0;  // 0: no limit
        long long maxBytes = 0;    // 0: no limit
        EventBus *events = nullptr;  // told of each segment completed and of a full disk
        Recordings *recordings = nullptr;  // the store it indexes what it writes in (nothing: one of its own)
        // On motion alone (events' motion starts and ends): from preSeconds before to postSeconds after.
        bool onMotion = false;
        double preSeconds = 5, postSeconds = 5;
        long long preBytes = 0;  // what the seconds before may hold
    };
    const char *name() const override { return "recorder"; }
    // /recordings, the list and each segment.
    void AddRoutes(Served &served) override;
    virtual const Recordings &recordings() const = 0;
    // New limits (a reload), from the next round of deletions on; 0: no limit.
    virtual void SetRetention(double maxAgeSeconds, long long maxBytes) = 0;
};

// What this build lacks to record, as the package to build with; "" when it has it.
std::string RecorderMissing();

// Records every camera; nothing, with *error, when a folder cannot be made
// or written or this build cannot record.
std::unique_ptr<RecorderService> StartRecorder(Channels &channels, RecorderService::Settings settings,
                                               std::string *error);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORDER_SERVICE_H
