// A session's way from an offer to its answer: its pipeline (an appsrc of
// RTP into a webrtcbin that only sends, ICE as the settings say), the
// offer set, the answer made, and the answer sent once it has every
// candidate (nothing is trickled), all on webrtcbin's threads.
#ifndef TWINCAM_SERVE_WEBRTC_NEGOTIATION_H
#define TWINCAM_SERVE_WEBRTC_NEGOTIATION_H

#include <memory>
#include <string>

#include "webrtc_session.h"

namespace twincam::serve {

// The session's pipeline, not yet playing; false with *why.
bool BuildSession(WebRtcSession &session, const WebRtcService::Settings &settings, std::string *why);
// Starts the session and the offer's way to an answer.
void Negotiate(const std::shared_ptr<WebRtcSession> &session, const std::string &sdp);
// The answer goes once it has every candidate, or (force) with those found
// so far; forced without an answer made, the offer fails.
void AnswerWhenGathered(const std::shared_ptr<WebRtcSession> &session, bool force);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WEBRTC_NEGOTIATION_H
