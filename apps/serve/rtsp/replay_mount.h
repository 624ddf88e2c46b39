// Replay of what one channel recorded, at rtsp://HOST:PORT/replay/<NAME>:
// each session gets a media of its own, fed the recorded access units (no
// re-encoding) from the capture instant its PLAY's Range names (clock=
// UTC, or npt= seconds from the first recorded instant; from the key frame
// at or before it), each RTP packet carrying the ONVIF replay extension:
// its frame's capture time, clean-point, discontinuity and end flags. With
// "Rate-Control: no" units go as fast as the client reads them; a new
// PLAY moves at once. At the end of what is recorded the stream ends (the
// end flag on its last packet, then RTCP BYE).
#ifndef TWINCAM_SERVE_REPLAY_MOUNT_H
#define TWINCAM_SERVE_REPLAY_MOUNT_H

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

#include "recordings.h"

namespace twincam::serve {

class ReplayMount {
public:
    ReplayMount(const Recordings &recordings, int channel) : recordings_(recordings), channel_(channel) {}
    int channel() const { return channel_; }
    // A factory for the mount points (with replay support, for ONVIF's
    // clients); each media it makes gets a player of its own.
    GstRTSPMediaFactory *MakeFactory();
    // A PLAY of one of its media, before the server answers it: starts or
    // moves that media's replay; the status to answer (457 for a range
    // outside what is recorded). The Range is taken out of the request:
    // the replay seeks, not the server.
    GstRTSPStatusCode Play(GstRTSPContext *context);
    // The PLAY has been answered: what its seek reads may go out.
    void Played(GstRTSPContext *context);

private:
    void Configure(GstRTSPMedia *media);

    const Recordings &recordings_;
    const int channel_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_REPLAY_MOUNT_H
