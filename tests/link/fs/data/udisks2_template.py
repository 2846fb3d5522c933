'''A small UDisks2 stand-in for python3-dbusmock: block devices with mounted file systems on drives.

AddVolume(name, uuid, label, fstype, mount, removable, bus, system, readonly) adds the drive
/org/freedesktop/UDisks2/drives/<name> and the block device /org/freedesktop/UDisks2/block_devices/<name>.
SetHardware(name, serial, size): the drive's serial number and the block device's size in bytes.
SetBusy(name, busy): Unmount fails with DeviceBusy while set. The drive's MockEjected property
turns true when Eject or PowerOff is called.
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

BLOCK = 'org.freedesktop.UDisks2.Block'
FILESYSTEM = 'org.freedesktop.UDisks2.Filesystem'
DRIVE = 'org.freedesktop.UDisks2.Drive'


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'Version': '2.9.4'}, signature='sv'))


def as_bytes(text):
    return dbus.Array([dbus.Byte(b) for b in text.encode() + b'\0'], signature='y')


def unmount(self, options):
    fs = self.props[FILESYSTEM]
    if getattr(self, 'busy', False):
        raise dbus.exceptions.DBusException('Target is busy', name='org.freedesktop.UDisks2.Error.DeviceBusy')
    if len(fs['MountPoints']) == 0:
        raise dbus.exceptions.DBusException('Not mounted', name='org.freedesktop.UDisks2.Error.NotMounted')
    fs['MountPoints'] = dbus.Array([], signature='ay')


def ejected(self, options):
    self.props[DRIVE]['MockEjected'] = True


@dbus.service.method(MOCK_IFACE, in_signature='sssssbsbb', out_signature='s')
def AddVolume(self, name, uuid, label, fstype, mount, removable, bus, system, readonly):
    drive = '/org/freedesktop/UDisks2/drives/' + name
    block = '/org/freedesktop/UDisks2/block_devices/' + name
    self.AddObject(drive, DRIVE, {
        'Removable': dbus.Boolean(removable),
        'MediaRemovable': dbus.Boolean(removable),
        'ConnectionBus': bus,
        'Ejectable': dbus.Boolean(removable),
        'CanPowerOff': dbus.Boolean(True),
        'MockEjected': dbus.Boolean(False),
    }, [])
    mockobject.objects[drive].AddMethod(DRIVE, 'Eject', 'a{sv}', '', ejected)
    mockobject.objects[drive].AddMethod(DRIVE, 'PowerOff', 'a{sv}', '', ejected)
    self.AddObject(block, BLOCK, {
        'Device': as_bytes('/dev/' + name),
        'Drive': dbus.ObjectPath(drive),
        'IdUUID': uuid,
        'IdLabel': label,
        'IdType': fstype,
        'ReadOnly': dbus.Boolean(readonly),
        'HintSystem': dbus.Boolean(system),
        'HintIgnore': dbus.Boolean(False),
    }, [])
    obj = mockobject.objects[block]
    mounts = [dbus.Array(list(as_bytes(mount)), signature='y')] if mount else []
    obj.AddProperties(FILESYSTEM, dbus.Dictionary({'MountPoints': dbus.Array(mounts, signature='ay')},
                                                  signature='sv'))
    obj.AddMethod(FILESYSTEM, 'Unmount', 'a{sv}', '', unmount)
    return block


@dbus.service.method(MOCK_IFACE, in_signature='sst', out_signature='')
def SetHardware(self, name, serial, size):
    mockobject.objects['/org/freedesktop/UDisks2/drives/' + name].props[DRIVE]['Serial'] = serial
    mockobject.objects['/org/freedesktop/UDisks2/block_devices/' + name].props[BLOCK]['Size'] = dbus.UInt64(size)


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetBusy(self, name, busy):
    mockobject.objects['/org/freedesktop/UDisks2/block_devices/' + name].busy = busy


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveVolume(self, name):
    self.RemoveObject('/org/freedesktop/UDisks2/block_devices/' + name)
    self.RemoveObject('/org/freedesktop/UDisks2/drives/' + name)
