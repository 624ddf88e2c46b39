// WebRTC from twincam-serve, negotiated with WHEP: POST /whep/<ID> with an
// SDP offer starts a session of the camera, DELETE on its Location ends it.
// The server keeps the sessions by id, a feed per camera (webrtc_feed.h),
// and ends sessions whose peer went away, off the threads of HTTP and of
// webrtcbin.
#ifndef TWINCAM_SERVE_WEBRTC_SERVER_H
#define TWINCAM_SERVE_WEBRTC_SERVER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ticker.h"
#include "webrtc_service.h"

namespace twincam::serve {

struct WebRtcFeed;
struct WebRtcSession;

class WebRtcServer : public WebRtcService {
public:
    WebRtcServer(Channels &channels, Settings settings);
    ~WebRtcServer() override;
    WebRtcServer(const WebRtcServer &) = delete;
    WebRtcServer &operator=(const WebRtcServer &) = delete;

    // Checks the elements; false with *error.
    bool Start(std::string *error);
    void Offer(Channel *channel, std::string sdp, ClientSlot slot, Answered answered) override;
    bool End(int channel, std::string_view session) override;
    // Answers pending offers with 503 and ends every session.
    void Stop() override;
    void Announce(const Reachable &at, std::vector<std::string> *lines) const override {
        lines->push_back("WebRTC offers (WHEP) to " + at.web + "/whep/cam<ID>");
    }
    std::string Addresses(const Reachable &at, const std::string &channel) const override {
        return ", WHEP " + at.web + "/whep/" + channel;
    }

private:
    void Housekeep();
    void Drop(const std::string &id);  // ends a session; its pipeline stops on the housekeeper's thread
    void Dispose();

    Channels &channels_;
    const Settings settings_;
    std::vector<std::unique_ptr<WebRtcFeed>> feeds_;
    std::vector<Attachment> figures_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<WebRtcSession>> sessions_;  // by id
    std::vector<std::shared_ptr<WebRtcSession>> ended_;               // to stop, off the callers' threads
    bool started_ = false, stopping_ = false;
    common::Ticker housekeeper_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_SERVER_H
