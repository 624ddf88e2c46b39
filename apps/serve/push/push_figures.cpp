/*
 * Renders each channel's push figures in three forms: a JSON array of its targets for the
 * channel's members, a merged delay histogram, and four metric families labelled by camera and
 * target. AddPushFigures registers all three with the figure table, and each reads the channel's
 * figures through FiguresOr<PushFigures>.
 */
#include "push_figures.h"

#include "figure_text.h"

namespace twincam::serve {
namespace {

// Each push target of the channel, masked, with its state and last error.
std::string PushesJson(const PushFigures &push) {
    std::string json = "[";
    for (const PushTargetFigures &t : push.targets) {
        // The separator is chosen from the length: once anything follows "[", every later object
        // gets a leading comma. An empty error becomes null.
        json += (json.size() > 1 ? ",{" : "{") + std::string("\"target\":") + JsonString(t.target) +
                ",\"sub\":" + (t.sub ? "true" : "false") + ",\"state\":" + JsonString(t.state) +
                ",\"error\":" + JsonOrNull(!t.error.empty(), t.error) + ",\"reconnects\":" + std::to_string(t.reconnects) +
                ",\"sent_bytes\":" + std::to_string(t.sentBytes) + ",\"dropped_frames\":" +
                std::to_string(t.droppedFrames) + ",\"sent_ms_median\":" + MetricNumber(t.sentMsMedian) +
                ",\"sent_ms_p99\":" + MetricNumber(t.sentMsP99) + "}";
    }
    return json + "]";
}

// One push figure, a sample per channel and target.
void PushFamily(std::string &out, const std::vector<Channel *> &channels, const char *name, const char *type,
                const char *help, double (*value)(const PushTargetFigures &)) {
    MetricFamily(out, name, type, help);
    for (Channel *channel : channels) {
        for (const PushTargetFigures &t : FiguresOr<PushFigures>(*channel).targets) {
            out += std::string(name) + "{camera=\"" + ChannelLabel(channel->id()) + "\",target=\"" +
                   LabelValue(t.target) + "\"} " + MetricNumber(value(t)) + "\n";
        }
    }
}

void PushFamilies(std::string &out, const std::vector<Channel *> &channels) {
    // Up is written as 1.0 or 0.0.
    PushFamily(out, channels, "twincam_push_up", "gauge", "1 while the push sends to its target, 0 while it is retried.",
               [](const PushTargetFigures &t) { return t.up ? 1.0 : 0.0; });
    PushFamily(out, channels, "twincam_push_reconnects_total", "counter", "Connections made again after a failure.",
               [](const PushTargetFigures &t) { return static_cast<double>(t.reconnects); });
    PushFamily(out, channels, "twincam_push_sent_bytes_total", "counter", "Bytes of the stream handed to the sender.",
               [](const PushTargetFigures &t) { return static_cast<double>(t.sentBytes); });
    PushFamily(out, channels, "twincam_push_dropped_frames_total", "counter",
               "Frames skipped to the next key frame because the link was slower than the stream.",
               [](const PushTargetFigures &t) { return static_cast<double>(t.droppedFrames); });
}

}  // namespace

void AddPushFigures(FigureTable &table) {
    // The leading comma joins "pushes" after the channel's other members.
    table.AddMembers([](Channel &c) { return ",\"pushes\":" + PushesJson(FiguresOr<PushFigures>(c)); });
    table.AddDelay("push", [](Channel &c) { return FiguresOr<PushFigures>(c).delay; });
    table.AddFamilies(PushFamilies);
}

}  // namespace twincam::serve
