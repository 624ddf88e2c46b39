// What a channel is called: the cameras by their ids, the stereo channel
// by an id above theirs, each written one way per use.
#ifndef TWINCAM_SERVE_CHANNEL_NAMES_H
#define TWINCAM_SERVE_CHANNEL_NAMES_H

#include <string>

namespace twincam::serve {

constexpr int kStereoId = 2;

// What paths and recordings name it by: "cam<ID>", or "stereo".
inline std::string ChannelName(int id) { return id == kStereoId ? "stereo" : "cam" + std::to_string(id); }
// What figures label it with: "<ID>", or "stereo".
inline std::string ChannelLabel(int id) { return id == kStereoId ? "stereo" : std::to_string(id); }
// Its id in JSON: a camera's number, or "stereo".
inline std::string ChannelJsonId(int id) { return id == kStereoId ? "\"stereo\"" : std::to_string(id); }
// What the log calls it: "camera <ID>", or "the stereo channel".
inline std::string ChannelTitle(int id) { return id == kStereoId ? "the stereo channel" : "camera " + std::to_string(id); }

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_CHANNEL_NAMES_H
