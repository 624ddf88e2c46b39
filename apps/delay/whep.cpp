/*
 * Negotiates a receive-only WHEP session for a webrtcbin already in a pipeline. Start adds an
 * H.264 transceiver, makes a loopback server reachable, hooks webrtcbin's new pads to the
 * depayloader and plays. It then creates the offer, waits for ICE gathering, POSTs the SDP with
 * libsoup and applies the answer. The Location the server returns is kept, so the destructor can
 * DELETE the session.
 */
#include "whep.h"

#define GST_USE_UNSTABLE_API  // webrtcbin's library says its API may still change
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <agent.h>
#include <libsoup/soup.h>

#include <chrono>
#include <thread>

namespace twincam::delay {
namespace {

// The longest time the offer waits for ICE gathering to complete.
constexpr auto kGatherWithin = std::chrono::seconds(3);

// The reply's structure field, or nullptr with *error.
GstWebRTCSessionDescription *Described(GstPromise *promise, const char *field, std::string *error) {
    GstWebRTCSessionDescription *made = nullptr;
    // Blocks until webrtcbin answers the promise. The session description sits in the reply
    // structure under the field's name.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise) != nullptr) {
        gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
    }
    if (made == nullptr) *error = std::string("webrtcbin made no ") + field;
    return made;
}

// The local offer as text, once its candidates are gathered (or the wait is up).
std::string OfferText(GstElement *webrtc, std::string *error) {
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription *offer = Described(promise, "offer", error);
    gst_promise_unref(promise);
    if (offer == nullptr) return "";
    g_signal_emit_by_name(webrtc, "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
    const auto until = std::chrono::steady_clock::now() + kGatherWithin;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    // The offer is sent once, whole, so its candidates must be in it. Gathering state is polled
    // every 20 ms until it completes or three seconds pass, and then whatever was gathered goes.
    while (g_object_get(webrtc, "ice-gathering-state", &state, nullptr), state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
                                                                           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    GstWebRTCSessionDescription *local = nullptr;
    // The local description is read back rather than reusing the offer, because gathered
    // candidates are added to webrtcbin's copy.
    g_object_get(webrtc, "local-description", &local, nullptr);
    // The comma expression sets the error and returns an empty offer.
    if (local == nullptr) return *error = "webrtcbin kept no offer", "";
    gchar *text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return sdp;
}

// libnice leaves loopback out of its candidates: a server on this machine
// addressed through it is reached only once it is added.
void ReachLoopback(GstElement *webrtc, const std::string &url) {
    GUri *uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string host = uri != nullptr && g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
    if (uri != nullptr) g_uri_unref(uri);
    // "localhost" is tried as 127.0.0.1. Any other name is not an address literal, so it is not
    // treated as loopback.
    const std::string loopback = host == "localhost" ? "127.0.0.1" : host;
    GInetAddress *address = g_inet_address_new_from_string(loopback.c_str());
    const bool local = address != nullptr && g_inet_address_get_is_loopback(address);
    if (address != nullptr) g_object_unref(address);
    if (!local) return;
    GstObject *ice = nullptr;
    NiceAgent *agent = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress nice;
    nice_address_init(&nice);
    // Only a loopback host gets its address added as a local ICE address.
    if (agent != nullptr && nice_address_set_from_string(&nice, loopback.c_str())) nice_agent_add_local_address(agent, &nice);
    if (agent != nullptr) g_object_unref(agent);
    if (ice != nullptr) gst_object_unref(ice);
}

// One request; its status, body and Location (resolved against url).
struct Reply {
    guint status = 0;
    std::string body, location;
};
Reply Request(const char *method, const std::string &url, const std::string &sdp) {
    Reply reply;
    // A fresh session per request, with a 10-second timeout.
    SoupSession *session = soup_session_new_with_options("timeout", 10u, nullptr);
    SoupMessage *message = soup_message_new(method, url.c_str());
    // An URL libsoup cannot parse gives a reply with status 0 and an empty body.
    if (message == nullptr) return g_object_unref(session), reply;
    if (!sdp.empty()) {
        GBytes *body = g_bytes_new(sdp.data(), sdp.size());
        soup_message_set_request_body_from_bytes(message, "application/sdp", body);
        g_bytes_unref(body);
    }
    GError *failed = nullptr;
    if (GBytes *got = soup_session_send_and_read(session, message, nullptr, &failed)) {
        gsize size = 0;
        const auto *data = static_cast<const char *>(g_bytes_get_data(got, &size));
        reply.body.assign(data != nullptr ? data : "", size);
        g_bytes_unref(got);
        reply.status = soup_message_get_status(message);
        const char *location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
        if (location != nullptr) {
            gchar *resolved = g_uri_resolve_relative(url.c_str(), location, G_URI_FLAGS_NONE, nullptr);
            reply.location = resolved != nullptr ? resolved : "";
            g_free(resolved);
        }
    } else {
        // On a transport failure the status stays 0 and the body carries the error text, so Start
        // reports "answered 0:" with that text.
        reply.body = failed != nullptr ? failed->message : "no reply";
        g_clear_error(&failed);
    }
    g_object_unref(message);
    g_object_unref(session);
    return reply;
}

}  // namespace

WhepSession::~WhepSession() {
    // Ends the session on the server when one was created. The reply is not looked at.
    if (!location_.empty()) Request("DELETE", location_, "");
}

std::string WhepSession::Start(GstElement *pipeline, const std::string &url) {
    GstElement *webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstCaps *caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,packetization-mode=(string)1,"
        "profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver != nullptr) gst_object_unref(transceiver);
    ReachLoopback(webrtc, url);
    // Whatever the peer sends comes out of a pad that appears once it does.
    g_signal_connect_data(webrtc, "pad-added", G_CALLBACK(+[](GstElement *, GstPad *pad, GstElement *depay) {
                              GstPad *sink = gst_element_get_static_pad(depay, "sink");
                              if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
                              gst_object_unref(sink);
                          }),
                          gst_bin_get_by_name(GST_BIN(pipeline), "depay"),
                          [](gpointer depay, GClosure *) { gst_object_unref(depay); }, GConnectFlags{});
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::string error;
    const std::string offer = OfferText(webrtc, &error);
    Reply reply = error.empty() ? Request("POST", url, offer) : Reply{};
    // Only 201 Created counts as an answer. Anything else is reported with the server's body.
    if (error.empty() && reply.status != 201) {
        error = "the server answered " + std::to_string(reply.status) + ": " + reply.body;
    }
    // The Location is taken even when the answer turns out unusable, so a session the server did
    // create is still deleted.
    location_ = reply.location;
    GstSDPMessage *sdp = nullptr;
    if (error.empty() && gst_sdp_message_new_from_text(reply.body.c_str(), &sdp) != GST_SDP_OK) error = "the answer is not SDP";
    if (error.empty()) {
        GstWebRTCSessionDescription *answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        GstPromise *promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, "set-remote-description", answer, promise);
        // Waits until webrtcbin has applied the answer before Start returns and measuring begins.
        gst_promise_wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(answer);
    }
    gst_object_unref(webrtc);
    return error;
}

}  // namespace twincam::delay
