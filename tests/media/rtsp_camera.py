#!/usr/bin/python3
"""A test camera: an RTSP server on 127.0.0.1 serving H.264 video and AAC audio
made from test sources, encoded once and shared by every client.

Prints the stream's URL (without credentials) as the first line of stdout, then
serves until it is killed. With --user and --password a client must give them
(basic authentication), e.g. rtsp://user:password@127.0.0.1:PORT/stream.

usage: rtsp_camera.py [--port N] [--user U --password P] [--width W --height H]
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

MOUNT = "/stream"


def launch_line(width, height):
    # Zero-latency x264 with a key frame every 25 frames (1 s at 25 fps), so a
    # client starts a playable stream within a second; SPS/PPS repeat with
    # every key frame for clients joining the shared media late.
    video = (
        "videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={width},height={height},framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=400 "
        "! rtph264pay name=pay0 pt=96 config-interval=-1"
    )
    audio = (
        "audiotestsrc is-live=true wave=sine "
        "! audio/x-raw,rate=48000,channels=1 ! audioconvert ! audioresample "
        "! avenc_aac ! rtpmp4gpay name=pay1 pt=97"
    )
    return f"( {video} {audio} )"


def refuse_seeking(pad, info):
    # Answered as it was made: a new seeking query says "not seekable".
    query = info.get_query()
    if query is None or query.type != Gst.QueryType.SEEKING:
        return Gst.PadProbeReturn.OK
    return Gst.PadProbeReturn.HANDLED


def on_media_configure(factory, media):
    # Every PLAY of a client asks the server to seek the media to the range
    # it names. The media is live and shared: a seek while other clients play
    # can hang the server's loop (seen with a few dozen clients on a loaded
    # machine), after which it answers nobody. Told the media cannot seek,
    # the server lets every client join the live stream where it is.
    element = media.get_element()
    for name in ("pay0", "pay1"):
        element.get_by_name(name).get_static_pad("src").add_probe(
            Gst.PadProbeType.QUERY_UPSTREAM, refuse_seeking)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    args = parser.parse_args()
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args.width, args.height))
    factory.set_shared(True)
    # Interleaved RTP over the RTSP connection only: the clients under test ask
    # for TCP, and no UDP ports are opened on the machine.
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)

    if args.user is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", "media.factory.access", True)
        permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(permissions)

    factory.connect("media-configure", on_media_configure)
    server.get_mount_points().add_factory(MOUNT, factory)
    if server.attach(None) == 0:
        print("rtsp_camera: cannot listen", file=sys.stderr)
        return 1
    print(f"rtsp://127.0.0.1:{server.get_bound_port()}{MOUNT}", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
