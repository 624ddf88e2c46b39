/*
 * Serves WHEP under /whep/: a path with a session part takes only DELETE and hands it to end, and
 * a path without one takes only a POST of SDP. That POST becomes a kOffer reply holding the offer,
 * the answerer and a viewer slot, to be answered later through answerer. AddRoutes supplies an
 * answerer that passes the offer to Offer and maps its result to the HTTP reply.
 */
#include "whep_route.h"

#include "webrtc_service.h"

namespace twincam::serve {

HttpRoute WhepRoute(Served &served, Reply::Answerer answerer, WhepEnd end) {
    return {"/whep/", [&served, answerer = std::move(answerer), end = std::move(end)](const Request &request) {
                // Strips the six characters of "/whep/": "/whep/cam0/abc" leaves "cam0/abc", slash
                // is 4, the channel is "cam0" and the session "abc"; with no slash the whole rest
                // names the channel.
                const std::string_view rest = request.path.substr(6);
                const size_t slash = rest.find('/');
                Channel *channel = served.channels.Find(rest.substr(0, slash));
                if (channel == nullptr) return TextReply(404, "no such camera\n");
                if (slash != std::string_view::npos) {
                    if (request.method != "DELETE") return NotAllowed("DELETE");
                    return end(channel->id(), rest.substr(slash + 1)) ? TextReply(200, "session ended\n")
                                                                      : TextReply(404, "no such session\n");
                }
                if (request.method != "POST") return NotAllowed("POST");
                // Drops parameters, so "application/sdp; charset=utf-8" still passes.
                const std::string_view type = request.type.substr(0, request.type.find(';'));
                if (type != "application/sdp") {
                    return TextReply(400, "the offer must be SDP, sent as Content-Type: application/sdp\n");
                }
                Reply reply{200, "", std::string(request.body), {}, Reply::Body::kOffer, channel};
                reply.answerer = answerer;
                reply.slot = served.viewers.Take();
                // With no free viewer slot the offer is refused.
                return reply.slot ? std::move(reply) : TooMany();
            }};
}

// WHEP's routes answer offers with what the sessions make of them.
void WebRtcService::AddRoutes(Served &served) {
    Reply::Answerer answerer = [this](Channel *channel, std::string sdp, ClientSlot slot, Reply::Answered answered) {
        Offer(channel, std::move(sdp), std::move(slot), [answered = std::move(answered)](OfferAnswer answer) {
            // Any status but 201 becomes a text reply carrying the reason.
            if (answer.status != 201) return answered(TextReply(answer.status, answer.why + "\n"));
            answered(Reply{201, "application/sdp", std::move(answer.sdp),
                           {{"Location", answer.location}, {"Cache-Control", "no-store"}}});
        });
    };
    served.routes.push_back(WhepRoute(served, std::move(answerer),
                                      [this](int channel, std::string_view session) { return End(channel, session); }));
}

}  // namespace twincam::serve
