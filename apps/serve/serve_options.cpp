/*
 * Builds twincam-serve's command line with CLI11 and fills Options from it. AddOptions registers
 * every option, the front ends' own included; CLI11 parses the command line and any options file;
 * Checked then validates the result and derives values such as host, port, and the sub and stereo
 * sizes. When an error comes from an options-file line, Located and InFile prefix it with that
 * file and line. ParseOptions runs this once at start and may let CLI11 print help or the version;
 * ReadOptionsAgain runs the same parse for a reload and prints nothing.
 */
#include "serve_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "h264_encoder.h"
#include "options_file.h"
#include "url_host.h"

namespace twincam::serve {
namespace {

// Each limit is range-checked by CLI11, and capture_default_str makes help show the default.
void AddLimits(CLI::App &app, Limits &limits) {
    app.add_option("--max-clients", limits.maxClients, "Streams served at once: MJPEG and WebRTC together, RTSP apart; more get 503")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--max-connections", limits.maxConnections, "Connections open at once; more are closed")
        ->check(CLI::Range(1, kMostConnections))
        ->capture_default_str();
    app.add_option("--max-per-address", limits.maxPerAddress, "Connections open at once from one client address")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--head-timeout", limits.headSeconds,
                   "Seconds a client has to send a request's head, however slowly it trickles")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--idle-timeout", limits.idleSeconds, "Seconds without traffic after which a connection is closed")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
}

void AddSubOptions(CLI::App &app, Options *opt) {
    app.add_option("--sub-size", opt->subSize, "WxH the sub stream fits within, keeping the camera's shape "
                   "(rtsp://HOST:PORT/cam<ID>/sub)")
        ->capture_default_str();
    // The same bounds as the main rate; CheckSubOptions then lowers it to --fps where it is
    // higher.
    app.add_option("--sub-fps", opt->subFps, "Frame rate of the sub stream, at most --fps")
        ->check(CLI::Range(int{TWINCAM_MIN_FPS}, int{TWINCAM_MAX_FPS}))
        ->capture_default_str();
    app.add_option("--sub-bitrate", opt->subBitrateKbps, "H.264 bitrate of the sub stream's default encoder, kbit/s")
        ->check(CLI::Range(100, 100000))
        ->capture_default_str();
}

// The sub stream's size and rate as served; what is wrong, or "".
std::string CheckSubOptions(Options *opt) {
    int width = 0, height = 0;
    // Rejects text that is not WxH, sides below 2 and odd sides: "641x360" and "0x0" both fail.
    if (!common::ParseSize(opt->subSize, &width, &height) || width < 2 || height < 2 || width % 2 || height % 2) {
        return "--sub-size: '" + opt->subSize + "' is not WxH with even sides of 2 or more";
    }
    // With frames of 640x480 and the default box 640x360, height decides and the sub stream is
    // 480x360.
    FitSubSize(opt->width, opt->height, width, height, &opt->subWidth, &opt->subHeight);
    // With --fps 10 and --sub-fps 15, the sub stream runs at 10.
    opt->subFps = std::min(opt->subFps, opt->fps);
    return "";
}

void AddStereoOptions(CLI::App &app, Options *opt) {
    app.add_option("--stereo", opt->stereo, "Both cameras as one stream, their frames paired by capture time and put "
                   "side by side or one above the other (/stream/stereo, rtsp://HOST:PORT/stereo, ...): "
                   "side-by-side, top-bottom or off")
        ->check(CLI::IsMember({"side-by-side", "top-bottom", "off"}))
        ->capture_default_str();
}

// The stereo pictures' size and their sub stream's; what is wrong, or "".
std::string CheckStereoOptions(Options *opt) {
    if (opt->stereo == "off") return "";
    if (opt->cameras.size() != 2) {
        return "--stereo " + opt->stereo + " needs both cameras: serve --camera 0 --camera 1, or leave --camera out";
    }
    // Side by side doubles the width: 1280x720 cameras give 2560x720. One above the other gives
    // 1280x1440.
    const bool beside = opt->stereo == "side-by-side";
    opt->stereoWidth = opt->width * (beside ? 2 : 1);
    opt->stereoHeight = opt->height * (beside ? 1 : 2);
    int width = 0, height = 0;
    // The result is unchecked because CheckSubOptions validates the same text, and its error is
    // listed before this check's in Checked.
    common::ParseSize(opt->subSize, &width, &height);
    FitSubSize(opt->stereoWidth, opt->stereoHeight, width, height, &opt->stereoSubWidth, &opt->stereoSubHeight);
    return "";
}

// An option given that needs what this build lacks: what to install, or "".
std::string Unbuilt(const CLI::App &app, const Options &opt) {
    // Only options given explicitly count, so their defaults never ask for an H.264 encoder this
    // build lacks.
    for (const char *option : {"--encoder", "--bitrate", "--sub-size", "--sub-fps", "--sub-bitrate"}) {
        if (std::string why = serve::Unbuilt(app.count(option) > 0, option, H264Missing()); !why.empty()) return why;
    }
    for (const auto &part : opt.frontEnds) {
        if (std::string why = part->Unbuilt(app); !why.empty()) return why;
    }
    return "";
}

void AddServeOptions(CLI::App &app, Options *opt) {
    app.add_option("--listen", opt->listen, "HOST:PORT to listen on, [IPV6]:PORT, or :PORT for every address (port 0 "
                   "picks a free one)")->capture_default_str();
    app.add_option("--quality", opt->quality, "JPEG quality")->check(CLI::Range(1, 100))->capture_default_str();
    app.add_option("--auth-file", opt->authFile, "htpasswd file (bcrypt, as htpasswd -B writes); "
                   "when given, every request needs a user and password from it; SIGHUP reads it again")
        ->check(CLI::ExistingFile);
    app.add_option("--device-users", opt->deviceUsers, "user:password lines in the clear, readable by its owner "
                   "alone (chmod 600): users who sign in to ONVIF (WS-Security), RTSP (Basic or Digest) and HTTP, "
                   "as recorders do")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-cert", opt->tlsCert, "PEM certificate (the chain may follow): HTTPS and RTSPS on the same "
                   "ports; SIGHUP reads it and the key again");
    app.add_option("--tls-key", opt->tlsKey, "PEM private key of --tls-cert");
    app.add_option("--log-level", opt->logLevel, "The least a log line must matter to be written: error, warning, "
                   "info or debug")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
        ->capture_default_str();
}

