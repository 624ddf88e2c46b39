// GLib's and GStreamer's own messages, where the build has GLib.
#include <glib.h>

#include <string>

#include "log.h"

namespace twincam::serve {
namespace {

const char *LevelName(GLogLevelFlags level) {
    if (level & G_LOG_LEVEL_ERROR) return "ERROR";
    if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
    if (level & G_LOG_LEVEL_WARNING) return "WARNING";
    if (level & G_LOG_LEVEL_MESSAGE) return "Message";
    return nullptr;  // info and debug: not wanted
}

}  // namespace

void RouteGLibMessages() {
    g_log_set_default_handler(
        [](const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
            const char *name = LevelName(level);
            if (name == nullptr) return;
            const std::string line = std::string(domain != nullptr ? domain : "GLib") + "-" + name +
                                     " **: " + (message != nullptr ? message : "");
            LogAs(line, line);
        },
        nullptr);
}

}  // namespace twincam::serve
