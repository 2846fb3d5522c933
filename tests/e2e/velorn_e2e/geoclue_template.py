"""python3-dbusmock template: a GeoClue2 whose every client, once started, reports one fixed place
(parameters "latitude", "longitude", "accuracy" in degrees and metres)."""

import time

import dbus
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = "org.freedesktop.GeoClue2"
MAIN_OBJ = "/org/freedesktop/GeoClue2/Manager"
MAIN_IFACE = "org.freedesktop.GeoClue2.Manager"
SYSTEM_BUS = True

CLIENT_IFACE = "org.freedesktop.GeoClue2.Client"
LOCATION_IFACE = "org.freedesktop.GeoClue2.Location"


def load(mock, parameters):
    place = {k: float(parameters.get(k, 0.0)) for k in ("latitude", "longitude", "accuracy")}
    clients = [0]

    def start(client):
        path = client.path + "/location"
        if path not in mockobject.objects:
            client.AddObject(path, LOCATION_IFACE, {
                "Latitude": dbus.Double(place["latitude"]), "Longitude": dbus.Double(place["longitude"]),
                "Accuracy": dbus.Double(place["accuracy"]), "Altitude": dbus.Double(-1.7976931348623157e308),
                "Speed": dbus.Double(-1.0), "Heading": dbus.Double(-1.0), "Description": "",
                "Timestamp": dbus.Struct((dbus.UInt64(int(time.time())), dbus.UInt64(0)), signature="tt"),
            }, [])
        client.props[CLIENT_IFACE]["Location"] = dbus.ObjectPath(path)
        client.props[CLIENT_IFACE]["Active"] = dbus.Boolean(True)

        def updated():
            client.EmitSignal(CLIENT_IFACE, "LocationUpdated", "oo", [dbus.ObjectPath("/"), dbus.ObjectPath(path)])
            return False
        GLib.idle_add(updated)

    def stop(client):
        client.props[CLIENT_IFACE]["Active"] = dbus.Boolean(False)

    def get_client(manager):
        clients[0] += 1
        path = f"/org/freedesktop/GeoClue2/Client/{clients[0]}"
        manager.AddObject(path, CLIENT_IFACE, {
            "DesktopId": "", "RequestedAccuracyLevel": dbus.UInt32(0), "DistanceThreshold": dbus.UInt32(0),
            "TimeThreshold": dbus.UInt32(0), "Active": dbus.Boolean(False), "Location": dbus.ObjectPath("/"),
        }, [("Start", "", "", start), ("Stop", "", "", stop)])
        return dbus.ObjectPath(path)

    mock.AddProperties(MAIN_IFACE, {"InUse": dbus.Boolean(False), "AvailableAccuracyLevel": dbus.UInt32(8)})
    mock.AddMethods(MAIN_IFACE, [
        ("GetClient", "", "o", get_client),
        ("CreateClient", "", "o", get_client),
        ("DeleteClient", "o", "", lambda manager, path: None),
        ("AddAgent", "s", "", lambda manager, name: None),
    ])
