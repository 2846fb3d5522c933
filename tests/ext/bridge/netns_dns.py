"""A DNS server for the net.fetch tests, run inside the test's network namespace:
    netns_dns.py --address A --public P --private Q
answers A queries for rebind.test with P the first time and Q every later time, for private.test with
Q, and nothing else (NXDOMAIN); AAAA queries get no records. Prints "ready" once it listens on A:53."""

import argparse
import socket

from dnslib import QTYPE, RCODE, RR, A, DNSRecord


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--public", required=True)
    parser.add_argument("--private", required=True)
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, 53))
    print("ready", flush=True)
    answered = 0
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            query = DNSRecord.parse(data)
        except Exception:
            continue
        reply = query.reply()
        name = str(query.q.qname).rstrip(".").lower()
        if name not in ("rebind.test", "private.test"):
            reply.header.rcode = RCODE.NXDOMAIN
        elif query.q.qtype == QTYPE.A:
            address = args.public if name == "rebind.test" and answered == 0 else args.private
            if name == "rebind.test":
                answered += 1
            reply.add_answer(RR(query.q.qname, QTYPE.A, rdata=A(address), ttl=0))
        sock.sendto(reply.pack(), peer)


if __name__ == "__main__":
    main()
