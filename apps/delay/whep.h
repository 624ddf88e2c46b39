// A WHEP session read as a browser reads it: webrtcbin offers to receive
// H.264, the offer is POSTed (libsoup, so https:// and sign-in in the URL
// work too), the answer taken; DELETE ends it. Its RTP comes out of the
// element named "src" into the element named "depay".
#ifndef TWINCAM_DELAY_WHEP_H
#define TWINCAM_DELAY_WHEP_H

#include <gst/gst.h>

#include <string>

namespace twincam::delay {

class WhepSession {
public:
    ~WhepSession();
    // Negotiates with url for pipeline's webrtcbin, playing it; "" or what failed.
    std::string Start(GstElement *pipeline, const std::string &url);

private:
    std::string location_;  // the session's, to DELETE
};

}  // namespace twincam::delay

#endif  // TWINCAM_DELAY_WHEP_H
