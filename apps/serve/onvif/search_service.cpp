// Search (ver10) over the recordings: their summary, each one's information
// (its earliest and latest recorded instants, whether it records now), and
// FindRecordings, whose results are every recording at once (scopes are not
// filtered on: there are at most three). Searches are few and short-lived
// (OnvifSearches); searching events is not offered.
#include <algorithm>
#include <cstdlib>

#include "channel_names.h"
#include "event_messages.h"
#include "onvif_ops.h"

namespace twincam::serve {
namespace {

using common::WallClock;

std::string Information(const OnvifCall &call, int channel) {
    WallClock::time_point first{}, last{};
    const bool recorded = call.settings.recordedRange && call.settings.recordedRange(channel, &first, &last);
    const std::string from = recorded ? TextElement("tt:DataFrom", XmlTime(first)) : "";
    const std::string to = recorded ? TextElement("tt:DataTo", XmlTime(last)) : "";
    const bool now = call.settings.recordingNow && call.settings.recordingNow(channel);
    return TextElement("tt:RecordingToken", ChannelName(channel)) + RecordingSource(call, channel) +
           (recorded ? TextElement("tt:EarliestRecording", XmlTime(first)) + TextElement("tt:LatestRecording", XmlTime(last)) : "") +
           TextElement("tt:Content", ChannelTitle(channel)) +
           Element("tt:Track", TextElement("tt:TrackToken", "video") + TextElement("tt:TrackType", "Video") +
                                   TextElement("tt:Description", "H.264") + from + to) +
           TextElement("tt:RecordingStatus", now ? "Recording" : "Stopped");
}

std::string Summary(const OnvifCall &call, SoapFault *) {
    WallClock::time_point from = WallClock::time_point::max(), until = WallClock::time_point::min();
    for (int channel : call.settings.recorded) {
        WallClock::time_point first, last;
        if (call.settings.recordedRange && call.settings.recordedRange(channel, &first, &last)) {
            from = std::min(from, first);
            until = std::max(until, last);
        }
    }
    if (from > until) from = until = WallClock::now();  // nothing recorded yet
    return Element("tse:GetRecordingSummaryResponse",
                   Element("tse:Summary", TextElement("tt:DataFrom", XmlTime(from)) + TextElement("tt:DataUntil", XmlTime(until)) +
                                              TextElement("tt:NumberRecordings", static_cast<long long>(call.settings.recorded.size()))));
}

std::string OneRecording(const OnvifCall &call, SoapFault *fault) {
    const int channel = RecordingOf(call, call.Value("RecordingToken"), fault);
    if (channel < 0) return "";
    return Element("tse:GetRecordingInformationResponse", Element("tse:RecordingInformation", Information(call, channel)));
}

// KeepAliveTime as ONVIF gives it (PT<n>S, PT<n>M); 60 s where it is absent or unread.
std::chrono::seconds KeepAlive(const std::string &text) {
    long n = 0;
    if (text.size() > 3 && text.compare(0, 2, "PT") == 0) n = std::strtol(text.c_str() + 2, nullptr, 10);
    if (n <= 0) return std::chrono::seconds(60);
    return std::chrono::seconds(std::min<long>(text.back() == 'M' ? n * 60 : n, OnvifSearches::kLongestKeepAlive));
}

std::string Find(const OnvifCall &call, SoapFault *fault) {
    const std::string token = call.searches != nullptr ? call.searches->Begin(KeepAlive(call.Value("KeepAliveTime"))) : "";
    if (token.empty()) {
        *fault = {500, {"ter:Action", "ter:ResourceProblem"},
                  "too many searches open: end one (EndSearch) or let its keep-alive lapse"};
        return "";
    }
    return Element("tse:FindRecordingsResponse", TextElement("tse:SearchToken", token));
}

bool Open(const OnvifCall &call, SoapFault *fault) {
    const std::string token = call.Value("SearchToken");
    if (call.searches != nullptr && call.searches->Alive(token)) return true;
    *fault = {400, {"ter:InvalidArgVal", "ter:InvalidToken"}, "no such search: '" + token + "'"};
    return false;
}

std::string Results(const OnvifCall &call, SoapFault *fault) {
    if (!Open(call, fault)) return "";
    std::string found;
    for (int channel : call.settings.recorded) found += Element("tt:RecordingInformation", Information(call, channel));
    return Element("tse:GetRecordingSearchResultsResponse",
                   Element("tse:ResultList", TextElement("tt:SearchState", "Completed") + found));
}

std::string End(const OnvifCall &call, SoapFault *fault) {
    if (!Open(call, fault)) return "";
    call.searches->End(call.Value("SearchToken"));
    return Element("tse:EndSearchResponse", TextElement("tse:Endpoint", XmlTime(WallClock::now())));
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("tse:GetServiceCapabilitiesResponse", SearchCapabilities("tse"));
}

}  // namespace

std::string OnvifSearches::Begin(std::chrono::seconds keepAlive) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    if (open_.size() >= kMost) return "";
    const std::string token = "search" + std::to_string(next_++);
    open_[token] = {now + keepAlive, keepAlive};
    return token;
}

bool OnvifSearches::Alive(const std::string &token) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(now);
    const auto found = open_.find(token);
    if (found == open_.end()) return false;
    found->second.first = now + found->second.second;
    return true;
}

bool OnvifSearches::End(const std::string &token) {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.erase(token) > 0;
}

void OnvifSearches::Expire(std::chrono::steady_clock::time_point now) {
    for (auto it = open_.begin(); it != open_.end();) it = it->second.first <= now ? open_.erase(it) : std::next(it);
}

std::string SearchCapabilities(const char *prefix) {
    return "<" + std::string(prefix) + ":Capabilities MetadataSearch=\"false\" GeneralStartEvents=\"false\"/>";
}

const std::vector<OnvifOp> &SearchOps() {
    static const std::vector<OnvifOp> ops = {
        {"GetRecordingSummary", Summary},
        {"GetRecordingInformation", OneRecording},
        {"FindRecordings", Find},
        {"GetRecordingSearchResults", Results},
        {"EndSearch", End},
        {"GetServiceCapabilities", ServiceCapabilities},
    };
    return ops;
}

}  // namespace twincam::serve
