// Recording (ver10), read-only: each recorded channel is a recording of one
// video track, written by one job that is active while it records; what
// would change recording is not done here (the options say what is
// recorded), so those operations answer ter:ActionNotSupported.
#include "channel_names.h"
#include "onvif_ops.h"

namespace twincam::serve {
namespace {

// The one track token each recording has; GetTrackConfiguration accepts only this one.
constexpr const char *kTrack = "video";

// A recording's configuration: its source, its channel title as content, and a
// MaximumRetentionTime of zero duration.
std::string Configuration(const OnvifCall &call, int channel) {
    return RecordingSource(call, channel) + TextElement("tt:Content", ChannelTitle(channel)) +
           TextElement("tt:MaximumRetentionTime", "PT0S");
}

std::string Track() {
    return Element("tt:Configuration", TextElement("tt:TrackType", "Video") + TextElement("tt:Description", "H.264"));
}

// The recorded channel a recording (or job) token names; -1 for another.
int Recorded(const OnvifCall &call, const std::string &token) {
    for (int channel : call.settings.recorded) {
        if (token == ChannelName(channel) || token == ChannelName(channel) + "_job") return channel;
    }
    return -1;
}

// Fills the fault with two subcodes and returns "", so a caller can return it directly as the
// empty answer that signals a fault.
std::string NoRecording(SoapFault *fault, const std::string &token) {
    *fault = {400, {"ter:InvalidArgVal", "ter:NoRecording"}, "no such recording: '" + token + "'"};
    return "";
}

// One item per recorded channel, in settings order; with none recorded, the answer is an empty
// response element, not a fault.
std::string Recordings(const OnvifCall &call, SoapFault *) {
    std::string items;
    for (int channel : call.settings.recorded) {
        items += Element("trc:RecordingItem",
                         TextElement("tt:RecordingToken", ChannelName(channel)) +
                             Element("tt:Configuration", Configuration(call, channel)) +
                             Element("tt:Tracks", Element("tt:Track", TextElement("tt:TrackToken", kTrack) + Track())));
    }
    return Element("trc:GetRecordingsResponse", items);
}

std::string RecordingConfiguration(const OnvifCall &call, SoapFault *fault) {
    const int channel = Recorded(call, call.Value("RecordingToken"));
    if (channel < 0) return NoRecording(fault, call.Value("RecordingToken"));
    return Element("trc:GetRecordingConfigurationResponse", Element("trc:RecordingConfiguration", Configuration(call, channel)));
}

std::string TrackConfiguration(const OnvifCall &call, SoapFault *fault) {
    // The recording is checked before the track, so a bad recording token reports NoRecording even
    // when the track is also wrong.
    if (Recorded(call, call.Value("RecordingToken")) < 0) return NoRecording(fault, call.Value("RecordingToken"));
    if (call.Value("TrackToken") != kTrack) {
        *fault = {400, {"ter:InvalidArgVal", "ter:NoTrack"}, "no such track: '" + call.Value("TrackToken") + "'"};
        return "";
    }
    return Element("trc:GetTrackConfigurationResponse",
                   Element("trc:TrackConfiguration", TextElement("tt:TrackType", "Video") + TextElement("tt:Description", "H.264")));
}

// The job and its one source are both given the same Active or Idle state.
std::string JobState(int channel, bool active) {
    const char *state = active ? "Active" : "Idle";
    return TextElement("tt:RecordingToken", ChannelName(channel)) + TextElement("tt:State", state) +
           Element("tt:Sources", Element("tt:SourceToken", TextElement("tt:Token", ChannelName(channel)) +
                                                             TextElement("tt:Type", "http://www.onvif.org/ver10/schema/Profile")) +
                                      TextElement("tt:State", state));
}

// The configuration always states Mode Active and priority 1; whether a job records at that moment
// is told only by GetRecordingJobState.
std::string Jobs(const OnvifCall &call, SoapFault *) {
    std::string items;
    for (int channel : call.settings.recorded) {
        // A job's token is its recording's token plus "_job", which Recorded and OneJobState both
        // match.
        const std::string job = ChannelName(channel) + "_job";
        items += Element("trc:JobItem",
                         TextElement("tt:JobToken", job) +
                             Element("tt:JobConfiguration",
                                     TextElement("tt:RecordingToken", ChannelName(channel)) + TextElement("tt:Mode", "Active") +
                                         TextElement("tt:Priority", 1) +
                                         Element("tt:Source", Element("tt:SourceToken", TextElement("tt:Token", ChannelName(channel))))));
    }
    return Element("trc:GetRecordingJobsResponse", items);
}

std::string OneJobState(const OnvifCall &call, SoapFault *fault) {
    const std::string job = call.Value("JobToken");
    const int channel = Recorded(call, job);
    // Recorded also accepts the bare recording token, so the second test rejects it: only N +
    // "_job" names a job.
    if (channel < 0 || job != ChannelName(channel) + "_job") {
        *fault = {400, {"ter:InvalidArgVal", "ter:NoRecordingJob"}, "no such recording job: '" + job + "'"};
        return "";
    }
    // Without a recordingNow callback the job reads Idle; when one is set, it is asked on each
    // call.
    const bool now = call.settings.recordingNow && call.settings.recordingNow(channel);
    return Element("trc:GetRecordingJobStateResponse", Element("trc:State", JobState(channel, now)));
}

std::string ServiceCapabilities(const OnvifCall &call, SoapFault *) {
    // MaxRecordings and MaxRecordingJobs both equal the number of recorded channels; three
    // recorded channels give "3".
    return Element("trc:GetServiceCapabilitiesResponse", RecordingCapabilities("trc", call.settings.recorded.size()));
}

}  // namespace

// Unlike Recorded, only the bare recording token matches here, so a job token gets NoRecording.
int RecordingOf(const OnvifCall &call, const std::string &token, SoapFault *fault) {
    for (int channel : call.settings.recorded) {
        if (token == ChannelName(channel)) return channel;
    }
    NoRecording(fault, token);
    return -1;
}

std::string RecordingSource(const OnvifCall &call, int channel) {
    return Element("tt:Source", TextElement("tt:SourceId", call.Web() + "/onvif/media_service#" + ChannelName(channel)) +
                                    TextElement("tt:Name", ChannelTitle(channel)) + TextElement("tt:Location", "") +
                                    TextElement("tt:Description", "as served, H.264") + TextElement("tt:Address", call.Web()));
}

std::string RecordingCapabilities(const char *prefix, size_t recordings) {
    const std::string most = std::to_string(recordings);
    // Recordings and tracks are stated as fixed, since this service only reads what the options
    // set up.
    return "<" + std::string(prefix) + ":Capabilities DynamicRecordings=\"false\" DynamicTracks=\"false\" "
           "Encoding=\"H264\" MaxRecordings=\"" + most + "\" MaxRecordingJobs=\"" + most + "\" Options=\"false\"/>";
}

const std::vector<OnvifOp> &RecordingOps() {
    // Built once on first use as a function-local static; any operation not listed is answered by
    // Find's caller with ActionNotSupported.
    static const std::vector<OnvifOp> ops = {
        {"GetRecordings", Recordings},
        {"GetRecordingConfiguration", RecordingConfiguration},
        {"GetTrackConfiguration", TrackConfiguration},
        {"GetRecordingJobs", Jobs},
        {"GetRecordingJobState", OneJobState},
        {"GetServiceCapabilities", ServiceCapabilities},
    };
    return ops;
}

}  // namespace twincam::serve
