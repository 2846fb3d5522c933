#!/usr/bin/python3
"""Decodes a view's frame channel as the page would: messages [u32 length LE][message]; type-1 frames
of codec 0 carry an AVC decoder configuration record (given to the decoder as its extradata) and
length-prefixed NAL units (one packet each), those of codec 1 a VP8 frame; a key frame of another
codec than the decoder's opens a new decoder. Prints "frames WIDTHxHEIGHT" for the pictures that came
out.

  decode_frames.py FILE
"""

import struct
import sys

import av


def messages(data):
    at = 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        yield data[at + 4:at + 4 + n]
        at += 4 + n


codec = None
codec_name = None
pictures = []


def flush():
    if codec is not None:
        pictures.extend(codec.decode(None))


for m in messages(open(sys.argv[1], "rb").read()):
    if m[0] != 1:
        continue
    key = m[1] & 1
    name = "vp8" if m[2] == 1 else "h264"
    n = m[3]
    at = 4 + n + 12
    (d,) = struct.unpack_from("<H", m, at)
    config = m[at + 2:at + 2 + d]
    payload = m[at + 2 + d:]
    if name == "h264" and config:
        flush()
        codec = av.CodecContext.create("h264", "r")
        codec.extradata = bytes(config)
        codec_name = name
    elif name == "vp8" and key and codec_name != "vp8":
        flush()
        codec = av.CodecContext.create("vp8", "r")
        codec_name = name
    if codec is None or codec_name != name:
        continue
    for frame in codec.decode(av.Packet(bytes(payload))):
        pictures.append(frame)
flush()
sizes = {f"{f.width}x{f.height}" for f in pictures}
print(f"{len(pictures)} {','.join(sorted(sizes))}")
