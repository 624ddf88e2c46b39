#include "rtsp_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "gst_frames.h"
#include "channel_names.h"
#include "health_probe.h"
#include "log.h"
#include "rtsp_auth.h"
#include "rtsp_figures.h"
#include "url_host.h"

namespace twincam::serve {

// rtsp(s)://HOST:PORT, as a client elsewhere reaches it.
static std::string RtspRoot(const RtspService::Settings &settings, int port) {
    return (settings.tls != nullptr ? "rtsps://" : "rtsp://") + UrlHost(settings.host) + ":" + std::to_string(port);
}

namespace {
// Request bodies: RTSP clients send none worth more than this.
constexpr guint kMaxRequestBody = 4096;
// Connections waiting to be accepted: a burst is queued, not refused.
constexpr int kBacklog = 1024;
// What a connection's socket holds unread (the kernel doubles it).
constexpr int kReceiveBuffer = 4 * 1024;


int SocketOf(GstRTSPClient *client) {
    GSocket *socket = gst_rtsp_connection_get_read_socket(gst_rtsp_client_get_connection(client));
    return socket != nullptr ? g_socket_get_fd(socket) : -1;
}

// Runs f on context's thread (GSource's callback type, for f of another).
template <class F>
void Attach(GSource *source, GMainContext *context, F f, gpointer data) {
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(f)), data, nullptr);
    g_source_attach(source, context);
}
}  // namespace

RtspServer::RtspServer(Channels &channels, Settings settings)
    : channels_(channels), settings_(std::move(settings)), connections_(*settings_.limits, settings_.tls != nullptr) {}

RtspServer::~RtspServer() { Stop(); }

RtspMount *RtspServer::Serve(Channel *channel, H264Encoder *encoder, const std::string &path,
                             GstRTSPMountPoints *mounts) {
    auto mount = std::make_unique<RtspMount>(channel, encoder);
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, "( appsrc name=src ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);  // packetised once for every client
    if (auth_ != nullptr) AllowSignedIn(factory);
    g_signal_connect(factory, "media-configure",
                     G_CALLBACK(+[](GstRTSPMediaFactory *, GstRTSPMedia *media, RtspMount *m) { m->Configure(media); }),
                     mount.get());
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);  // takes the factory
    mount->url = RtspRoot(settings_, port_) + path;
    mounts_.push_back(std::move(mount));
    return mounts_.back().get();
}

// A camera's main stream at /cam<ID>, its sub stream at /cam<ID>/sub.
void RtspServer::Mount(Channel *channel, GstRTSPMountPoints *mounts) {
    const std::string path = "/" + channel->name();
    RtspMount *main = Serve(channel, channel->h264(), path, mounts);
    RtspMount *sub = channel->sub() != nullptr ? Serve(channel, channel->sub(), path + "/sub", mounts) : nullptr;
    figures_.push_back(channel->AttachFigures<RtspFigures>([main, sub] {
        RtspFigures f = main->Figures();
        if (sub != nullptr) {
            const RtspFigures s = sub->Figures();
            f.subUrl = s.url;
            f.subClients = s.clients;
            f.delay.Add(s.delay);
        }
        return f;
    }));
}

// Its recordings at /replay/<NAME>, for anyone who may play its live streams.
void RtspServer::MountReplay(int channel, GstRTSPMountPoints *mounts) {
    auto replay = std::make_unique<ReplayMount>(*settings_.recordings, channel);
    GstRTSPMediaFactory *factory = replay->MakeFactory();
    if (auth_ != nullptr) AllowSignedIn(factory);
    gst_rtsp_mount_points_add_factory(mounts, ("/replay/" + ChannelName(channel)).c_str(), factory);
    replays_.push_back(std::move(replay));
}

ReplayMount *RtspServer::ReplayAt(const char *path) {
    const std::string_view p = path != nullptr ? path : "";
    constexpr std::string_view kPrefix = "/replay/";
    if (p.substr(0, kPrefix.size()) != kPrefix) return nullptr;
    const std::string_view rest = p.substr(kPrefix.size());
    const std::string_view name = rest.substr(0, rest.find('/'));
    for (auto &replay : replays_) {
        if (ChannelName(replay->channel()) == name) return replay.get();
    }
    return nullptr;
}

// A replay counts toward the clients playing as a live stream does.
GstRTSPStatusCode RtspServer::MayPlay(GstRTSPClient *client, GstRTSPContext *context) {
    if (!connections_.MayPlay(client)) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    ReplayMount *replay = ReplayAt(context->uri ? context->uri->abspath : nullptr);
    return replay != nullptr ? replay->Play(context) : GST_RTSP_STS_OK;
}

