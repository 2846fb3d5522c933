#!/usr/bin/python3
# A private message bus with BlueZ's stand-in (python3-dbusmock's bluez5 template) as the system
# bus, driven by the tests over standard input: one JSON command a line, answered "ok" (with a JSON
# value) or "err <text>". The first line printed is "bus <address>".
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

import dbus

MOCK = 'org.freedesktop.DBus.Mock'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'


def bound_to_rig():
    # A child ends with the rig, however the rig ends (PR_SET_PDEATHSIG).
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(1, signal.SIGKILL)


def start():
    bus = subprocess.Popen(['/usr/bin/dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, preexec_fn=bound_to_rig)
    address = bus.stdout.readline().strip()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    mock = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', '--template', 'bluez5'], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=bound_to_rig)
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
    conn = dbus.bus.BusConnection(address)
    deadline = time.monotonic() + 30
    while not conn.name_has_owner('org.bluez'):
        if time.monotonic() > deadline or mock.poll() is not None:
            raise RuntimeError('the BlueZ stand-in did not start')
        time.sleep(0.02)
    return bus, mock, conn, address


def dev_path(address):
    return '/org/bluez/hci0/dev_' + address.replace(':', '_')


def obj(conn, path):
    return conn.get_object('org.bluez', path)


def props(conn, path, iface, values):
    obj(conn, path).UpdateProperties(iface, values, dbus_interface=MOCK)


def run(conn, cmd):
    op = cmd['op']
    root = obj(conn, '/')
    if op == 'adapter':
        root.AddAdapter('hci0', 'rig', dbus_interface='org.bluez.Mock')
        if not cmd.get('powered', True):
            props(conn, '/org/bluez/hci0', 'org.bluez.Adapter1', {'Powered': dbus.Boolean(False)})
        return None
    if op == 'power':
        props(conn, '/org/bluez/hci0', 'org.bluez.Adapter1', {'Powered': dbus.Boolean(cmd['on'])})
        return None
    if op == 'device':
        path = dev_path(cmd['address'])
        p = {'Address': dbus.String(cmd['address']), 'AddressType': dbus.String('random'),
             'Adapter': dbus.ObjectPath('/org/bluez/hci0'), 'Connected': dbus.Boolean(False),
             'ServicesResolved': dbus.Boolean(False), 'Paired': dbus.Boolean(False),
             'Alias': dbus.String(cmd.get('alias') or cmd['address'].replace(':', '-')),
             'UUIDs': dbus.Array(cmd.get('uuids', []), signature='s')}
        if cmd.get('name') is not None:
            p['Name'] = dbus.String(cmd['name'])
        if cmd.get('rssi') is not None:
            p['RSSI'] = dbus.Int16(cmd['rssi'])
        resolve = 'True' if cmd.get('resolve', True) else 'False'
        connect = ("self.UpdateProperties('%s', {'Connected': dbus.Boolean(True), "
                   "'ServicesResolved': dbus.Boolean(%s)})\n"
                   "self.props['%s']['ConnectCount'] = dbus.Int32(self.props['%s'].get('ConnectCount', 0) + 1)"
                   % (DEVICE, resolve, DEVICE, DEVICE))
        disconnect = ("self.UpdateProperties('%s', {'Connected': dbus.Boolean(False), "
                      "'ServicesResolved': dbus.Boolean(False)})\n"
                      "self.props['%s']['DisconnectCount'] = dbus.Int32(self.props['%s'].get('DisconnectCount', 0) + 1)"
                      % (DEVICE, DEVICE, DEVICE))
        root.AddObject(path, DEVICE, p, [('Connect', '', '', connect), ('Disconnect', '', '', disconnect)],
                       dbus_interface=MOCK)
        return None
    if op == 'gatt':
        base = dev_path(cmd['address'])
        for i, s in enumerate(cmd['services']):
            spath = '%s/service%04x' % (base, i + 1)
            root.AddObject(spath, SERVICE, {'UUID': dbus.String(s['uuid']), 'Primary': dbus.Boolean(s.get('primary', True)),
                                            'Device': dbus.ObjectPath(base)}, [], dbus_interface=MOCK)
            for j, c in enumerate(s.get('chars', [])):
                cpath = '%s/char%04x' % (spath, j + 1)
                read = "ret = self.props['%s']['Value']" % CHAR
                write = ("self.props['%s']['Value'] = dbus.Array(args[0], signature='y')\n"
                         "self.props['%s']['WriteType'] = dbus.String(args[1].get('type', ''))" % (CHAR, CHAR))
                start = "self.props['%s']['Notifying'] = dbus.Boolean(True)" % CHAR
                stop = "self.props['%s']['Notifying'] = dbus.Boolean(False)" % CHAR
                root.AddObject(cpath, CHAR, {'UUID': dbus.String(c['uuid']), 'Service': dbus.ObjectPath(spath),
                                             'Flags': dbus.Array(c.get('flags', ['read']), signature='s'),
                                             'Value': dbus.Array(bytes.fromhex(c.get('value', '')), signature='y'),
                                             'WriteType': dbus.String(''), 'Notifying': dbus.Boolean(False)},
                               [('ReadValue', 'a{sv}', 'ay', read), ('WriteValue', 'aya{sv}', '', write),
                                ('StartNotify', '', '', start), ('StopNotify', '', '', stop)], dbus_interface=MOCK)
        return None
    if op == 'notify':
        path = '%s/service%04x/char%04x' % (dev_path(cmd['address']), cmd['service'], cmd['char'])
        for k in range(cmd.get('count', 1)):
            value = bytes.fromhex(cmd['value']) if 'value' in cmd else k.to_bytes(4, 'big')
            props(conn, path, CHAR, {'Value': dbus.Array(value, signature='y')})
        return None
    if op == 'drop':
        props(conn, dev_path(cmd['address']), DEVICE, {'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})
        return None
    if op == 'get':
        v = obj(conn, cmd['path']).Get(cmd['iface'], cmd['name'], dbus_interface='org.freedesktop.DBus.Properties')
        if isinstance(v, dbus.Array) and v.signature == 'y':
            return bytes(v).hex()
        if isinstance(v, dbus.Boolean):
            return bool(v)
        return str(v)
    raise ValueError('unknown op ' + op)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    bus, mock, conn, address = start()
    print('bus ' + address, flush=True)
    try:
        for line in sys.stdin:
            try:
                print('ok ' + json.dumps(run(conn, json.loads(line))), flush=True)
            except Exception as e:  # the test reads the reason
                print('err ' + str(e).replace('\n', ' '), flush=True)
    finally:
        mock.kill()
        mock.wait()
        bus.kill()
        bus.wait()


if __name__ == '__main__':
    main()
