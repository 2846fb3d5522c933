"""Two instances in two network namespaces joined by a veth pair, as two machines on one LAN."""

import os
import socket
import subprocess
import threading
import unittest

from velorn_e2e import Instance
from velorn_e2e.accounts import sign_in
from velorn_e2e.netns import NetnsPair, in_netns
from velorn_e2e.sched_slice import INPUT_THREADS, SLICE_NS, SOUND_THREADS, kernel_takes_short_slice, slice_ns, threads_by_slice
from velorn_e2e.testing import E2ECase, skip_if_unavailable

USER = 61
A, B = 6101, 6102


class Namespaced(E2ECase):
    lan = None
    service_road = "bridge"

    @classmethod
    def start_instances(cls):
        with skip_if_unavailable():
            cls.lan = NetnsPair().create()
            if cls.service_road == "route":
                cls.lan.route_service(cls.service.port)
        cls.a = Instance("lan-a", service=cls.service, display=cls.display, netns=cls.lan.names[0],
                         service_road=cls.service_road)
        cls.b = Instance("lan-b", service=cls.service, display=cls.display, netns=cls.lan.names[1],
                         service_road=cls.service_road)
        cls.instances += [cls.a, cls.b]
        cls.a.start()
        cls.b.start()
        # The stand-in on this machine's loopback is reached from inside the namespaces.
        sign_in(cls.a, cls.service, USER, A)
        sign_in(cls.b, cls.service, USER, B)

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if cls.lan:
                cls.lan.remove()
                names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
                assert not any(n in names for n in cls.lan.names), "namespaces left behind"


class TwoMachines(Namespaced):

    def test_each_runs_in_its_own_namespace(self):
        for inst, name in ((self.a, self.lan.names[0]), (self.b, self.lan.names[1])):
            with self.subTest(inst.name):
                self.assertEqual(os.stat(f"/proc/{inst.pid}/ns/net").st_ino, os.stat(f"/run/netns/{name}").st_ino)
                self.assertEqual(inst.invoke("sync_config")["deviceId"], inst.device_id)

    def test_the_pair_carries_traffic_between_the_namespaces_only(self):
        with in_netns(self.lan.names[1]):
            listener = socket.socket()
        listener.bind((self.lan.addresses[1], 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        got = []
        t = threading.Thread(target=lambda: got.append(listener.accept()[0].recv(5)))
        t.start()
        with in_netns(self.lan.names[0]):
            client = socket.create_connection((self.lan.addresses[1], port), timeout=5)
        client.sendall(b"hello")
        t.join(5)
        client.close()
        listener.close()
        self.assertEqual(got, [b"hello"])
        # This machine's own namespace has no route to the pair.
        with self.assertRaises(OSError):
            socket.create_connection((self.lan.addresses[1], port), timeout=1)

    def test_the_short_slice_of_the_relaying_threads_stays_out_of_the_instances(self):
        # The launcher's bridges and the stand-in ask it; velorn, started by the launcher, must not
        # inherit it (what the benchmarks measure is velorn as it runs elsewhere): only its own input
        # threads ask it, each for itself.
        if not kernel_takes_short_slice():
            self.skipTest("this kernel takes no slice for SCHED_OTHER threads (6.12 and later do)")
        self.assertEqual(slice_ns(self.service.pid), SLICE_NS, "the stand-in's event loop")
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                launcher = parent_of(inst.pid)
                slices = {slice_ns(launcher, int(t)) for t in os.listdir(f"/proc/{launcher}/task")}
                self.assertIn(SLICE_NS, slices, "the launcher's bridge pumps")
                self.assertNotEqual(slice_ns(inst.pid), SLICE_NS, "velorn's main thread")
                short, names = threads_by_slice(inst.pid)
                self.assertIn("velorn-kvm", short)  # the KVM sessions' runtime starts with the application
                self.assertEqual(short - SOUND_THREADS, names & INPUT_THREADS, sorted(names))


class TwoMachinesOnTheKernelRoad(Namespaced):
    """The stand-in reached from the namespaces by the kernel alone (NetnsPair.route_service)."""

    service_road = "route"

    def test_each_reaches_the_stand_in_by_its_own_road_without_a_bridge(self):
        port = self.service.port
        for inst, name, (inside, _) in zip((self.a, self.b), self.lan.names, self.lan.service_addresses):
            with self.subTest(inst.name):
                self.assertEqual(inst.invoke("sync_config")["deviceId"], inst.device_id)
                listening = subprocess.run(["ip", "netns", "exec", name, "ss", "-Htln", f"sport = :{port}"],
                                           capture_output=True, text=True, check=True).stdout
                self.assertEqual(listening.strip(), "", "a bridge listens for the stand-in in the namespace")
                with in_netns(name):
                    client = socket.socket()
                with client:
                    client.connect(("127.0.0.1", port))
                    # The stand-in's end of it, in this namespace, has the namespace's road address.
                    peers = subprocess.run(["ss", "-Htn", "state", "established", f"sport = :{port}"],
                                           capture_output=True, text=True, check=True).stdout.split()
                    self.assertIn(inside, [p.rpartition(":")[0] for p in peers])

    def test_the_stand_in_is_not_served_on_the_roads_addresses(self):
        for _, outside in self.lan.service_addresses:
            with self.subTest(outside), self.assertRaises(ConnectionRefusedError):
                socket.create_connection((outside, self.service.port), timeout=5)


def parent_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[1])


def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check()


if __name__ == "__main__":
    unittest.main()