// "/<NAME>" or "/<NAME>/sub" (NAME: cam<ID> or stereo), or either with
// "/<stream>" as clients ask for SETUP.
RtspMount *RtspServer::MountAt(const char *path) {
    const std::string_view p = path != nullptr ? path : "";
    if (p.substr(0, 1) != "/") return nullptr;
    const size_t end = std::min(p.find('/', 1), p.size());
    const std::string_view name = p.substr(1, end - 1), rest = p.substr(end);
    const bool sub = rest == "/sub" || rest.substr(0, 5) == "/sub/";
    for (auto &mount : mounts_) {
        const bool isSub = mount->encoder != mount->channel->h264();
        if (mount->channel->name() == name && isSub == sub) return mount.get();
    }
    return nullptr;
}

// Past the limits a connection is closed at once; every connection is
// watched for playing nothing too long, and for sending too much.
void RtspServer::Connected(GstRTSPClient *client) {
    const int fd = SocketOf(client);
    if (fd < 0 || !connections_.Admit(client, fd)) return;
    gst_rtsp_client_set_content_length_limit(client, kMaxRequestBody);
    g_signal_connect(client, "pre-play-request",
                     G_CALLBACK(+[](GstRTSPClient *c, GstRTSPContext *ctx, RtspServer *self) {
                         return self->MayPlay(c, ctx);
                     }),
                     this);
    g_signal_connect(client, "play-request", G_CALLBACK(+[](GstRTSPClient *c, GstRTSPContext *ctx, RtspServer *self) {
                         self->Playing(c, ctx, true);
                     }),
                     this);
    g_signal_connect(client, "teardown-request",
                     G_CALLBACK(+[](GstRTSPClient *c, GstRTSPContext *ctx, RtspServer *self) {
                         self->Playing(c, ctx, false);
                     }),
                     this);
    g_signal_connect(client, "closed",
                     G_CALLBACK(+[](GstRTSPClient *c, RtspServer *self) { self->connections_.Closed(c); }), this);
}

void RtspServer::Playing(GstRTSPClient *client, GstRTSPContext *context, bool playing) {
    const char *path = context->uri ? context->uri->abspath : nullptr;
    if (ReplayMount *replay = ReplayAt(path)) {
        if (playing) replay->Played(context);
        return connections_.Replaying(client, replay, playing);
    }
    connections_.Playing(client, MountAt(path), playing);
}

// Every connection is served on one thread of the pool, taken here so that
// idle and flooding connections are closed on it too: no connection is
// ever touched while another thread reads or closes it.
bool RtspServer::TakeClientThread(std::string *error) {
    GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server_);
    gst_rtsp_thread_pool_set_max_threads(threads, 1);
    GstRTSPContext asking{};
    asking.server = server_;
    clientThread_ = gst_rtsp_thread_pool_get_thread(threads, GST_RTSP_THREAD_TYPE_CLIENT, &asking);
    g_object_unref(threads);
    if (clientThread_ == nullptr) *error = "RTSP: no thread for its connections";
    return clientThread_ != nullptr;
}

bool RtspServer::SetUpAuth(std::string *error) {
    if (settings_.signIn == nullptr && settings_.tls == nullptr) return true;
    auth_ = MakeRtspAuth(settings_.signIn);
    gst_rtsp_server_set_auth(server_, auth_);
    if (settings_.tls == nullptr) return true;
    if (!SetRtspCertificate(auth_, settings_.tls->Pem(), error)) return false;
    // A reloaded pair reaches new connections; open ones keep theirs.
    // Reloads come on main's thread, which stops this server after its last.
    settings_.tls->OnReload([this](const std::string &pem) {
        std::string why;
        if (auth_ != nullptr && !SetRtspCertificate(auth_, pem, &why)) Log(Level::kError, "%s", why.c_str());
    });
    return true;
}

bool RtspServer::Listen(std::string *error) {
    server_ = gst_rtsp_onvif_server_new();  // ONVIF's clients: replay (Require: onvif-replay, Rate-Control)
    gst_rtsp_server_set_address(server_, settings_.host.c_str());
    gst_rtsp_server_set_service(server_, std::to_string(settings_.port).c_str());
    gst_rtsp_server_set_content_length_limit(server_, kMaxRequestBody);
    gst_rtsp_server_set_backlog(server_, kBacklog);
    if (!TakeClientThread(error) || !SetUpAuth(error)) return false;
    g_signal_connect(server_, "client-connected",
                     G_CALLBACK(+[](GstRTSPServer *, GstRTSPClient *c, RtspServer *self) { self->Connected(c); }), this);
    GError *failure = nullptr;
    GSocket *socket = gst_rtsp_server_create_socket(server_, nullptr, &failure);
    if (socket == nullptr) {
        *error = "--rtsp " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
                 (failure ? failure->message : "cannot listen");
        if (failure) g_error_free(failure);
        return false;
    }
    // Connections inherit a small receive buffer: RTSP clients send little,
    // and a flood queued for accepting pins little of the kernel's memory.
    setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    GSource *source = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), nullptr);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(gst_rtsp_server_io_func)),
                          g_object_ref(server_), g_object_unref);
    g_source_attach(source, context_);
    g_source_unref(source);
    GSocketAddress *local = g_socket_get_local_address(socket, nullptr);
    port_ = local != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : settings_.port;
    if (local != nullptr) g_object_unref(local);
    g_object_unref(socket);
    return true;
}

