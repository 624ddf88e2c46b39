// RTSP from twincam-serve: rtsp://HOST:PORT/cam<ID> for every served
// camera, a mount each (rtsp_mount.h), and where the server records,
// rtsp://HOST:PORT/replay/cam<ID> for each recorded one (replay_mount.h).
// GStreamer's RTSP server runs on a main loop of its own, which accepts
// connections (from a long queue) and polices them (rtsp_connections.h);
// one more thread serves every connection's requests.
#ifndef TWINCAM_SERVE_RTSP_SERVER_H
#define TWINCAM_SERVE_RTSP_SERVER_H

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replay_mount.h"
#include "rtsp_connections.h"
#include "rtsp_mount.h"
#include "rtsp_service.h"

namespace twincam::serve {

class RtspServer : public RtspService {
public:
    RtspServer(Channels &channels, Settings settings);
    ~RtspServer() override;
    RtspServer(const RtspServer &) = delete;
    RtspServer &operator=(const RtspServer &) = delete;

    // Listens and serves every camera; false with *error.
    bool Start(std::string *error);
    int port() const override { return port_; }
    bool Answers(std::chrono::milliseconds timeout) const override;
    // Closes every client, stops every encoder, and the loop.
    void Stop() override;
    void Announce(const Reachable &at, std::vector<std::string> *lines) const override;
    std::string Addresses(const Reachable &at, const std::string &channel) const override;

private:
    bool Listen(std::string *error);
    bool TakeClientThread(std::string *error);
    bool SetUpAuth(std::string *error);
    void StartLoop();
    void Mount(Channel *channel, GstRTSPMountPoints *mounts);
    void MountReplay(int channel, GstRTSPMountPoints *mounts);
    GstRTSPStatusCode MayPlay(GstRTSPClient *client, GstRTSPContext *context);
    RtspMount *Serve(Channel *channel, H264Encoder *encoder, const std::string &path, GstRTSPMountPoints *mounts);
    void Connected(GstRTSPClient *client);
    void Playing(GstRTSPClient *client, GstRTSPContext *context, bool playing);
    void CloseAll();                       // on the connections' thread
    RtspMount *MountAt(const char *path);  // by the request's path
    ReplayMount *ReplayAt(const char *path);

    Channels &channels_;
    Settings settings_;
    int port_ = 0;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    GstRTSPServer *server_ = nullptr;
    GstRTSPAuth *auth_ = nullptr;  // with sign-in or TLS
    GstRTSPThread *clientThread_ = nullptr;  // serves every connection
    GSource *closer_ = nullptr;              // CutIdle's tick
    std::vector<std::unique_ptr<RtspMount>> mounts_;
    std::vector<std::unique_ptr<ReplayMount>> replays_;
    std::vector<Attachment> figures_;
    RtspConnections connections_;
    std::thread thread_;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_RTSP_SERVER_H
