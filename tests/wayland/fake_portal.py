#!/usr/bin/python3
"""A desktop portal of our own for the portal backend's tests, on the private session bus.

Implements RemoteDesktop + ScreenCast's request/response flow, and ScreenCast sessions of their
own (a browser's screen capture). Pictures come from the headless Mutter of the test session:
Start records every monitor (the first only, unless several were asked for) through Mutter's
ScreenCast and answers with those PipeWire nodes; OpenPipeWireRemote hands out a connection to
the session's PipeWire.

Each session's options and input calls are appended as JSON lines to the record file (argv[1]).
The behaviour for the next session is read from the mode file (argv[2]) at CreateSession:
  normal     a stored token it issued is honoured (no prompt); a new token each time
  reject     every token is refused: it prompts and issues a new one
  cancel     the user cancels the dialog (Start answers 1)
  nodevices  no input offered and none granted; pictures as usual
Prints "ready" once it owns its name.
"""
import json
import os
import socket
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL_PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>
"""


class Portal:
    def __init__(self, record_file, mode_file):
        self.record_file = record_file
        self.mode_file = mode_file
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.issued = set()  # tokens handed out and still honoured
        self.counter = 0
        self.sessions = {}
        self.mode = "normal"

    def record(self, entry):
        with open(self.record_file, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def read_mode(self):
        try:
            with open(self.mode_file, encoding="utf-8") as f:
                return f.read().strip() or "normal"
        except OSError:
            return "normal"

    def respond(self, sender, token, response, results):
        path = f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{token}"

        def emit():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return GLib.SOURCE_REMOVE

        GLib.idle_add(emit)
        return path

    # --- the portal's methods ---
    def create_session(self, sender, options):
        self.mode = self.read_mode()
        token = options.get("handle_token", "t")
        session_path = f"{PORTAL_PATH}/session/{sender[1:].replace('.', '_')}/{options['session_handle_token']}"
        reg = self.bus.register_object(session_path, Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0],
                                       self.on_session_call, None, None)
        self.sessions[session_path] = {"sender": sender, "registration": reg, "mutter": None, "options": {}}
        return self.respond(sender, token, 0, {"session_handle": GLib.Variant("s", session_path)})

    def select_devices(self, sender, session_path, options):
        s = self.sessions[session_path]
        s["options"]["types"] = options.get("types")
        s["options"]["persist_mode"] = options.get("persist_mode")
        s["options"]["restore_token"] = options.get("restore_token")
        return self.respond(sender, options["handle_token"], 0, {})

    def select_sources(self, sender, session_path, options):
        s = self.sessions[session_path]
        s["options"]["cursor_mode"] = options.get("cursor_mode")
        s["options"]["multiple"] = options.get("multiple")
        return self.respond(sender, options["handle_token"], 0, {})

    def start(self, sender, session_path, options):
        s = self.sessions[session_path]
        token = options["handle_token"]
        sent = s["options"].get("restore_token")
        restored = self.mode == "normal" and sent in self.issued
        entry = {"event": "start", "mode": self.mode, "prompted": not restored, **s["options"]}
        self.record(entry)
        if self.mode == "cancel":
            return self.respond(sender, token, 1, {})
        if sent:
            self.issued.discard(sent)  # a token is good for one restore; the answer carries the next
        self.counter += 1
        new_token = f"fake-token-{self.counter}"
        self.issued.add(new_token)
        devices = 0 if self.mode == "nodevices" else (s["options"].get("types") or 0)
        path = f"{PORTAL_PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        self.start_mutter(s, lambda streams: self.bus.emit_signal(
            sender, path, "org.freedesktop.portal.Request", "Response",
            GLib.Variant("(ua{sv})", (0, {
                "devices": GLib.Variant("u", devices),
                "streams": GLib.Variant("a(ua{sv})", streams),
                "restore_token": GLib.Variant("s", new_token),
                "persist_mode": GLib.Variant("u", s["options"].get("persist_mode") or 0),
            }))))
        return path

    def start_mutter(self, s, done):
        """Records every monitor through Mutter's ScreenCast; `done` gets the portal's stream list."""
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        conn = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        s["mutter"] = conn
        state = conn.call_sync("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                               "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None, None,
                               Gio.DBusCallFlags.NONE, 5000, None).unpack()
        sizes = {}
        for (info, modes, _props) in state[1]:
            for mode in modes:
                if mode[6].get("is-current"):
                    sizes[info[0]] = (mode[1], mode[2])
        monitors = []
        for logical in state[2]:
            connector = logical[5][0][0]
            monitors.append((connector, (logical[0], logical[1]), sizes[connector]))
        cast = conn.call_sync("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                              "org.gnome.Mutter.ScreenCast", "CreateSession", GLib.Variant("(a{sv})", ({},)),
                              None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        if not s["options"].get("multiple"):
            monitors = monitors[:1]
        pending = {}
        for connector, position, size in monitors:
            # The portal's cursor modes are bits (1 hidden, 2 embedded, 4 metadata), Mutter's an enum.
            cursor = {1: 0, 2: 1, 4: 2}.get(s["options"].get("cursor_mode") or 1, 0)
            stream = conn.call_sync("org.gnome.Mutter.ScreenCast", cast, "org.gnome.Mutter.ScreenCast.Session",
                                    "RecordMonitor",
                                    GLib.Variant("(sa{sv})", (connector, {"cursor-mode": GLib.Variant("u", cursor)})),
                                    None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            pending[stream] = (position, size, None)

        def on_added(_conn, _sender, path, _iface, _signal, params):
            position, size, _ = pending[path]
            pending[path] = (position, size, params.unpack()[0])
            if all(node is not None for (_, _, node) in pending.values()):
                done([(node, {"position": GLib.Variant("(ii)", position), "size": GLib.Variant("(ii)", size),
                              "source_type": GLib.Variant("u", 1)}) for (position, size, node) in pending.values()])

        conn.signal_subscribe("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream",
                              "PipeWireStreamAdded", None, None, Gio.DBusSignalFlags.NONE, on_added)
        conn.call_sync("org.gnome.Mutter.ScreenCast", cast, "org.gnome.Mutter.ScreenCast.Session", "Start", None,
                       None, Gio.DBusCallFlags.NONE, 5000, None)

    def close_session(self, path):
        s = self.sessions.pop(path, None)
        if not s:
            return
        self.bus.unregister_object(s["registration"])
        if s["mutter"]:
            s["mutter"].close_sync(None)  # ends Mutter's screencast with it
        self.record({"event": "closed"})

    def on_session_call(self, _conn, _sender, path, _iface, method, _params, invocation):
        if method == "Close":
            self.close_session(path)
        invocation.return_value(None)

    def on_call(self, _conn, sender, _path, iface, method, params, invocation):
        args = params.unpack()
        try:
            if method == "CreateSession":
                invocation.return_value(GLib.Variant("(o)", (self.create_session(sender, args[0]),)))
            elif method == "SelectDevices":
                invocation.return_value(GLib.Variant("(o)", (self.select_devices(sender, args[0], args[1]),)))
            elif method == "SelectSources":
                invocation.return_value(GLib.Variant("(o)", (self.select_sources(sender, args[0], args[1]),)))
            elif method == "Start":
                invocation.return_value(GLib.Variant("(o)", (self.start(sender, args[0], args[2]),)))
            elif method == "OpenPipeWireRemote":
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
                fds = Gio.UnixFDList.new()
                fds.append(sock.fileno())
                sock.close()
                invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
            elif method.startswith("Notify"):
                self.record({"event": method, "args": list(args[2:])})
                invocation.return_value(None)
            else:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
        except Exception as e:  # a fault of the fake shows in the test's log, not as a hang
            print(f"fake portal: {iface}.{method}: {e!r}", file=sys.stderr, flush=True)
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", repr(e))

    def on_property(self, _conn, _sender, _path, iface, name):
        if iface.endswith("RemoteDesktop"):
            if name == "AvailableDeviceTypes":
                return GLib.Variant("u", 0 if self.read_mode() == "nodevices" else 3)
            return GLib.Variant("u", 2)
        if name == "version":
            return GLib.Variant("u", 4)
        return GLib.Variant("u", 1 if name == "AvailableSourceTypes" else 7)

    def run(self):
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        for iface in node.interfaces:
            self.bus.register_object(PORTAL_PATH, iface, self.on_call, self.on_property, None)
        loop = GLib.MainLoop()

        def acquired(*_):
            print("ready", flush=True)

        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                       acquired, lambda *_: loop.quit())
        loop.run()


if __name__ == "__main__":
    Portal(sys.argv[1], sys.argv[2]).run()
