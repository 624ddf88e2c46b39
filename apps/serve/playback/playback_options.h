// Playback's options: how long a cut may be and how many are served at
// once; playback runs wherever the server records (--record).
#ifndef TWINCAM_SERVE_PLAYBACK_OPTIONS_H
#define TWINCAM_SERVE_PLAYBACK_OPTIONS_H

#include "front_end.h"

namespace twincam::serve {

struct PlaybackOptions : FrontEndOptions {
    double maxSeconds = 3600;
    int clients = 8;

    std::shared_ptr<FrontEndOptions> Fresh() const override { return std::make_shared<PlaybackOptions>(); }
    void Add(CLI::App &app) override;
    void AddFigures(FigureTable &table) const override;
    std::unique_ptr<FrontEnd> Start(const FrontEndContext &context, std::string *error) const override;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_PLAYBACK_OPTIONS_H
