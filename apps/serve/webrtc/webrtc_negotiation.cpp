/*
 * Builds a WebRTC session's send-only pipeline and runs its offer and answer on webrtcbin.
 * BuildSession links an appsrc of RTP into webrtcbin with its ICE agent held to the settings;
 * Negotiate connects the state signals, plays the pipeline and sets the peer's offer. A chain of
 * promise callbacks follows on webrtcbin's thread: RemoteSet starts listening for RTCP and asks
 * for an answer, AnswerMade sets it as the local description, and AnswerWhenGathered sends it once
 * gathering completes or when called with force. Every callback holds its own heap copy of the
 * session's shared_ptr, so the session lives as long as any callback can still run.
 */
#include "webrtc_negotiation.h"

#include <agent.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <netdb.h>

#include "log.h"

namespace twincam::serve {

using common::Clock;

namespace {

using SessionRef = std::shared_ptr<WebRtcSession>;
// The copy is the callback's user data; Release is the destroy notify that drops it, and
// ReleaseClosure has the shape a GClosure notifier needs.
gpointer Hold(const SessionRef &session) { return new SessionRef(session); }
void Release(gpointer held) { delete static_cast<SessionRef *>(held); }
void ReleaseClosure(gpointer held, GClosure *) { Release(held); }
const SessionRef &Held(gpointer held) { return *static_cast<SessionRef *>(held); }

// A promise's failure, or "".
std::string PromiseError(GstPromise *promise) {
    // Anything but a reply (interrupted or expired) is a failure; in the change funcs here the
    // promise is already settled, so the wait returns at once.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "interrupted";
    const GstStructure *reply = gst_promise_get_reply(promise);
    GError *error = nullptr;
    // No reply, or a reply without an "error" field, counts as success: "".
    if (reply == nullptr || !gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr)) return "";
    // The message is copied before the GError is freed.
    std::string why = error->message;
    g_error_free(error);
    return why;
}

bool Wildcard(const std::string &host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Host candidates on the listening address alone, unless it is a wildcard;
// the ports within --webrtc-ports; UDP only.
void ConfigureIce(GstElement *webrtc, const WebRtcService::Settings &settings) {
    GstObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // A minPort of 0 leaves the agent's default port range; otherwise both bounds are set
    // together.
    if (settings.minPort > 0) {
        g_object_set(ice, "min-rtp-port", settings.minPort, "max-rtp-port", settings.maxPort, nullptr);
    }
    if (!Wildcard(settings.host)) {
        NiceAgent *agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_DGRAM;
        // Only the first address getaddrinfo returns is added; a host that does not resolve adds
        // none and leaves the agent as it was.
        if (agent != nullptr && getaddrinfo(settings.host.c_str(), nullptr, &hints, &found) == 0) {
            NiceAddress address;
            nice_address_init(&address);
            nice_address_set_from_sockaddr(&address, found->ai_addr);
            nice_agent_add_local_address(agent, &address);
            freeaddrinfo(found);
        }
        // g_object_get gave references to the agent and to ice; both are dropped here and below.
        if (agent != nullptr) g_object_unref(agent);
    }
    gst_object_unref(ice);
}

}  // namespace

// The session's pipeline: an appsrc of RTP under the offered payload type
// into a webrtcbin that only sends. False with *why.
bool BuildSession(WebRtcSession &session, const WebRtcService::Settings &settings, std::string *why) {
    session.pipeline = gst_pipeline_new(nullptr);
    session.source = gst_element_factory_make("appsrc", nullptr);
    session.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // A null here means the element's plugin could not be made; the pipeline already made stays in
    // the session.
    if (session.source == nullptr || session.webrtc == nullptr) {
        *why = "webrtcbin cannot be made";
        return false;
    }
    // 90000 is the RTP clock rate for H.264 video; the payload type is the offer's, so the packets
    // pushed in must carry the same one.
    GstCaps *caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                        session.payload, nullptr);
    // Offered extensions we write, named in the caps, are kept in the answer.
    for (const auto &[id, uri] : {std::pair{session.extensions.captureTime, kCaptureTimeUri},
                                  std::pair{session.extensions.playoutDelay, kPlayoutDelayUri}}) {
        // For captureTime 3 the caps gain extmap-3 set to kCaptureTimeUri; an id of 0 is left out.
        if (id != 0) gst_caps_set_simple(caps, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri, nullptr);
    }
    // max-bytes 0 leaves appsrc's queue unbounded.
    g_object_set(session.source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps,
                 "max-bytes", guint64{0}, nullptr);
    // Max bundle puts all media on one transport, so one set of candidates is gathered.
    g_object_set(session.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!settings.stun.empty()) g_object_set(session.webrtc, "stun-server", ("stun://" + settings.stun).c_str(), nullptr);
    ConfigureIce(session.webrtc, settings);
    // The extra reference keeps session.source its own while the bin owns another; webrtc is owned
    // by the bin alone.
    gst_bin_add_many(GST_BIN(session.pipeline), GST_ELEMENT(gst_object_ref(session.source)), session.webrtc, nullptr);
    // Linking requests a sink pad from webrtcbin, which must accept these caps.
    if (!gst_element_link(session.source, session.webrtc)) {
        gst_caps_unref(caps);
        *why = "webrtcbin takes no H.264";
        return false;
    }
    GstPad *src = gst_element_get_static_pad(session.source, "src");
    // The peer is webrtcbin's requested sink pad; its transceiver is set to send only and to
    // prefer exactly these caps, so the answer carries this payload type and these extensions.
    GstPad *sink = gst_pad_get_peer(src);
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps,
                 nullptr);
    gst_object_unref(transceiver);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_caps_unref(caps);
    return true;
}

