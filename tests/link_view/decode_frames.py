#!/usr/bin/python3
"""Decodes a view's frame channel as the page would: messages [u32 length LE][message]; type-1 frames
carry an AVC decoder configuration record (given to the decoder as its extradata) and length-prefixed
NAL units (one packet each). Prints "frames WIDTHxHEIGHT" for the pictures that came out.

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
pictures = []
for m in messages(open(sys.argv[1], "rb").read()):
    if m[0] != 1:
        continue
    n = m[3]
    at = 4 + n + 12
    (d,) = struct.unpack_from("<H", m, at)
    config = m[at + 2:at + 2 + d]
    payload = m[at + 2 + d:]
    if config:
        codec = av.CodecContext.create("h264", "r")
        codec.extradata = bytes(config)
    if codec is None:
        continue
    for frame in codec.decode(av.Packet(bytes(payload))):
        pictures.append(frame)
if codec is not None:
    for frame in codec.decode(None):
        pictures.append(frame)
sizes = {f"{f.width}x{f.height}" for f in pictures}
print(f"{len(pictures)} {','.join(sorted(sizes))}")
