#!/usr/bin/python3
"""A sending peer of another WebRTC stack (aiortc): it offers one H.264 video track made from ffmpeg's
test pattern and keeps sending until its standard input closes.

Standard output: {"offer": sdp} once ICE gathering is done; standard input: {"answer": sdp}.

  aiortc_h264_sender.py WIDTH HEIGHT
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer

# Loopback only: no check ever goes to another address of this machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def out(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


async def main(width, height):
    player = MediaPlayer(f"testsrc=size={width}x{height}:rate=30", format="lavfi")
    pc = RTCPeerConnection()
    transceiver = pc.addTransceiver(player.video, direction="sendonly")
    h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
    transceiver.setCodecPreferences(h264)
    await pc.setLocalDescription(await pc.createOffer())
    out({"offer": pc.localDescription.sdp})

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        record = json.loads(line)
        if "answer" in record:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=record["answer"], type="answer"))
    await pc.close()
    player.video.stop()


asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
