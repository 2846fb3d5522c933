"""The harness's coturn: it ends up on a port of its own even when another process takes the one first
chosen for it."""

import socket
import unittest
from unittest import mock

from velorn_e2e import processes, turn
from velorn_e2e.testing import skip_if_unavailable


class TurnPort(unittest.TestCase):
    def test_a_port_taken_before_coturn_binds_it_is_given_up_for_another(self):
        # Another process holds the first port chosen, on TCP or UDP alone, as if it took it between
        # the pick and coturn's bind.
        for kinds in (("tcp",), ("udp",), ("tcp", "udp")):
            with self.subTest(kinds=kinds):
                held = []
                for kind in kinds:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
                    s.bind(("127.0.0.1", held[0].getsockname()[1] if held else 0))
                    if kind == "tcp":
                        s.listen()
                    held.append(s)
                taken = held[0].getsockname()[1]
                picks = iter([taken])
                server = turn.TurnServer()
                try:
                    with mock.patch.object(turn, "free_port", lambda: next(picks, None) or processes.free_port()):
                        with skip_if_unavailable():
                            server.start()
                    self.assertNotEqual(server.port, taken)
                    pid = server._process.pid
                    self.assertIn(server.port, processes.listening_ports(pid))
                    self.assertIn(server.port, processes.udp_ports(pid))
                finally:
                    server.stop()
                    for s in held:
                        s.close()


if __name__ == "__main__":
    unittest.main()
