// Search (ver10) over the recordings: their summary, each one's information
// (its earliest and latest recorded instants, whether it records now),
// FindRecordings, whose results are every recording at once (scopes are not
// filtered on: there are at most three), and FindEvents over the events kept
// with them (motion, a camera lost), found at once and taken in batches.
// Searches are few and short-lived (OnvifSearches).
#include <algorithm>
#include <cstdlib>

#include "channel_names.h"
#include "event_messages.h"
#include "onvif_ops.h"

namespace twincam::serve {
namespace {

using common::WallClock;

// Caps each call to recordedEvents, for the events before a search's start and for the span
// searched, so one FindEvents reads at most this many stored events in each of the two reads.
constexpr size_t kMostRead = 20000;  // stored events a search reads, at most

// Builds one recording's information: its token, source, earliest and latest instants, one video
// track and its status. The range is used only when settings.recordedRange is set and reports one.
// Otherwise EarliestRecording, LatestRecording and the track's DataFrom and DataTo are left out.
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

// The summary spans the earliest first instant and the latest last instant over the recorded
// channels that report a range. NumberRecordings counts every recorded channel, whether it has a
// range or not.
std::string Summary(const OnvifCall &call, SoapFault *) {
    // Starting from max and min lets the first reported range set both bounds. When none reports,
    // from stays above until.
    WallClock::time_point from = WallClock::time_point::max(), until = WallClock::time_point::min();
    for (int channel : call.settings.recorded) {
        WallClock::time_point first, last;
        if (call.settings.recordedRange && call.settings.recordedRange(channel, &first, &last)) {
            from = std::min(from, first);
            until = std::max(until, last);
        }
    }
    // For example, with two channels and no ranges, from stays at max and until at min, so both
    // become now and the summary is an empty span at the present.
    if (from > until) from = until = WallClock::now();  // nothing recorded yet
    return Element("tse:GetRecordingSummaryResponse",
                   Element("tse:Summary", TextElement("tt:DataFrom", XmlTime(from)) + TextElement("tt:DataUntil", XmlTime(until)) +
                                              TextElement("tt:NumberRecordings", static_cast<long long>(call.settings.recorded.size()))));
}

// For an unknown token, RecordingOf fills the fault and returns a negative channel, and the empty
// reply leaves the answer to the fault.
std::string OneRecording(const OnvifCall &call, SoapFault *fault) {
    const int channel = RecordingOf(call, call.Value("RecordingToken"), fault);
    if (channel < 0) return "";
    return Element("tse:GetRecordingInformationResponse", Element("tse:RecordingInformation", Information(call, channel)));
}

// KeepAliveTime as ONVIF gives it (PT<n>S, PT<n>M); 60 s where it is absent or unread.
std::chrono::seconds KeepAlive(const std::string &text) {
    long n = 0;
    // Only text that starts with "PT" and is longer than three characters is read, and strtol
    // takes the digits after "PT". "PT90S" gives 90 seconds; "PT2M" gives 2, scaled to 120 because
    // the last character is 'M'. Zero, negative or unread values fall back to 60 seconds, and
    // every result is capped at kLongestKeepAlive.
    if (text.size() > 3 && text.compare(0, 2, "PT") == 0) n = std::strtol(text.c_str() + 2, nullptr, 10);
    if (n <= 0) return std::chrono::seconds(60);
    return std::chrono::seconds(std::min<long>(text.back() == 'M' ? n * 60 : n, OnvifSearches::kLongestKeepAlive));
}

// A new search holding what it found, answered with its token; a fault where too many are open.
std::string Begun(const OnvifCall &call, std::vector<std::string> found, const char *response, SoapFault *fault) {
    const std::string token =
        call.searches != nullptr ? call.searches->Begin(KeepAlive(call.Value("KeepAliveTime")), std::move(found)) : "";
    // An empty token means either that no OnvifSearches store is attached or that Begin refused
    // because kMost searches are open. Both cases answer 500 ResourceProblem.
    if (token.empty()) {
        *fault = {500, {"ter:Action", "ter:ResourceProblem"},
                  "too many searches open: end one (EndSearch) or let its keep-alive lapse"};
        return "";
    }
    return Element(response, TextElement("tse:SearchToken", token));
}

// FindRecordings stores no results. GetRecordingSearchResults rebuilds every recording's
// information at each call, so the search holds only its token and keep-alive.
std::string Find(const OnvifCall &call, SoapFault *fault) { return Begun(call, {}, "tse:FindRecordingsResponse", fault); }

bool Open(const OnvifCall &call, SoapFault *fault) {
    const std::string token = call.Value("SearchToken");
    // Alive goes through Touch, so any results call or EndSearch that passes this check also
    // renews the search's keep-alive.
    if (call.searches != nullptr && call.searches->Alive(token)) return true;
    *fault = {400, {"ter:InvalidArgVal", "ter:InvalidToken"}, "no such search: '" + token + "'"};
    return false;
}

std::string Results(const OnvifCall &call, SoapFault *fault) {
    if (!Open(call, fault)) return "";
    std::string found;
    // Every call lists every recorded channel again and reports Completed; nothing is taken from
    // the stored search.
    for (int channel : call.settings.recorded) found += Element("tt:RecordingInformation", Information(call, channel));
    return Element("tse:GetRecordingSearchResultsResponse",
                   Element("tse:ResultList", TextElement("tt:SearchState", "Completed") + found));
}

// What FindEvents asks for: a span, run backwards where EndPoint is before
// StartPoint; the recordings in its scope; a topic filter; whether the state
// at StartPoint comes first; how many at most.
struct EventSearch {
    // ReadEventSearch always overwrites start. end stays at max when EndPoint is absent, which
    // makes the search run forward with no end.
    WallClock::time_point start{}, end = WallClock::time_point::max();
    bool backwards = false, startState = false;
    std::vector<int> channels;
    std::string filter;
    // The cap can only be lowered, by MaxMatches; OnvifSearches::Begin trims to the same limit
    // again.
    size_t most = OnvifSearches::kMostFound;
};

// The recordings a scope names (by recording token, or by source token); every one for an empty scope.
std::vector<int> InScope(const OnvifCall &call) {
    std::vector<std::string> named = call.Values("IncludedRecordings");
    for (std::string &token : call.Values("Token")) named.push_back(std::move(token));
    std::vector<int> channels;
    for (int channel : call.settings.recorded) {
        const std::string name = ChannelName(channel);
        const bool listed = std::any_of(named.begin(), named.end(), [&](const std::string &token) {
            // A token matches either the channel's name exactly or a token ending in "#" plus that
            // name. For a name "N", the token "src#N" matches: the comparison starts one character
            // before the last name-length characters, at the "#".
            return token == name || (token.size() > name.size() && token.compare(token.size() - name.size() - 1, std::string::npos, "#" + name) == 0);
        });
        // An empty scope takes every recorded channel. A scope that names only unknown tokens
        // takes none, and the search then finds no events.
        if (named.empty() || listed) channels.push_back(channel);
    }
    return channels;
}

bool ReadEventSearch(const OnvifCall &call, EventSearch *search, SoapFault *fault) {
    const std::string end = call.Value("EndPoint"), most = call.Value("MaxMatches");
    // StartPoint is required. A malformed EndPoint also faults, while an absent one leaves end at
    // max.
    if (!ParseRfc3339(call.Value("StartPoint"), &search->start) || (!end.empty() && !ParseRfc3339(end, &search->end))) {
        *fault = {400, {"ter:InvalidArgVal", "ter:InvalidArgs"}, "StartPoint (and any EndPoint) must be an xs:dateTime"};
        return false;
    }
    // An EndPoint before StartPoint reverses the direction: events are read from end to start and
    // then reversed.
    search->backwards = search->end < search->start;
    // xs:boolean accepts "true" or "1"; anything else, including absence, means false.
    search->startState = call.Value("IncludeStartState") == "true" || call.Value("IncludeStartState") == "1";
    search->channels = InScope(call);
    search->filter = call.Value("TopicExpression");
    // strtoul gives 0 for text that is not a number, which lets no span event into the results.
    if (!most.empty()) search->most = std::min<size_t>(search->most, std::strtoul(most.c_str(), nullptr, 10));
    return true;
}

// A found event, its topic and message as a notification holds them.
std::string Found(int channel, WallClock::time_point time, const TopicMessage &message, bool startState) {
    const std::string &xml = message.xml;  // <wsnt:NotificationMessage>...</wsnt:NotificationMessage>
    // Event receives what lies between the end of the opening tag (after the first '>') and the
    // start of the last closing tag (the last "</"), without the NotificationMessage wrapper.
    const size_t open = xml.find('>') + 1, close = xml.rfind("</");
    return Element("tt:Result", TextElement("tt:RecordingToken", ChannelName(channel)) + TextElement("tt:TrackToken", "video") +
                                    TextElement("tt:Time", XmlTime(time)) + Element("tt:Event", xml.substr(open, close - open)) +
                                    TextElement("tt:StartStateEvent", startState ? "true" : "false"));
}

// Each channel's motion and signal at the search's start, from the events before it.
void StartStates(const OnvifCall &call, const EventSearch &search, std::vector<std::string> *found) {
    ChannelStates states;
    // Only channels in scope get an entry, each starting from a default ChannelState. Events for
    // other channels are skipped below, and a later event in the returned list overwrites an
    // earlier one.
    for (int channel : search.channels) states[channel] = ChannelState{};
    for (const Event &event : call.settings.recordedEvents(WallClock::time_point::min(), search.start, kMostRead)) {
        const auto it = states.find(event.channel);
        if (it == states.end()) continue;
        // Motion start or end sets motion, and camera lost or back sets up; other kinds leave the
        // state unchanged.
        if (event.kind == EventKind::kMotionStart || event.kind == EventKind::kMotionEnd) it->second.motion = event.kind == EventKind::kMotionStart;
        if (event.kind == EventKind::kCameraLost || event.kind == EventKind::kCameraBack) it->second.up = event.kind == EventKind::kCameraBack;
    }
    for (const auto &[channel, state] : states) {
        // Each state gives its messages marked "Initialized" and timed at the search start. Those
        // that pass the topic filter go ahead of every event from the span.
        for (const TopicMessage &m : StateMessages(channel, state, "Initialized", search.start)) {
            if (FilterTakes(search.filter, m.topic)) found->push_back(Found(channel, search.start, m, true));
        }
    }
}

std::vector<std::string> EventResults(const OnvifCall &call, const EventSearch &search) {
    std::vector<std::string> found;
    // Without a recordedEvents callback, the search finds nothing, not even start states.
    if (!call.settings.recordedEvents) return found;
    if (search.startState) StartStates(call, search, &found);
    // The store is always asked with the earlier instant first. A backwards search reverses what
    // comes back, so the results run from StartPoint toward EndPoint.
    std::vector<Event> events = search.backwards ? call.settings.recordedEvents(search.end, search.start, kMostRead)
                                                 : call.settings.recordedEvents(search.start, search.end, kMostRead);
    if (search.backwards) std::reverse(events.begin(), events.end());
    for (const Event &event : events) {
        if (std::find(search.channels.begin(), search.channels.end(), event.channel) == search.channels.end()) continue;
        for (const TopicMessage &m : EventMessages(event)) {
            // One event can give several messages, and each counts toward most, as do the
            // start-state results already in found. For example, most 10 with 3 start states
            // leaves room for 7. Past the limit, events are still walked but dropped.
            if (found.size() < search.most && FilterTakes(search.filter, m.topic)) found.push_back(Found(event.channel, event.time, m, false));
        }
    }
    return found;
}

std::string FindEvents(const OnvifCall &call, SoapFault *fault) {
    EventSearch search;
    if (!ReadEventSearch(call, &search, fault)) return "";
    // All results are computed at once and handed to Begin, which keeps at most kMostFound.
    // GetEventSearchResults then hands them out in batches.
    return Begun(call, EventResults(call, search), "tse:FindEventsResponse", fault);
}

std::string EventSearchResults(const OnvifCall &call, SoapFault *fault) {
    if (!Open(call, fault)) return "";
    const std::string asked = call.Value("MaxResults");
    // Without MaxResults, a batch holds kMostFound results. Text that is not a number parses as 0,
    // and the batch takes none.
    const size_t most = asked.empty() ? OnvifSearches::kMostFound : std::strtoul(asked.c_str(), nullptr, 10);
    size_t left = 0;
    std::string found;
    // Take hands out the next results and reports how many remain, and "Searching" tells the
    // client to ask again. For example, with 25 stored and MaxResults 10, the replies are 10
    // Searching, 10 Searching, then 5 Completed.
    for (const std::string &result : call.searches->Take(call.Value("SearchToken"), most, &left)) found += result;
    return Element("tse:GetEventSearchResultsResponse",
                   Element("tse:ResultList", TextElement("tt:SearchState", left > 0 ? "Searching" : "Completed") + found));
}

std::string End(const OnvifCall &call, SoapFault *fault) {
    if (!Open(call, fault)) return "";
    // Open has just renewed the search, so End erases one that is known to be open; the reply's
    // Endpoint is the device's current time.
    call.searches->End(call.Value("SearchToken"));
    return Element("tse:EndSearchResponse", TextElement("tse:Endpoint", XmlTime(WallClock::now())));
}

std::string ServiceCapabilities(const OnvifCall &, SoapFault *) {
    return Element("tse:GetServiceCapabilitiesResponse", SearchCapabilities("tse"));
}

}  // namespace

std::string OnvifSearches::Begin(std::chrono::seconds keepAlive, std::vector<std::string> found) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Lapsed searches are dropped first, so a lapsed keep-alive frees a slot before the kMost
    // limit is checked.
    Expire(now);
    if (open_.size() >= kMost) return "";
    // Tokens come from a counter that each Begin advances.
    const std::string token = "search" + std::to_string(next_++);
    if (found.size() > kMostFound) found.resize(kMostFound);
    // until is now plus the keep-alive, and Touch pushes it forward at each use.
    open_[token] = {now + keepAlive, keepAlive, std::move(found)};
    return token;
}

