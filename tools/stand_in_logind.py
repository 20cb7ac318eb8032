#!/usr/bin/env python3
"""A stand-in system bus with systemd-logind on it, for the tests of the pause while the computer is in use.
Written from the D-Bus wire format and logind's documented interface alone (python standard library), sharing
no code with the client, which reaches it through DBUS_SYSTEM_BUS_ADDRESS=unix:path=<socket>.

It is the bus daemon and logind at once: it answers the connection's authentication (EXTERNAL) and Hello, and
as org.freedesktop.login1 the properties of its manager and of each session (GetAll), and ListSessions.
Scripting (from a test in the same process):
    bus = Logind(path).start()
    bus.manager.update(IdleHint=True, IdleSinceHint=microseconds, BlockInhibited="handle-lid-switch:idle")
    bus.sessions["3"] = {"Type": "x11", "IdleHint": False, "IdleSinceHint": 0}   # or "tty", "unspecified"
    bus.mode = "silent"      # read every call, answer none;  "down": drop every connection at once
    bus.calls                # (interface, member, path) of every call, in order
    bus.stop()
"""
import os
import socket
import struct
import threading

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
PATH, INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL, DESTINATION, SENDER, SIGNATURE = 1, 2, 3, 4, 5, 6, 7, 8
ALIGNMENT = {"y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8, "s": 4, "o": 4, "g": 1,
             "v": 1, "a": 4, "(": 8, "{": 8, "h": 4}
FIXED = {"y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q", "t": "Q", "d": "d", "h": "I"}
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"


