#!/usr/bin/python3
"""A desktop notification service for the tests: owns
org.freedesktop.Notifications on the session bus of DBUS_SESSION_BUS_ADDRESS
and appends one JSON line per Notify call to the record file (application,
summary, body and the caller's user id). Writes "ready" into the ready file
once it owns the name; runs until killed."""

import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    record_path, ready_path = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    counter = [0]

    def caller_uid(sender):
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixUser", GLib.Variant("(s)", (sender,)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _, _, summary, body, _, _, _ = params.unpack()
            counter[0] += 1
            with open(record_path, "a", encoding="utf-8") as out:
                out.write(json.dumps({"app": app, "summary": summary, "body": body, "uid": caller_uid(sender)}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "tessel-desk tests", "1", "1.2")))

    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def on_acquired(*_):
        with open(ready_path, "w", encoding="utf-8") as out:
            out.write("ready\n")

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_acquired,
                                   None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
