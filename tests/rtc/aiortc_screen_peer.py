#!/usr/bin/python3
"""A bare receiving peer made of aiortc for the video tracks of the screen: it takes the sender's offer
(its candidates inside) as {"offer": sdp} on standard input, answers with {"answer": sdp}, decodes the
pictures of the first video track with aiortc's H.264 decoder (python3-av) and reports on standard
output:

  {"sps": {"profile_idc": n, "constraints": n, "level_idc": n}}  the first sequence parameter set seen
  {"picture": {"w": w, "h": h, "at": [[r, g, b], ...], "pts": n, "t": s}}
                                                                 decoded pictures, the colours at the
                                                                 points the offer line named ("points"),
                                                                 the RTP timestamp and the arrival time
                                                                 in seconds on this process's clock
  {"key": n}                                                     an access unit with an IDR picture came,
                                                                 its RTP timestamp n
  {"pli": n}                                                     after the test asked {"pli": n}: n
                                                                 picture loss indications were sent
Input {"stop": true} ends it.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import h264

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

WAIT = 30  # a guard against a hang, never a timing check


def out(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def first_sps(data):
    """profile_idc, constraint byte and level_idc of the first SPS of an Annex B access unit."""
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 6 >= len(data):
            return None
        if data[i + 3] & 0x1F == 7:
            return {"profile_idc": data[i + 4], "constraints": data[i + 5], "level_idc": data[i + 6]}
        i += 3


seen_sps = False
decode = h264.H264Decoder.decode


def has_idr(data):
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(data):
            return False
        if data[i + 3] & 0x1F == 5:
            return True
        i += 3


def watching_decode(self, encoded_frame):
    global seen_sps
    if has_idr(bytes(encoded_frame.data)):
        out({"key": encoded_frame.timestamp})
    if not seen_sps:
        sps = first_sps(bytes(encoded_frame.data))
        if sps:
            seen_sps = True
            out({"sps": sps})
    return decode(self, encoded_frame)


h264.H264Decoder.decode = watching_decode


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = RTCPeerConnection()
    tracks = asyncio.Queue()
    pc.on("track", lambda track: tracks.put_nowait(track))

    line = json.loads(await asyncio.wait_for(reader.readline(), WAIT))
    points = line.get("points", [])
    await pc.setRemoteDescription(RTCSessionDescription(line["offer"], "offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    out({"answer": pc.localDescription.sdp})

    track = await asyncio.wait_for(tracks.get(), WAIT)
    stop = asyncio.Event()

    async def commands():
        while True:
            raw = await reader.readline()
            if not raw:
                stop.set()
                return
            cmd = json.loads(raw)
            if cmd.get("stop"):
                stop.set()
                return
            if "pli" in cmd:
                receiver = next(t.receiver for t in pc.getTransceivers() if t.receiver.track is track)
                ssrc = next(iter(receiver._RTCRtpReceiver__remote_streams))
                for _ in range(cmd["pli"]):
                    await receiver._send_rtcp_pli(ssrc)
                out({"pli": cmd["pli"]})

    async def pictures():
        while not stop.is_set():
            frame = await asyncio.wait_for(track.recv(), WAIT)
            at = []
            if points:
                rgb = frame.to_ndarray(format="rgb24")
                at = [[int(c) for c in rgb[y][x]] for x, y in points if y < frame.height and x < frame.width]
            out({"picture": {"w": frame.width, "h": frame.height, "at": at, "pts": frame.pts,
                             "t": loop.time()}})

    pictures_task = asyncio.ensure_future(pictures())
    await commands()
    pictures_task.cancel()
    await pc.close()


asyncio.run(main())