// Every option, and the options file that may give them.
void AddOptions(CLI::App &app, Options *opt) {
    app.name("twincam-serve");
    app.description("Serve twincam cameras live: a page, MJPEG streams, snapshots, recordings, figures and metrics "
                    "over HTTP, H.264 over WebRTC and RTSP; record them.");
    app.set_version_flag("--version", "twincam-serve " TWINCAM_VERSION);
    app.set_config("--config", "", "Options file (INI or TOML): each option by its long name, as listen = \":8080\"; "
                   "the command line wins over it; SIGHUP reads it again")
        ->type_name("FILE");
    // A key in the file that no option knows throws CLI::ConfigError, which Parse hands to InFile.
    app.allow_config_extras(CLI::config_extras_mode::error);
    common::AddCameraOptions(app, *opt, "Camera to serve, 0 or 1; repeat for both (default both)");
    AddServeOptions(app, opt);
    common::AddReopenOption(app, opt->reopenMaxSeconds);
    common::AddH264Options(app, opt->h264);
    AddLimits(app, opt->limits);
    AddSubOptions(app, opt);
    AddStereoOptions(app, opt);
    // Front-end options are registered after the core ones, so they share one namespace with them
    // and come after them in help.
    for (const auto &part : opt->frontEnds) part->Add(app);
}

// The listen address; what is wrong, or "".
std::string CheckListen(Options *opt) {
    // ParseListen fills host and port together; on failure the message quotes the text as given.
    if (!ParseListen(opt->listen, &opt->host, &opt->port)) return "--listen: '" + opt->listen + "' is not HOST:PORT";
    return "";
}

// The options file's path, where one was read.
std::string OptionsFile(const CLI::App &app) {
    const CLI::Option *config = app.get_config_ptr();
    // Empty when --config was not given.
    return config != nullptr && config->count() > 0 ? config->as<std::string>() : "";
}

// Whether text names the option --name: followed by anything but more of a longer name.
bool Names(const std::string &text, const std::string &name) {
    const std::string dashed = "--" + name;
    // Searching again from at + 1 finds every occurrence, not just the first.
    for (size_t at = text.find(dashed); at != std::string::npos; at = text.find(dashed, at + 1)) {
        const size_t end = at + dashed.size();
        // For the name "tls", "--tls-cert" does not count because '-' follows; "--quality: ..."
        // counts for "quality" because ':' follows.
        if (end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) return true;
    }
    return false;
}

// An error about an option the options file gave (and the command line did
// not), led by the file and the line that gave it; any other as it is.
std::string Located(const CLI::App &app, const std::vector<std::string> &args, const std::string &error) {
    const std::string file = OptionsFile(app);
    if (file.empty()) return error;
    for (const FileOption &option : ReadOptionsFile(file)) {
        // An option also on the command line, as "--name value" or "--name=value", overrides the
        // file, so its error is not blamed on the file.
        const bool onCommandLine = std::any_of(args.begin(), args.end(), [&option](const std::string &arg) {
            return arg == "--" + option.name || arg.rfind("--" + option.name + "=", 0) == 0;
        });
        if (!onCommandLine && Names(error, option.name)) {
            return "--config " + file + ", line " + std::to_string(option.line) + ": " + error;
        }
    }
    return error;
}