// Sessions whose client vanished expire; idle connections are cut; then the loop runs.
void RtspServer::StartLoop() {
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server_);
    GSource *expiry = gst_rtsp_session_pool_create_watch(pool);
    GstRTSPSessionPoolFunc cleanup = [](GstRTSPSessionPool *p, gpointer) -> gboolean {
        gst_rtsp_session_pool_cleanup(p);
        return G_SOURCE_CONTINUE;
    };
    Attach(expiry, context_, cleanup, nullptr);
    g_source_unref(expiry);
    g_object_unref(pool);
    closer_ = g_timeout_source_new(100);
    Attach(closer_, context_, +[](gpointer self) -> gboolean {
        return static_cast<RtspServer *>(self)->connections_.CutIdle(), G_SOURCE_CONTINUE;
    }, this);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

bool RtspServer::Start(std::string *error) {
    common::InitGStreamer();
    *error = common::CheckH264Pipeline({"appsrc", "appsink", "h264parse", "rtph264pay"}, settings_.encoder);
    if (!error->empty()) {
        *error = "RTSP: " + *error;
        return false;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    if (!Listen(error)) return false;
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server_);
    for (Channel *channel : channels_.all()) Mount(channel, mounts);
    if (settings_.recordings != nullptr) {
        for (int channel : settings_.recordings->cameras()) MountReplay(channel, mounts);
    }
    g_object_unref(mounts);
    StartLoop();
    return true;
}

bool RtspServer::Answers(std::chrono::milliseconds timeout) const {
    return serve::Answers(
        Probe{settings_.host, port_, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0", settings_.tls != nullptr},
        timeout);
}

// On the connections' thread, and waits for it: every client goes (and with
// the last of its clients each media), unheard from now on.
void RtspServer::CloseAll() {
    if (clientThread_ == nullptr) return;
    connections_.CutAll();  // a read in progress ends at once rather than when its client stops sending
    std::promise<void> done;
    auto close = [this, &done] {
        gst_rtsp_server_client_filter(
            server_,
            +[](GstRTSPServer *, GstRTSPClient *client, gpointer self) {
                g_signal_handlers_disconnect_by_data(client, self);
                return GST_RTSP_FILTER_REMOVE;
            },
            this);
        done.set_value();
    };
    g_main_context_invoke(
        clientThread_->context,
        +[](gpointer f) -> gboolean { return (*static_cast<decltype(close) *>(f))(), G_SOURCE_REMOVE; }, &close);
    done.get_future().wait();
}

void RtspServer::Stop() {
    if (thread_.joinable()) {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                return g_main_loop_quit(static_cast<GMainLoop *>(loop)), G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        CloseAll();
    }
    if (closer_ != nullptr) {
        g_source_destroy(closer_);
        g_source_unref(closer_);
    }
    closer_ = nullptr;
    if (server_ != nullptr) {
        // Sessions outlive their connections; ending them ends their media.
        GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server_);
        gst_rtsp_session_pool_filter(
            pool, +[](GstRTSPSessionPool *, GstRTSPSession *, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
        g_object_unref(pool);
        g_object_unref(server_);
        server_ = nullptr;
        if (auth_ != nullptr) g_object_unref(auth_);
        auth_ = nullptr;
        if (clientThread_ != nullptr) gst_rtsp_thread_stop(clientThread_);
        clientThread_ = nullptr;
        // A client's thread may still be finishing a request, which can end
        // a media and call back into the cameras: wait until every one is done.
        gst_rtsp_thread_pool_cleanup();
    }
    for (auto &mount : mounts_) mount->Unprepared(nullptr);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
}

std::string RtspMissing() { return ""; }

std::unique_ptr<RtspService> StartRtsp(Channels &channels, RtspService::Settings settings, std::string *error) {
    auto server = std::make_unique<RtspServer>(channels, std::move(settings));
    if (!server->Start(error)) return nullptr;
    return server;
}

void RtspServer::Announce(const Reachable &, std::vector<std::string> *lines) const {
    lines->push_back(RtspRoot(settings_, port_) + "/");
}

std::string RtspServer::Addresses(const Reachable &, const std::string &channel) const {
    return ", " + RtspRoot(settings_, port_) + "/" + channel + " (sub stream: .../" + channel + "/sub)";
}

}  // namespace twincam::serve
