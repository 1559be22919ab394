#!/usr/bin/python3
"""Reads and works the window through its accessibility tree (AT-SPI over D-Bus), as a
screen reader does, for the window tests.

usage: atspi.py dump            one line per object: depth, role, name, description,
                                with tabs between and line breaks written as \\n
       atspi.py press NAME      runs the action of the push button named NAME

The session bus is DBUS_SESSION_BUS_ADDRESS; the program under test runs with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same bus. Waits up to 10 s for the program.
"""
import sys
import time

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
PROPERTIES = "org.freedesktop.DBus.Properties"


def connect():
    session = dbus.SessionBus()
    bus = session.get_object("org.a11y.Bus", "/org/a11y/bus")
    return dbus.bus.BusConnection(str(bus.GetAddress(dbus_interface="org.a11y.Bus")))


def walk(a11y, name, path, depth, found):
    node = a11y.get_object(name, path)
    role = str(node.GetRoleName(dbus_interface=ACCESSIBLE))
    text = str(node.Get(ACCESSIBLE, "Name", dbus_interface=PROPERTIES))
    description = str(node.Get(ACCESSIBLE, "Description", dbus_interface=PROPERTIES))
    found.append((depth, role, text, description, name, path))
    for child_name, child_path in node.GetChildren(dbus_interface=ACCESSIBLE):
        walk(a11y, str(child_name), str(child_path), depth + 1, found)


def tree(a11y):
    deadline = time.monotonic() + 10
    while True:
        root = a11y.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        found = []
        for name, path in root.GetChildren(dbus_interface=ACCESSIBLE):
            walk(a11y, str(name), str(path), 0, found)
        if any(role == "push button" for _, role, *_ in found) or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def main():
    a11y = connect()
    found = tree(a11y)
    if sys.argv[1:] == ["dump"]:
        for depth, role, text, description, _, _ in found:
            print(f"{depth}\t{role}\t{escape(text)}\t{escape(description)}")
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "press":
        for _, role, text, _, name, path in found:
            if role == "push button" and text == sys.argv[2]:
                a11y.get_object(name, path).DoAction(0, dbus_interface="org.a11y.atspi.Action")
                return 0
        print(f"no push button named {sys.argv[2]!r}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