// What the options file holds that is not an option: its line, and the
// option most likely meant.
std::string InFile(const CLI::App &app, const CLI::ConfigError &e) {
    const std::string file = OptionsFile(app);
    std::vector<std::string> known;
    // Every long name of every registered option counts as known, aliases included.
    for (const CLI::Option *option : app.get_options()) {
        for (const std::string &name : option->get_lnames()) known.push_back(name);
    }
    for (const FileOption &option : ReadOptionsFile(file)) {
        // The first unknown line in the file is the one reported, with the nearest known name when
        // Nearest finds one.
        if (std::find(known.begin(), known.end(), option.name) != known.end()) continue;
        const std::string nearest = Nearest(option.name, known);
        return "--config " + file + ", line " + std::to_string(option.line) + ": unknown option " + option.name +
               (nearest.empty() ? " (each line is an option by its long name, as listen = \":8080\")"
                                : " (did you mean " + nearest + "?)");
    }
    // Reached when every line names a known option, so CLI11's own message is passed on.
    return "--config " + file + ": " + e.what() + " (each line is an option by its long name, as listen = \":8080\")";
}

// Everything parsed checked, and the options given noted; what is wrong, or "".
std::string Checked(const CLI::App &app, Options *opt) {
    for (const CLI::Option *option : app.get_options()) {
        const std::string name = option->get_name();
        // Records what each given option held, but not --config itself, so a reload can compare
        // values option by option.
        if (option->count() > 0 && name != "--config") opt->given[name] = option->results();
    }
    if (const auto config = app.get_config_ptr(); config != nullptr && config->count() > 0) {
        opt->config = config->as<std::string>();
    }
    // All four checks run, left to right, before any result is looked at; the first non-empty
    // message wins.
    for (const std::string &wrong : {common::CheckCameraOptions(*opt, {0, 1}), CheckListen(opt), CheckSubOptions(opt),
                                     CheckStereoOptions(opt)}) {
        if (!wrong.empty()) return wrong;
    }
    for (const auto &part : opt->frontEnds) {
        if (std::string wrong = part->Check(app, {opt->cameras, opt->host, opt->stereo != "off"}); !wrong.empty()) return wrong;
    }
    // A certificate without its key, or a key without a certificate, is refused.
    if (opt->tlsCert.empty() != opt->tlsKey.empty()) return "--tls-cert and --tls-key go together";
    // Reached only when everything else passed; it reports an option given that this build cannot
    // serve.
    return Unbuilt(app, *opt);
}

}  // namespace

// Keeps the same kinds of front end but gives each a part with its defaults, so a reparse starts
// clean.
Options Options::Fresh() const {
    Options fresh;
    for (const auto &part : frontEnds) fresh.frontEnds.push_back(part->Fresh());
    return fresh;
}

void FitSubSize(int width, int height, int boxWidth, int boxHeight, int *subWidth, int *subHeight) {
    // Clamping the box to the frames keeps the sub stream from ever being larger than the main
    // one.
    boxWidth = std::min(boxWidth, width);
    boxHeight = std::min(boxHeight, height);
    // The wider side of the box decides; rounded down to even, 2 at least.
    const auto even = [](long long side) { return static_cast<int>(std::max(2LL, side / 2 * 2)); };
    // Cross-multiplying in long long compares the two shapes without dividing and without int
    // overflow.
    if (static_cast<long long>(boxWidth) * height <= static_cast<long long>(boxHeight) * width) {
        *subWidth = even(boxWidth);
        *subHeight = even(static_cast<long long>(boxWidth) * height / width);
    } else {
        *subHeight = even(boxHeight);
        *subWidth = even(static_cast<long long>(boxHeight) * width / height);
    }
}

namespace {

// The command line and its options file parsed and checked: what is wrong,
// named where it was given, or "". Printing (at start), CLI11 says itself
// what it says best: help, the version, a bad command line (*exit set).
std::string Parse(CLI::App &app, int argc, char **argv, Options *opt, bool print, std::optional<int> *exit) {
    AddOptions(app, opt);
    // Drops the program name; std::min keeps this valid when argc is 0.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ConfigError &e) {
        return InFile(app, e);
    } catch (const CLI::ParseError &e) {
        const std::string located = Located(app, args, e.what());
        // A message moved to a file line, or any error while not printing, is returned as text.
        // Otherwise CLI11 prints it, and help or --version, which exit with 0, become kExitOk.
        if (located != e.what() || !print) return located;
        *exit = app.exit(e) == 0 ? common::kExitOk : common::kExitUsage;
        return "";
    }
    // Errors found by Checked are also traced back to the options-file line that gave them.
    return Located(app, args, Checked(app, opt));
}

}  // namespace

std::optional<int> ParseOptions(int argc, char **argv, Options *opt) {
    CLI::App app;
    std::optional<int> exit;
    const std::string wrong = Parse(app, argc, argv, opt, true, &exit);
    // An exit code set by CLI11 takes precedence over any message.
    if (exit) return exit;
    if (!wrong.empty()) return common::Usage(wrong);
    return std::nullopt;
}

bool ReadOptionsAgain(int argc, char **argv, Options *opt, std::string *error) {
    CLI::App app;
    std::optional<int> exit;
    *error = Parse(app, argc, argv, opt, false, &exit);
    return error->empty();
}

}  // namespace twincam::serve
