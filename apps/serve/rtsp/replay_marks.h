// ONVIF's replay header extension on every RTP packet of a replay: the
// capture time of the packet's frame (NTP), C on every packet of a key
// frame, D on every packet of the first frame after each seek (the RTSP
// server may lose what reaches it first), E on the last packet of the
// last frame, and the low byte of the CSeq of the PLAY that asked for it.
// The feeder marks each unit as it pushes it; the payloader's packets,
// which keep their unit's time stamp, are stamped from the marks as they
// leave it. Written here rather than by GStreamer's rtponviftimestamp,
// which infers the flags from buffer flags and loses them on a seek that
// flushes it in the middle of a frame.
#ifndef TWINCAM_SERVE_REPLAY_MARKS_H
#define TWINCAM_SERVE_REPLAY_MARKS_H

#include <gst/gst.h>

#include <deque>
#include <mutex>
#include <optional>

#include "frame.h"

namespace twincam::serve {

class ReplayMarks {
public:
    struct Unit {
        GstClockTime pts;
        common::WallClock::time_point captured;
        bool key, discont, last;
    };
    // The CSeq of a PLAY: for the packets of the next seek's units (what
    // is queued before it is not its own), or of the next units at once.
    void Asked(guint8 cseq, bool seeks);
    // A seek's units begin: the earlier ones' marks are gone.
    void Begin();
    void Mark(const Unit &unit);
    // Every packet in data (a buffer or a buffer list, made writable).
    void Stamp(GstPadProbeInfo *info);

private:
    struct Kept {
        Unit unit;
        guint8 cseq;
    };
    void StampPacket(GstBuffer *packet);

    std::mutex mutex_;
    std::deque<Kept> kept_;  // by pts, pushed and not yet all packetised
    guint8 cseq_ = 0;
    std::optional<guint8> next_;  // for the next seek
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_REPLAY_MARKS_H