bool OnvifSearches::Alive(const std::string &token) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Touch(token) != nullptr;
}

std::vector<std::string> OnvifSearches::Take(const std::string &token, size_t most, size_t *left) {
    std::lock_guard<std::mutex> lock(mutex_);
    // taken counts the results already handed out. Each call moves the next n out of found and
    // advances taken, so no result is given twice. An unknown or lapsed token gives nothing, with
    // left set to 0.
    Search *search = Touch(token);
    *left = 0;
    if (search == nullptr) return {};
    // For example, with found at 25, taken at 20 and most at 10, n = min(10, 5) = 5 and left
    // becomes 0.
    const size_t n = std::min(most, search->found.size() - search->taken);
    const auto first = search->found.begin() + static_cast<std::ptrdiff_t>(search->taken);
    std::vector<std::string> taken(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    search->taken += n;
    *left = search->found.size() - search->taken;
    return taken;
}

// Callers hold mutex_. Touch drops lapsed searches before the lookup, so a search whose until has
// passed is not found.
OnvifSearches::Search *OnvifSearches::Touch(const std::string &token) {
    const auto now = std::chrono::steady_clock::now();
    Expire(now);
    const auto found = open_.find(token);
    if (found == open_.end()) return nullptr;
    found->second.until = now + found->second.keepAlive;
    return &found->second;
}

bool OnvifSearches::End(const std::string &token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns whether the token was open; End does not drop lapsed searches itself.
    return open_.erase(token) > 0;
}

void OnvifSearches::Expire(std::chrono::steady_clock::time_point now) {
    // A search lapses when its until is at or before now. erase returns the next iterator, so the
    // loop can remove entries while walking.
    for (auto it = open_.begin(); it != open_.end();) it = it->second.until <= now ? open_.erase(it) : std::next(it);
}

std::string SearchCapabilities(const char *prefix) {
    return "<" + std::string(prefix) + ":Capabilities MetadataSearch=\"false\" GeneralStartEvents=\"false\"/>";
}

const std::vector<OnvifOp> &SearchOps() {
    // Maps each Search operation's local name to its handler; the table is built once, on the
    // first call.
    static const std::vector<OnvifOp> ops = {
        {"GetRecordingSummary", Summary},
        {"GetRecordingInformation", OneRecording},
        {"FindRecordings", Find},
        {"GetRecordingSearchResults", Results},
        {"FindEvents", FindEvents},
        {"GetEventSearchResults", EventSearchResults},
        {"EndSearch", End},
        {"GetServiceCapabilities", ServiceCapabilities},
    };
    return ops;
}

}  // namespace twincam::serve
