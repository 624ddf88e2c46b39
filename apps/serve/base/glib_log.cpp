// GLib's and GStreamer's own messages, where the build has GLib.
#include <glib.h>

#include <string>

#include "log.h"

namespace twincam::serve {
namespace {

struct Named {
    const char *name;
    Level level;
};

Named LevelName(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) return {"ERROR", Level::kError};
    if (level & G_LOG_LEVEL_CRITICAL) return {"CRITICAL", Level::kError};
    if (level & G_LOG_LEVEL_WARNING) return {"WARNING", Level::kWarning};
    if (level & G_LOG_LEVEL_MESSAGE) return {"Message", Level::kInfo};
    return {nullptr, Level::kDebug};  // info and debug: not wanted
}

}  // namespace

void RouteGLibMessages() {
    g_log_set_default_handler(
        [](const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
            const Named named = LevelName(level);
            if (named.name == nullptr) return;
            const std::string line = std::string(domain != nullptr ? domain : "GLib") + "-" + named.name +
                                     " **: " + (message != nullptr ? message : "");
            LogAs(named.level, line, line);
        },
        nullptr);
}

}  // namespace twincam::serve
