#!/usr/bin/python3
"""A bare receiving peer made of aiortc for the video tracks of the screen: it takes the sender's offer
(its candidates inside) as {"offer": sdp} on standard input, answers with {"answer": sdp}, decodes the
pictures of the first video track with aiortc's H.264 decoder (python3-av) and reports on standard
output:

  {"sps": {"profile_idc": n, "constraints": n, "level_idc": n, "colour": c}}
                                                                 the first sequence parameter set seen;
                                                                 c: {"primaries": n, "transfer": n,
                                                                 "matrix": n, "full_range": b} from its
                                                                 VUI, null where it says none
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


class Bits:
    """Reads an RBSP (emulation prevention bytes removed) bit by bit, exp-Golomb codes too."""

    def __init__(self, rbsp):
        self.data, self.at = rbsp, 0

    def u(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | ((self.data[self.at >> 3] >> (7 - (self.at & 7))) & 1)
            self.at += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


def sps_colour(payload):
    """The colour description of an SPS of a profile without chroma fields (Baseline, Main, Extended):
    {"primaries", "transfer", "matrix", "full_range"}, or None where the VUI gives none."""
    rbsp = bytearray()
    zeros = 0
    for b in payload:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        rbsp.append(b)
        zeros = zeros + 1 if b == 0 else 0
    r = Bits(bytes(rbsp))
    r.u(24)  # profile, constraints, level
    r.ue()  # seq_parameter_set_id
    r.ue()  # log2_max_frame_num_minus4
    poc_type = r.ue()
    if poc_type == 0:
        r.ue()
    elif poc_type == 1:
        r.u(1)
        r.ue()
        r.ue()
        for _ in range(r.ue()):
            r.ue()
    r.ue()  # max_num_ref_frames
    r.u(1)
    r.ue()  # pic_width_in_mbs_minus1
    r.ue()  # pic_height_in_map_units_minus1
    if r.u(1) == 0:  # frame_mbs_only_flag
        r.u(1)
    r.u(1)  # direct_8x8_inference_flag
    if r.u(1):  # frame_cropping_flag
        for _ in range(4):
            r.ue()
    if not r.u(1):  # vui_parameters_present_flag
        return None
    if r.u(1) and r.u(8) == 255:  # aspect ratio, extended
        r.u(32)
    if r.u(1):  # overscan_info_present_flag
        r.u(1)
    if not r.u(1):  # video_signal_type_present_flag
        return None
    r.u(3)
    full_range = bool(r.u(1))
    if not r.u(1):  # colour_description_present_flag
        return {"primaries": 2, "transfer": 2, "matrix": 2, "full_range": full_range}
    return {"primaries": r.u(8), "transfer": r.u(8), "matrix": r.u(8), "full_range": full_range}


def first_sps(data):
    """profile_idc, constraint byte, level_idc and colour description of the first SPS of an Annex B
    access unit."""
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 6 >= len(data):
            return None
        if data[i + 3] & 0x1F == 7:
            end = data.find(b"\x00\x00\x01", i + 3)
            payload = data[i + 4:end if end >= 0 else len(data)]
            return {"profile_idc": data[i + 4], "constraints": data[i + 5], "level_idc": data[i + 6],
                    "colour": sps_colour(payload)}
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
                # The pictures' SSRC: the retransmission stream's one counts among the streams heard.
                rtx = receiver._RTCRtpReceiver__rtx_ssrc
                ssrc = next(s for s in receiver._RTCRtpReceiver__remote_streams if s not in rtx)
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