// The answer goes once it has every candidate, or (force) with those found
// so far; forced without an answer made, the offer fails.
void AnswerWhenGathered(const SessionRef &session, bool force) {
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    GstWebRTCSessionDescription *local = nullptr;
    g_object_get(session->webrtc, "ice-gathering-state", &gathering, "local-description", &local, nullptr);
    // No local description means set-local-description has not finished; unforced, the set promise
    // or a later gathering change calls again.
    if (local == nullptr) {
        if (force) session->Fail(503, "no answer could be made within 3 s");
        return;
    }
    // Unforced while gathering runs, nothing is sent: when the set promise's call sees GATHERING,
    // the notify handler's call on COMPLETE sends the answer with every candidate in it.
    if (force || gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        gchar *sdp = gst_sdp_message_as_text(local->sdp);
        session->Answer(OfferAnswer{201, sdp, session->location, ""});
        g_free(sdp);
    }
    gst_webrtc_session_description_free(local);
}

namespace {

// The create-answer promise's change func; on success the answer becomes the local description.
void AnswerMade(GstPromise *promise, gpointer held) {
    const SessionRef &session = Held(held);
    if (const std::string why = PromiseError(promise); !why.empty()) {
        session->Fail(400, "no answer to the offer: " + why);
        return;
    }
    GstWebRTCSessionDescription *answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (answer == nullptr) {
        session->Fail(400, "no answer to the offer");
        return;
    }
    // The set promise holds its own session reference, released with it; on success
    // AnswerWhenGathered answers at once if gathering has already completed.
    GstPromise *set = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer h) {
            if (const std::string why = PromiseError(p); !why.empty()) Held(h)->Fail(500, "the answer failed: " + why);
            else AnswerWhenGathered(Held(h), false);
        },
        Hold(session), Release);
    g_signal_emit_by_name(session->webrtc, "set-local-description", answer, set);
    // Our reference goes; webrtcbin holds the promise until it replies.
    gst_promise_unref(set);
    gst_webrtc_session_description_free(answer);
}

// Every RTCP packet from the peer: it is still there.
void HearReports(const SessionRef &session) {
    // webrtcbin's internal rtpbin is named "rtpbin", and with max bundle session 0 carries the
    // stream.
    GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(session->webrtc), "rtpbin");
    GObject *rtp = nullptr;
    if (rtpbin != nullptr) g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &rtp);
    if (rtp != nullptr) {
        g_signal_connect_data(rtp, "on-receiving-rtcp", G_CALLBACK(+[](GObject *, GstBuffer *, gpointer held) {
                                  // heardAt is a raw tick count of Clock, so readers compare it
                                  // with Clock::now() counted the same way.
                                  Held(held)->heardAt = Clock::now().time_since_epoch().count();
                              }),
                              Hold(session), ReleaseClosure, GConnectFlags{});
        g_object_unref(rtp);
    } else {
        // Without this handler heardAt is never set.
        Log(Level::kWarning, "WebRTC: a session's reports cannot be heard; it ends only with DELETE");
    }
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
}

void RemoteSet(GstPromise *promise, gpointer held) {
    const SessionRef &session = Held(held);
    if (const std::string why = PromiseError(promise); !why.empty()) {
        session->Fail(400, "the offer was refused: " + why);
        return;
    }
    // Listening starts before the answer is asked for, so no report after connecting is missed.
    HearReports(session);
    GstPromise *made = gst_promise_new_with_change_func(AnswerMade, Hold(session), Release);
    g_signal_emit_by_name(session->webrtc, "create-answer", nullptr, made);
    gst_promise_unref(made);
}

}  // namespace

// On webrtcbin's thread from here on.
void Negotiate(const SessionRef &session, const std::string &sdp) {
    // Connected before the pipeline plays and the offer is set, so no gathering change is missed;
    // each handler holds its own session reference, freed when webrtcbin drops the closure.
    g_signal_connect_data(session->webrtc, "notify::ice-gathering-state",
                          G_CALLBACK(+[](GstElement *, GParamSpec *, gpointer held) { AnswerWhenGathered(Held(held), false); }),
                          Hold(session), ReleaseClosure, GConnectFlags{});
    g_signal_connect_data(session->webrtc, "notify::connection-state",
                          G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, gpointer held) {
                              GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                              g_object_get(webrtc, "connection-state", &state, nullptr);
                              Held(held)->StateChanged(state);
                          }),
                          Hold(session), ReleaseClosure, GConnectFlags{});
    // A peer's requests for a key frame (its picture broke) reach the camera's encoder.
    GstPad *pad = gst_element_get_static_pad(session->source, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                      [](GstPad *, GstPadProbeInfo *info, gpointer held) {
                          // Every upstream event passes on; only force-key-unit ones also ask the
                          // session for a key frame.
                          if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) Held(held)->KeyFrame();
                          return GST_PAD_PROBE_OK;
                      },
                      Hold(session), Release);
    gst_object_unref(pad);
    gst_element_set_state(session->pipeline, GST_STATE_PLAYING);
    GstSDPMessage *message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    // The description takes ownership of message and frees it with itself.
    GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    GstPromise *set = gst_promise_new_with_change_func(RemoteSet, Hold(session), Release);
    // RemoteSet continues the chain once webrtcbin replies.
    g_signal_emit_by_name(session->webrtc, "set-remote-description", offer, set);
    gst_promise_unref(set);
    gst_webrtc_session_description_free(offer);
}

}  // namespace twincam::serve
