"""An RTSP server that takes RECORD (GStreamer's), as a central server
would: what is pushed to rtsp://127.0.0.1:PORT/live is decoded to 8-bit
gray frames appended to OUT. With USER and PASSWORD, it asks for them.
    python3 rtsp_receiver.py PORT OUT [USER PASSWORD]
Prints "ready" once it listens."""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main(port, out, user=None, password=None):
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
    factory.set_launch("( rtph264depay name=depay0 ! avdec_h264 ! videoconvert ! video/x-raw,format=GRAY8 ! "
                       "filesink location=%s append=true )" % out)
    factory.set_latency(0)
    if user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "pusher")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("pusher", "media.factory.access", True)
        permissions.add_permission_for_role("pusher", "media.factory.construct", True)
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory("/live", factory)
    server.attach(None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(*sys.argv[1:])
