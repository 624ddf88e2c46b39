// The recorder's options: --record DIR and its segments' length and
// retention, parsed; and the recorder they start.
#ifndef TWINCAM_SERVE_RECORD_OPTIONS_H
#define TWINCAM_SERVE_RECORD_OPTIONS_H

#include <string>

#include "front_end.h"

namespace twincam::serve {

// "30s", "10m", "24h", "7d" (a bare number is seconds); -1 when it is none of these.
double ParseAge(const std::string &text);
// "500M", "2G", "800k" (powers of 1024; a bare number is bytes); -1 when it is none of these.
long long ParseBytes(const std::string &text);
// The same as written back: "7d", "90m", "1536M"; "ever" and "any size" for no limit.
std::string AgeText(double seconds);
std::string BytesText(long long bytes);

struct RecordOptions : FrontEndOptions {
    std::string dir;  // empty: no recording
    int segmentSeconds = 60;
    double maxAgeSeconds = 0;  // 0: no limit
    long long maxBytes = 0;    // 0: no limit
    bool onMotion = false;     // --record-when motion
    double preSeconds = 5, postSeconds = 5;

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<RecordOptions>(); }
    void Add(CLI::App &app) override;
    std::string Check(const CLI::App &app, const CommonOptions &common) override;
    std::string Unbuilt(const CLI::App &app) const override;
    std::vector<std::string> Reloadable() const override { return {"--record-max-age", "--record-max-bytes"}; }
    void AddFigures(FigureTable &table) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RECORD_OPTIONS_H
