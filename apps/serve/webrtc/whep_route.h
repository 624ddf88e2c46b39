// WHEP over the HTTP side: POST /whep/<CHANNEL> with an SDP offer starts a
// session, DELETE /whep/<CHANNEL>/<session> ends it. Answers carry every
// candidate, so candidates trickled with PATCH are not taken.
#ifndef TWINCAM_SERVE_WHEP_ROUTE_H
#define TWINCAM_SERVE_WHEP_ROUTE_H

#include <functional>
#include <string_view>

#include "router.h"

namespace twincam::serve {

// Ends a session of a channel by its path's last part: true when there was one.
using WhepEnd = std::function<bool(int channel, std::string_view session)>;

// The route, its offers answered by answerer; each offer holds one of
// served.viewers until its session ends.
HttpRoute WhepRoute(Served &served, Reply::Answerer answerer, WhepEnd end);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_WHEP_ROUTE_H