def first_type(signature, i=0):
    """The end of the complete type that starts at signature[i]."""
    c = signature[i]
    if c == "a":
        return first_type(signature, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        i += 1
        while signature[i] != close:
            i = first_type(signature, i)
        return i + 1
    return i + 1


def split_types(signature):
    types, i = [], 0
    while i < len(signature):
        end = first_type(signature, i)
        types.append(signature[i:end])
        i = end
    return types


class Writer:
    """Little-endian marshalling; offsets count from the start of the message, as alignment does."""

    def __init__(self, start=0):
        self.data = bytearray()
        self.start = start

    def pad(self, alignment):
        while (self.start + len(self.data)) % alignment:
            self.data.append(0)

    def write(self, signature, value):
        c = signature[0]
        self.pad(ALIGNMENT[c])
        if c in FIXED:
            self.data += struct.pack("<" + FIXED[c], int(value) if c == "b" else value)
        elif c in "so":
            raw = value.encode()
            self.data += struct.pack("<I", len(raw)) + raw + b"\0"
        elif c == "g":
            raw = value.encode()
            self.data += bytes([len(raw)]) + raw + b"\0"
        elif c == "v":
            inner, item = value
            self.write("g", inner)
            self.write(inner, item)
        elif c == "a":
            element = signature[1:]
            at = len(self.data)
            self.data += b"\0\0\0\0"
            self.pad(ALIGNMENT[element[0]])
            begin = len(self.data)
            for item in value:
                self.write(element, item)
            struct.pack_into("<I", self.data, at, len(self.data) - begin)
        elif c in "({":
            for inner, item in zip(split_types(signature[1:-1]), value):
                self.write(inner, item)
        else:
            raise ValueError("cannot marshal %r" % signature)


class Reader:
    def __init__(self, data, offset=0):
        self.data = data
        self.offset = offset

    def pad(self, alignment):
        self.offset = (self.offset + alignment - 1) // alignment * alignment

    def read(self, signature):
        c = signature[0]
        self.pad(ALIGNMENT[c])
        if c in FIXED:
            code = "<" + FIXED[c]
            (value,) = struct.unpack_from(code, self.data, self.offset)
            self.offset += struct.calcsize(code)
            return bool(value) if c == "b" else value
        if c in "so":
            (length,) = struct.unpack_from("<I", self.data, self.offset)
            value = self.data[self.offset + 4:self.offset + 4 + length].decode()
            self.offset += 4 + length + 1
            return value
        if c == "g":
            length = self.data[self.offset]
            value = self.data[self.offset + 1:self.offset + 1 + length].decode()
            self.offset += 1 + length + 1
            return value
        if c == "v":
            inner = self.read("g")
            return inner, self.read(inner)
        if c == "a":
            (length,) = struct.unpack_from("<I", self.data, self.offset)
            self.offset += 4
            self.pad(ALIGNMENT[signature[1]])
            end, items = self.offset + length, []
            while self.offset < end:
                items.append(self.read(signature[1:]))
            return items
        if c in "({":
            return tuple(self.read(inner) for inner in split_types(signature[1:-1]))
        raise ValueError("cannot read %r" % signature)


def message(kind, serial, fields, signature="", values=()):
    body = Writer()
    for inner, value in zip(split_types(signature), values):
        body.write(inner, value)
    if signature:
        fields = fields + [(SIGNATURE, ("g", signature))]
    header = Writer()
    for code, value in (("y", ord("l")), ("y", kind), ("y", 0), ("y", 1), ("u", len(body.data)), ("u", serial)):
        header.write(code, value)
    header.write("a(yv)", fields)
    header.pad(8)
    return bytes(header.data + body.data)


class Logind:
    def __init__(self, path):
        self.path = path
        self.manager = {"IdleHint": True, "IdleSinceHint": 0, "BlockInhibited": "handle-power-key:handle-lid-switch"}
        self.sessions = {}
        self.mode = "up"
        self.calls = []
        self.lock = threading.Lock()
        self.connections = []
        self.serial = 0

    def start(self):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        os.chmod(self.path, 0o666)
        self.listener.listen(16)
        self.stopping = False
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()
        return self

    def stop(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.drop()
        self.acceptor.join(10)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def drop(self):
        """Ends every connection (the bus or logind restarted)."""
        with self.lock:
            connections, self.connections = self.connections, []
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.mode == "down":
                conn.close()
                continue
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            rest = self._authenticate(conn)
            while rest is not None and not self.stopping:
                rest = self._one_message(conn, rest)
        except OSError:
            pass
        finally:
            conn.close()

    def _lines(self, conn, buffer):
        while b"\r\n" not in buffer:
            chunk = conn.recv(4096)
            if not chunk:
                return None, None
            buffer += chunk
        line, _, buffer = buffer.partition(b"\r\n")
        return line, buffer

    def _authenticate(self, conn):
        buffer = conn.recv(1)
        if buffer != b"\0":
            return None
        buffer = b""
        while True:
            line, buffer = self._lines(conn, buffer)
            if line is None:
                return None
            if line.startswith(b"AUTH EXTERNAL "):
                conn.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
            elif line.startswith(b"AUTH EXTERNAL") or line.startswith(b"AUTH"):
                conn.sendall(b"DATA\r\n")
            elif line.startswith(b"DATA"):
                conn.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
            elif line == b"NEGOTIATE_UNIX_FD":
                conn.sendall(b"AGREE_UNIX_FD\r\n")
            elif line == b"BEGIN":
                return buffer
            else:
                conn.sendall(b"ERROR\r\n")

    def _receive(self, conn, buffer, size):
        while len(buffer) < size:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            buffer += chunk
        return buffer

    def _one_message(self, conn, buffer):
        buffer = self._receive(conn, buffer, 16)
        if buffer is None:
            return None
        if buffer[0:1] != b"l":
            raise OSError("only little-endian messages are spoken here")
        body_length, serial, fields_length = struct.unpack_from("<III", buffer, 4)
        header_end = (16 + fields_length + 7) // 8 * 8
        buffer = self._receive(conn, buffer, header_end + body_length)
        if buffer is None:
            return None
        fields = {code: value for code, (_, value) in Reader(buffer, 12).read("a(yv)")}
        body = buffer[header_end:header_end + body_length]
        if buffer[1] == METHOD_CALL:
            self._call(conn, serial, fields, body)
        return buffer[header_end + body_length:]

    def _reply(self, conn, serial, signature="", values=(), error=None):
        with self.lock:
            self.serial += 1
            mine = self.serial
        fields = [(REPLY_SERIAL, ("u", serial)), (DESTINATION, ("s", ":1.1")), (SENDER, ("s", ":1.0"))]
        if error is not None:
            fields.append((ERROR_NAME, ("s", error)))
            conn.sendall(message(ERROR, mine, fields, "s", (error,)))
        else:
            conn.sendall(message(METHOD_RETURN, mine, fields, signature, values))

    def _call(self, conn, serial, fields, body):
        interface, member, path = fields.get(INTERFACE), fields.get(MEMBER), fields.get(PATH)
        destination = fields.get(DESTINATION)
        with self.lock:
            self.calls.append((interface, member, path))
        if destination == "org.freedesktop.DBus":
            if member == "Hello":
                self._reply(conn, serial, "s", (":1.1",))
            else:
                self._reply(conn, serial, error="org.freedesktop.DBus.Error.UnknownMethod")
            return
        if self.mode == "silent":
            return
        if destination != "org.freedesktop.login1":
            self._reply(conn, serial, error="org.freedesktop.DBus.Error.ServiceUnknown")
            return
        properties = self._properties(path)
        signature = fields.get(SIGNATURE, "")
        if properties is None:
            self._reply(conn, serial, error="org.freedesktop.DBus.Error.UnknownObject")
        elif interface == PROPERTIES and member == "GetAll" and signature == "s":
            asked = Reader(body).read("s")
            mine = MANAGER if path == MANAGER_PATH else SESSION
            self._reply(conn, serial, "a{sv}", (list(properties.items()) if asked == mine else [],))
        elif interface == MANAGER and member == "ListSessions" and path == MANAGER_PATH:
            with self.lock:
                listed = [(sid, 1000, "tester", "seat0" if s.get("Type") in ("x11", "wayland") else "",
                           "%s/session/_3%s" % (MANAGER_PATH, sid)) for sid, s in self.sessions.items()]
            self._reply(conn, serial, "a(susso)", (listed,))
        else:
            self._reply(conn, serial, error="org.freedesktop.DBus.Error.UnknownMethod")

    def _properties(self, path):
        """The properties of the object at path with their types, among others logind has, or None."""
        with self.lock:
            if path == MANAGER_PATH:
                m = self.manager
                return {"EnableWallMessages": ("b", False), "KillExcludeUsers": ("as", ["root"]),
                        "IdleHint": ("b", m["IdleHint"]), "IdleSinceHint": ("t", m["IdleSinceHint"]),
                        "IdleSinceHintMonotonic": ("t", 0), "BlockInhibited": ("s", m["BlockInhibited"]),
                        "DelayInhibited": ("s", "sleep"), "NAutoVTs": ("u", 6), "IdleActionUSec": ("t", 1800000000)}
            for sid, s in self.sessions.items():
                if path == "%s/session/_3%s" % (MANAGER_PATH, sid):
                    return {"Id": ("s", sid), "User": ("(uo)", (1000, MANAGER_PATH + "/user/_1000")),
                            "TTY": ("s", s.get("TTY", "")), "Type": ("s", s["Type"]), "Class": ("s", "user"),
                            "IdleHint": ("b", s["IdleHint"]), "IdleSinceHint": ("t", s["IdleSinceHint"]),
                            "IdleSinceHintMonotonic": ("t", 0), "Active": ("b", True)}
        return None
