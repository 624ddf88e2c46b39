// Every channel's figures beyond the channel's own, as each front end adds
// its rows: /stats (JSON), /metrics (Prometheus' text format) and the page
// (which reads /stats) show whatever the table holds, without knowing which
// front end it came from. A front end's rows stand whether it runs or not:
// one that is off reads as nothing, 0 or false.
#ifndef TWINCAM_SERVE_FIGURE_TABLE_H
#define TWINCAM_SERVE_FIGURE_TABLE_H

#include <functional>
#include <string>
#include <vector>

#include "channel.h"
#include "histogram.h"

namespace twincam::serve {

enum class FigureKind { kFlag, kCount, kReal };

// One figure of each channel: its key in /stats, and its metric (none where
// a histogram or a median says it better there); value gives it from what
// the row reads.
template <class Value>
struct FigureRow {
    const char *key;
    FigureKind kind;
    const char *metric;  // nullptr: /stats only
    const char *type;
    const char *help;
    Value value;
};
using ChannelFigure = FigureRow<std::function<double(Channel &)>>;

class FigureTable {
public:
    using Members = std::function<std::string(Channel &)>;
    using Families = std::function<void(std::string &out, const std::vector<Channel *> &channels)>;

    void Add(ChannelFigure figure) { figures_.push_back(std::move(figure)); }
    // More of each channel's /stats object: ",\"key\":value" and so on.
    void AddMembers(Members members) { members_.push_back(std::move(members)); }
    // Its delay from a frame's capture to its leaving, a histogram per channel.
    void AddDelay(const char *frontEnd, std::function<Histogram(Channel &)> delay) {
        delays_.push_back({frontEnd, std::move(delay)});
    }
    // Metric families of its own, over every channel.
    void AddFamilies(Families families) { families_.push_back(std::move(families)); }
    // Members of /stats' top object, of no channel: ",\"key\":value" and so on.
    void AddServerMembers(std::function<std::string()> members) { serverMembers_.push_back(std::move(members)); }

    struct Delay {
        const char *frontEnd;
        std::function<Histogram(Channel &)> of;
    };
    const std::vector<ChannelFigure> &figures() const { return figures_; }
    const std::vector<Members> &members() const { return members_; }
    const std::vector<Delay> &delays() const { return delays_; }
    const std::vector<Families> &families() const { return families_; }
    const std::vector<std::function<std::string()>> &serverMembers() const { return serverMembers_; }

private:
    std::vector<ChannelFigure> figures_;
    std::vector<Members> members_;
    std::vector<Delay> delays_;
    std::vector<Families> families_;
    std::vector<std::function<std::string()>> serverMembers_;
};

// A front end's figures of a channel, or its empty ones where it does not serve it.
template <class T>
T FiguresOr(Channel &channel) {
    return channel.FiguresOf<T>().value_or(T{});
}

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FIGURE_TABLE_H
