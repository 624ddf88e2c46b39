// One WHEP session: its own webrtcbin, which only sends, fed its camera's
// packets (under the payload type its peer offered) from a key frame on
// once the peer is connected, and ended when the peer goes.
#ifndef TWINCAM_SERVE_WEBRTC_SESSION_H
#define TWINCAM_SERVE_WEBRTC_SESSION_H

#define GST_USE_UNSTABLE_API  // webrtcbin's library says its API may still change
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>
#include <string>

#include "channel.h"
#include "client_slots.h"
#include "key_frame_gate.h"
#include "webrtc_offer.h"
#include "webrtc_service.h"

namespace twincam::serve {

struct WebRtcFeed;

// When a packet's frame was captured: on our clock, and in UTC.
struct PacketCapture {
    common::Clock::time_point readAt{};
    common::WallClock::time_point wallAt{};
};

struct WebRtcSession {
    std::string id, location;
    Channel *channel = nullptr;
    WebRtcFeed *feed = nullptr;  // its camera's packets: the server's to join and leave
    int payload = 96;
    OfferedExtensions extensions;  // the header extensions written into its packets
    ClientSlot slot;  // its share of --max-clients
    GstElement *pipeline = nullptr, *webrtc = nullptr, *source = nullptr;
    const common::Clock::time_point created = common::Clock::now();

    std::mutex mutex;
    WebRtcService::Answered answered;  // until the answer goes
    bool failed = false, connected = false;
    KeyFrameGate gate;  // its packets, from a key frame on
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    common::Clock::time_point troubleSince{}, connectedAt{}, keyAskedAt{};
    std::atomic<common::Clock::rep> heardAt{0};  // the peer's last RTCP report

    void Answer(OfferAnswer answer);
    // Answers (if not yet) with the failure, and marks the session failed, for the housekeeper to end.
    void Fail(int status, const std::string &why);
    // On the feed's thread: one packet of the camera's, sent under
    // feedPayload, stamped with its frame's capture where known.
    bool Send(GstBuffer *packet, int feedPayload, const PacketCapture *capture);
    void KeyFrame();  // asks the encoder, at most once a second
    void StateChanged(GstWebRTCPeerConnectionState now);
    bool Expired(common::Clock::time_point now);
    bool Pending();
    // Off the session's own threads: its pipeline stops, and with it every callback.
    void Close();
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_SESSION_H
