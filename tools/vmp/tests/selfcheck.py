#!/usr/bin/env python3
"""Self-check of quillon-vmp's wire, written from the documented layouts only.

Usage: selfcheck.py PATH-TO-quillon-vmp SCENARIO-DIR

Starts the simulator on temporary sockets and speaks the socket transport
directly: driver controls, clear requests, the processor queries, faults,
transcript, state file and the simulator's refusal of malformed input. The
encrypted session is covered by vmp-secure-check.
"""
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

VMP = None
SCENARIOS = None
TEMP_DIRS = []


def temp_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    TEMP_DIRS.append(d)
    return d

# Transport message kinds and driver controls.
K_CONTROL, K_WRITE, K_CONTROL_DONE, K_WRITE_DONE, K_REPLY = 1, 2, 0x81, 0x82, 0x83
K_WRITE_DONE_REPLY = 0x84  # a write's completion and its reply in one message
SET_PRIORITY, SET_BUFFERS, CREATE, RESET = 0x00223208, 0x0022320C, 0x00223210, 0x00223214

# Commands.
GET_STATUS, LOGIN, IO_ACCESS, BRENWICK, VERIFY = 0x0002, 0x0078, 0x0088, 0x0113, 0x0124
POWER_PIC, NVME, INVENTORY, GET_CERT, SET_KEYS, APML, PING = (
    0x0126, 0x012A, 0x0135, 0x0140, 0x0141, 0x0200, 0x0FFF)


def packet(command, seq, size, clear=0, flags=0, body=b""):
    """A request of `size` bytes: header, then `body` from offset 8, zero-padded."""
    p = bytearray(size)
    struct.pack_into("<HHHBB", p, 0, size, seq, command, clear, flags)
    p[8:8 + len(body)] = body
    return bytes(p)


def header(p):
    size, seq, command, clear, flags = struct.unpack_from("<HHHBB", p, 0)
    return {"size": size, "seq": seq, "command": command, "clear": clear, "flags": flags}


def u32(p, off):
    return struct.unpack_from("<I", p, off)[0]


def u16(p, off):
    return struct.unpack_from("<H", p, off)[0]


class Channel:
    """One driver channel: completions are awaited in order, replies kept.
    A combined message (0x84) is the write's completion followed by its reply."""

    def __init__(self, path, create=True, sock=None):
        if sock is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            sock.settimeout(10)
            sock.connect(path)
        self.s = sock
        self.replies = []
        if create:
            assert self.control(SET_PRIORITY, struct.pack("<I", 0)) == 0
            assert self.control(SET_BUFFERS, struct.pack("<IIII", 2, 4096, 2, 4096)) == 0
            assert self.control(CREATE) == 0

    def close(self):
        self.s.close()

    def _next(self, want):
        while True:
            m = self.s.recv(70000)
            if not m:
                raise ConnectionError("closed")
            kind, value = struct.unpack_from("<II", m, 0)
            if kind == K_WRITE_DONE_REPLY:
                assert want == K_WRITE_DONE, "expected kind %#x, got %#x" % (want, kind)
                self.replies.append(m[8:])
                return value
            if kind == K_REPLY:
                self.replies.append(m[8:])
                if want == K_REPLY:
                    return self.replies.pop(0)
                continue
            assert kind == want, "expected kind %#x, got %#x" % (want, kind)
            assert len(m) == 8
            return value

    def control(self, code, data=b""):
        self.s.send(struct.pack("<II", K_CONTROL, code) + data)
        return self._next(K_CONTROL_DONE)

    def write(self, p):
        self.s.send(struct.pack("<II", K_WRITE, 0) + p)
        return self._next(K_WRITE_DONE)

    def read(self, timeout=10):
        if self.replies:
            return self.replies.pop(0)
        self.s.settimeout(timeout)
        try:
            return self._next(K_REPLY)
        finally:
            self.s.settimeout(10)

    def exchange(self, p):
        assert self.write(p) == 0
        return self.read()

    def silent(self, timeout=0.3):
        """True when nothing at all arrives within the timeout."""
        self.s.settimeout(timeout)
        try:
            self.s.recv(70000)
            return False
        except socket.timeout:
            return True
        finally:
            self.s.settimeout(10)


class FramedSocket:
    """A loopback TCP connection that looks like the SOCK_SEQPACKET one:
    send() and recv() move one whole message, each behind its u32 length."""

    def __init__(self, port, host="127.0.0.1"):
        self.raw = socket.create_connection((host, port), timeout=10)
        self.raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def settimeout(self, t):
        self.raw.settimeout(t)

    def send(self, message):
        self.raw.sendall(struct.pack("<I", len(message)) + message)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            part = self.raw.recv(n - len(data))
            if not part:
                if data:
                    raise ConnectionError("closed inside a message")
                return b""
            data += part
        return data

    def recv(self, _limit):
        head = self._exactly(4)
        if not head:
            return b""
        return self._exactly(struct.unpack("<I", head)[0])

    def close(self):
        self.raw.close()


def read_port(path, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return int(text)
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("no port in " + path)
        time.sleep(0.005)


class Vmp:
    """A simulator process on a temporary socket (and/or loopback TCP ports)."""

    def __init__(self, scenario, state=None, env=None, sock=None, tcp=False, unix=True):
        self.dir = temp_dir("vmp-")
        if isinstance(scenario, dict):
            path = os.path.join(self.dir, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            scenario = path
        self.sock = sock or os.path.join(self.dir, "chif.sock")
        self.transcript = os.path.join(self.dir, "transcript.jsonl")
        self.state = state or os.path.join(self.dir, "state.json")
        e = dict(os.environ)
        e.update(env or {})
        args = [VMP, "--scenario", scenario, "--state", self.state, "--transcript", self.transcript]
        if unix:
            args += ["--socket", self.sock]
        self.port_file = os.path.join(self.dir, "port")
        self.rest_port_file = os.path.join(self.dir, "rest-port")
        if tcp:
            args += ["--tcp", "0", "--port-file", self.port_file,
                     "--rest-tcp", "0", "--rest-port-file", self.rest_port_file]
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, text=True)
        self.line = self.p.stdout.readline()
        if "listening" not in self.line:
            raise RuntimeError("simulator did not start: " + self.line + self.p.stderr.read())
        self.port = read_port(self.port_file) if tcp else None
        self.rest_port = read_port(self.rest_port_file) if tcp else None

    def channel(self, create=True):
        if self.port is not None and not os.path.exists(self.sock):
            return Channel(None, create, FramedSocket(self.port))
        return Channel(self.sock, create)

    def tcp_channel(self, create=True):
        return Channel(None, create, FramedSocket(self.port))

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        rc = self.p.wait(timeout=20)
        self.p.stdout.close()
        self.p.stderr.close()
        return rc

    def lines(self):
        with open(self.transcript) as f:
            return [json.loads(l) for l in f]

    def wait_event(self, event, count, timeout=30):
        """Waits until the transcript holds `count` events of that name."""
        deadline = time.monotonic() + timeout
        while sum(1 for l in self.lines() if l.get("event") == event) < count:
            if time.monotonic() > deadline:
                raise AssertionError("no %d %s events" % (count, event))
            time.sleep(0.005)



GEN4 = {
    "processor": {"generation": 4, "firmware": {"major": 2, "minor": 5, "date": "2013-05-05"}},
    "cpld_registers": {"1": 42, "2": 1},
    "platdef": {"major": 1, "minor": 2, "revision": 3, "build": 7, "table_version": 1},
    "power_controller": {"flash_id": 33, "major": 2, "minor": 3, "revision": 5},
    "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5},
    "nvme_backplanes": [{"major": 1, "minor": 20, "type": 2, "id": "NVBP0123456789ABCDEF"[:16]},
                        {"major": 255, "minor": 255, "type": 3, "boot_loader": True, "id": "NVBQ"}],
    "inventory": {"devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "2.05"}],
                  "targets": [{"id": "{00000000-0000-0000-0000-00000000012a}"}]},
}


def apml_request(seq, w12=6, w28=1):
    p = bytearray(packet(APML, seq, 4032))
    struct.pack_into("<H", p, 12, w12)
    struct.pack_into("<H", p, 28, w28)
    return bytes(p)


def io_request(seq, index, selector=3):
    return packet(IO_ACCESS, seq, 28, body=struct.pack("<II", selector, index))


class ClearProcessor(unittest.TestCase):
    """Generation 4: every answer in clear, read at the documented offsets."""

    @classmethod
    def setUpClass(cls):
        cls.vmp = Vmp(GEN4)
        cls.ch = cls.vmp.channel()

    @classmethod
    def tearDownClass(cls):
        cls.ch.close()
        assert cls.vmp.stop() == 0
        assert not os.path.exists(cls.vmp.sock), "socket node left behind"

    def test_get_status(self):
        r = self.ch.exchange(packet(GET_STATUS, 0xFF01, 8))
        h = header(r)
        self.assertEqual((h["size"], h["seq"], h["command"] & 0x7FFF), (100, 0xFF01, GET_STATUS))
        self.assertEqual(len(r), 100)
        self.assertEqual(u32(r, 8), 0)
        self.assertEqual((r[17], r[16]), (2, 5))
        self.assertEqual(u32(r, 18) & 0xFFFE0000, 0x5D4A0000)  # 2013-05-05
        self.assertEqual((r[68], r[71], r[72]), (7, 4, 3))

    def test_ping(self):
        r = self.ch.exchange(packet(PING, 0xFFEE, 16))
        self.assertEqual((len(r), header(r)["seq"], u32(r, 8)), (16, 0xFFEE, 0))

    def test_queries(self):
        # (request, expected size, [(offset, width, value)])
        cases = [
            (io_request(0x10, 2), 28, [(20, 4, 0), (27, 1, 1)]),
            (io_request(0x11, 1), 28, [(20, 4, 0), (27, 1, 42)]),
            (io_request(0x12, 9), 28, [(20, 4, 2)]),
            (io_request(0x13, 1, selector=4), 28, [(20, 4, 1)]),
            (apml_request(0x14), 4032, [(8, 4, 0), (32, 1, 1), (36, 1, 1), (98, 1, 1), (99, 1, 2),
                                        (132, 1, 3), (133, 1, 7)]),
            (apml_request(0x15, w12=5), 4032, [(8, 4, 1)]),
            (packet(POWER_PIC, 0x16, 8), 272, [(8, 4, 0), (12, 2, 0x2305), (14, 1, 33), (16, 1, 0)]),
            (packet(BRENWICK, 0x17, 8), 24, [(8, 4, 0), (13, 1, 0x14), (16, 1, 5), (17, 1, 7)]),
            (packet(NVME, 0x18, 8), 16 + 2 * 88, [(8, 4, 0), (12, 4, 2), (16, 1, 1), (17, 1, 20),
                                                  (22, 1, 2), (16 + 88, 1, 255), (16 + 88 + 3, 1, 1),
                                                  (16 + 88 + 6, 1, 3)]),
            (packet(INVENTORY, 0x19, 8), 20 + 2 * 48, [(8, 4, 0), (12, 4, 1), (16, 4, 1),
                                                       (20, 4, 0x2f317b9d), (36, 4, 0x35302e32),
                                                       (68 + 14, 2, 0x2a01)]),
            (packet(VERIFY, 0x1A, 8), 24, [(8, 4, 0), (16, 4, 0)]),
        ]
        fmt = {1: "<B", 2: "<H", 4: "<I"}
        for req, size, fields in cases:
            with self.subTest(command=hex(header(req)["command"]), seq=header(req)["seq"]):
                r = self.ch.exchange(req)
                h = header(r)
                self.assertEqual((h["size"], len(r), h["seq"]), (size, size, header(req)["seq"]))
                self.assertEqual(h["command"], header(req)["command"] | 0x8000)
                for off, width, value in fields:
                    self.assertEqual(struct.unpack_from(fmt[width], r, off)[0], value, "offset %d" % off)
        # The backplane id is 16 bytes with no terminator when it fills the field.
        r = self.ch.exchange(packet(NVME, 0x1B, 8))
        self.assertEqual(r[16 + 8:16 + 24], b"NVBP0123456789AB")

    def test_refusals(self):
        # Security commands do not exist before generation 5; unknown codes get
        # an error reply; a size field that disagrees with the write is malformed.
        bad_size = bytearray(packet(GET_STATUS, 0x21, 8))
        struct.pack_into("<H", bad_size, 0, 12)
        for req, code in [(packet(GET_CERT, 0x20, 10, flags=1), 0xFFFF0001),
                          (packet(0x0777, 0x22, 8), 0xFFFF0001),
                          (bytes(bad_size), 0xFFFF0002)]:
            with self.subTest(req=req.hex()[:16]):
                r = self.ch.exchange(req)
                self.assertEqual((len(r), u16(r, 4), u32(r, 8), r[6]), (12, 0xFFFF, code, 1))
                self.assertEqual(header(r)["seq"], header(req)["seq"])

    def test_transport_refusals(self):
        fresh = self.vmp.channel(create=False)
        try:
            self.assertEqual(fresh.write(packet(GET_STATUS, 1, 8)), 21)  # not created
            self.assertEqual(fresh.control(RESET), 21)
            self.assertEqual(fresh.control(0x00223218), 1)  # unknown control
            self.assertEqual(fresh.control(SET_BUFFERS, b"\x01"), 87)
            self.assertEqual(fresh.control(CREATE), 0)
            self.assertEqual(fresh.write(b"\x08\x00\x01"), 87)  # shorter than a header
            self.assertEqual(fresh.write(packet(APML, 1, 4100)), 87)  # beyond the send buffer
            self.assertEqual(fresh.control(RESET), 0)
            self.assertEqual(header(fresh.exchange(packet(PING, 2, 16)))["seq"], 2)
        finally:
            fresh.close()

    def test_malformed_input_is_survived(self):
        rnd = random.Random(1234)
        junk = self.vmp.channel()
        try:
            for _ in range(300):
                kind = rnd.choice([K_WRITE, K_WRITE, K_CONTROL, 7])
                body = bytes(rnd.getrandbits(8) for _ in range(rnd.choice([0, 3, 8, 9, 60, 300, 2000])))
                if kind == K_WRITE and len(body) >= 8 and rnd.random() < 0.5:
                    body = struct.pack("<H", len(body)) + body[2:]  # a size field that fits
                if kind == K_WRITE and len(body) >= 8 and rnd.random() < 0.5:
                    # a real command code with random fields behind it
                    body = body[:4] + struct.pack("<H", rnd.choice(
                        [GET_STATUS, LOGIN, IO_ACCESS, BRENWICK, POWER_PIC, NVME, INVENTORY,
                         GET_CERT, SET_KEYS, APML, PING, VERIFY])) + body[6:]
                junk.s.send(struct.pack("<II", kind, rnd.getrandbits(32)) + body)
            junk.s.send(b"\x01\x02")  # shorter than a transport header
            junk.s.send(struct.pack("<II", K_WRITE, 0) + b"\0" * 66000)  # longer than allowed
        finally:
            junk.close()
        self.assertIsNone(self.vmp.p.poll(), "simulator died")
        r = self.ch.exchange(packet(GET_STATUS, 0x30, 8))
        self.assertEqual(header(r)["seq"], 0x30)


class SecureProcessorInClear(unittest.TestCase):
    """Generation 5 with login required, seen by a client without keys."""

    def test_refusals_without_login(self):
        vmp = Vmp(os.path.join(SCENARIOS, "gen5-secure.json"))
        try:
            ch = vmp.channel()
            r = ch.exchange(packet(GET_STATUS, 0xFF01, 8))
            self.assertEqual((r[68], r[71], r[72]), (7, 5, 4))
            r = ch.exchange(packet(GET_CERT, 0xFF03, 10, flags=1))
            n = u16(r, 12)
            self.assertEqual((u32(r, 8), len(r), r[14]), (0, 14 + n, 0x30))  # DER sequence
            self.assertTrue(500 < n <= 3072)
            cases = [
                (packet(INVENTORY, 0x40, 8), 0xFFFF0004),                 # clear, not logged in
                (packet(VERIFY, 0xFF02, 8), 0xFFFF0004),
                (packet(LOGIN, 0xFF05, 268, flags=0, clear=1), 0xFFFF0004),  # password in clear
                (packet(INVENTORY, 0x41, 56, flags=1), 0xFFFF0003),       # encrypted, no keys
            ]
            for req, code in cases:
                with self.subTest(command=hex(header(req)["command"])):
                    r = ch.exchange(req)
                    self.assertEqual((u16(r, 4), u32(r, 8)), (0xFFFF, code))
            # Key transport that does not decrypt is refused with a status.
            r = ch.exchange(packet(SET_KEYS, 0xFF04, 900, flags=1,
                                   body=struct.pack("<H", 256) + b"\x55" * 256))
            self.assertEqual((len(r), u32(r, 8)), (28, 1))
            ch.close()
        finally:
            self.assertEqual(vmp.stop(), 0)


def fault_scenario(*faults):
    s = dict(GEN4)
    s["faults"] = list(faults)
    return s


class Faults(unittest.TestCase):
    """Each fault type, with its count and skip."""

    def run_vmp(self, *faults, create=True):
        vmp = Vmp(fault_scenario(*faults), env={"QUILLON_TIME_SCALE": "100"})
        self.addCleanup(lambda: self.assertEqual(vmp.stop(), 0))
        return vmp, vmp.channel(create)

    def test_busy_then_accepted(self):
        vmp, ch = self.run_vmp({"type": "busy", "command": "GetStatus", "count": 3})
        req = packet(GET_STATUS, 5, 8)
        self.assertEqual([ch.write(req) for _ in range(4)], [170, 170, 170, 0])
        self.assertEqual(header(ch.read())["seq"], 5)
        ch.close()

    def test_write_errors_and_skip(self):
        vmp, ch = self.run_vmp({"type": "write_error", "command": "Ping", "skip": 1, "count": 1,
                                "value": 109},
                               {"type": "control_error", "control": "CREATE_CHANNEL", "count": 1,
                                "value": 18}, create=False)
        self.assertEqual([ch.control(CREATE), ch.control(CREATE)], [18, 0])
        ping = packet(PING, 6, 16)
        self.assertEqual(ch.write(ping), 0)
        ch.read()
        self.assertEqual(ch.write(ping), 109)
        self.assertEqual(ch.write(ping), 0)
        ch.read()
        ch.close()

    def test_reply_shapes(self):
        vmp, ch = self.run_vmp(
            {"type": "no_reply", "command": "Brenwick", "count": 1},
            {"type": "runt", "command": "IoAccess", "count": 1, "bytes": 6},
            {"type": "oversized", "command": "PowerPIC", "count": 1, "bytes": 1024},
            {"type": "chif_error", "command": "NVMeBackplane", "count": 1, "short": True},
            {"type": "chif_error", "command": "NVMeBackplane", "count": 1, "code": "0xFFFF0004"},
            {"type": "status", "command": "APML", "count": 1, "value": 5},
            {"type": "status", "command": "IoAccess", "count": 1, "value": 7},
            {"type": "invalid", "command": "APML", "count": 1},
            {"type": "invalid", "command": "Inventory", "count": 1, "value": 100},
            {"type": "wrong_sequence", "command": "Ping", "count": 1, "wrong_replies": 2,
             "then_reply": True})
        # No reply: the next request's answer is the next thing on the channel.
        self.assertEqual(ch.write(packet(BRENWICK, 0x50, 8)), 0)
        self.assertEqual(header(ch.exchange(packet(GET_STATUS, 0x51, 8)))["seq"], 0x51)
        cases = [
            (io_request(0x52, 1), lambda r: self.assertEqual(len(r), 6)),
            (packet(POWER_PIC, 0x53, 8), lambda r: self.assertEqual((len(r), u16(r, 0)), (1024, 1024))),
            (packet(NVME, 0x54, 8), lambda r: self.assertEqual((len(r), u16(r, 4)), (8, 0xFFFF))),
            (packet(NVME, 0x55, 8), lambda r: self.assertEqual(u32(r, 8), 0xFFFF0004)),
            (apml_request(0x56), lambda r: self.assertEqual((len(r), u32(r, 8)), (4032, 5))),
            (io_request(0x57, 1), lambda r: self.assertEqual((len(r), u32(r, 20)), (28, 7))),
            (apml_request(0x58), lambda r: self.assertEqual((u32(r, 8), r[32]), (0, 0))),
            (packet(INVENTORY, 0x59, 8), lambda r: self.assertEqual((u32(r, 12), len(r)), (100, 116))),
            (io_request(0x5A, 1), lambda r: self.assertEqual((u32(r, 20), r[27]), (0, 42))),  # counts used up
        ]
        for req, check in cases:
            with self.subTest(seq=hex(header(req)["seq"])):
                check(ch.exchange(req))
        self.assertEqual(ch.write(packet(PING, 0x0102, 16)), 0)
        self.assertEqual([header(ch.read())["seq"] for _ in range(3)], [0x0102 ^ 0x5A5A] * 2 + [0x0102])
        ch.close()

    def test_delay_and_reset(self):
        vmp, ch = self.run_vmp({"type": "delay", "command": "Brenwick", "count": 2, "delay_ms": 20000})
        # The late reply comes after a later, prompt one.
        self.assertEqual(ch.write(packet(BRENWICK, 0x60, 8)), 0)
        self.assertEqual(header(ch.exchange(packet(PING, 0x61, 16)))["seq"], 0x61)
        self.assertEqual(header(ch.read(timeout=30))["seq"], 0x60)
        # A reset drops the one still waiting.
        self.assertEqual(ch.write(packet(BRENWICK, 0x62, 8)), 0)
        self.assertEqual(ch.control(RESET), 0)
        deadline = time.monotonic() + 30
        while not any(l.get("event") == "dropped" for l in vmp.lines()):
            self.assertLess(time.monotonic(), deadline, "delayed reply was not dropped")
            time.sleep(0.05)
        self.assertEqual(header(ch.exchange(packet(PING, 0x63, 16)))["seq"], 0x63)
        ch.close()

    @staticmethod
    def messages(ch, count):
        """The next `count` transport messages as (kind, value, payload)."""
        out = []
        for _ in range(count):
            m = ch.s.recv(70000)
            kind, value = struct.unpack_from("<II", m, 0)
            out.append((kind, value, m[8:]))
        return out

    def test_completion_and_reply_on_the_wire(self):
        # A reply that is ready at once travels in the write's completion
        # (0x84); a delayed reply, no reply or a refused write leave the
        # completion on its own (0x82), and later replies come as 0x83.
        vmp, ch = self.run_vmp(
            {"type": "delay", "command": "Brenwick", "count": 1, "delay_ms": 1000},
            {"type": "no_reply", "command": "IoAccess", "count": 1},
            {"type": "busy", "command": "PowerPIC", "count": 1},
            {"type": "wrong_sequence", "command": "Inventory", "count": 1, "then_reply": True},
            {"type": "runt", "command": "APML", "count": 1, "bytes": 0})
        cases = [
            # request, expected messages as (kind, value, reply sequence or None)
            (packet(PING, 0x90, 16), [(K_WRITE_DONE_REPLY, 0, 0x90)]),
            (packet(BRENWICK, 0x91, 8), [(K_WRITE_DONE, 0, None), (K_REPLY, 0, 0x91)]),
            (io_request(0x92, 1), [(K_WRITE_DONE, 0, None)]),
            (packet(POWER_PIC, 0x93, 8), [(K_WRITE_DONE, 170, None)]),
            (packet(INVENTORY, 0x94, 8),
             [(K_WRITE_DONE_REPLY, 0, 0x94 ^ 0x5A5A), (K_REPLY, 0, 0x94)]),
            (apml_request(0x95), [(K_WRITE_DONE_REPLY, 0, None)]),  # a reply of no bytes
            (packet(GET_STATUS, 0x96, 8), [(K_WRITE_DONE_REPLY, 0, 0x96)]),
            (struct.pack("<HH", 4, 0x97), [(K_WRITE_DONE, 87, None)]),  # shorter than a header
        ]
        for req, expected in cases:
            with self.subTest(seq=hex(u16(req, 2))):
                ch.s.send(struct.pack("<II", K_WRITE, 0) + req)
                got = self.messages(ch, len(expected))
                self.assertEqual([(k, v, header(p)["seq"] if p else None) for k, v, p in got], expected)
                for _, _, p in got:
                    if p:
                        self.assertEqual(len(p), header(p)["size"])
                self.assertTrue(ch.silent(0.1))
        # The helper's view is the same as with separate messages.
        self.assertEqual(header(ch.exchange(packet(PING, 0x98, 16)))["seq"], 0x98)
        ch.close()

    def test_broken_pipe(self):
        vmp, ch = self.run_vmp({"type": "broken_pipe", "command": "Inventory", "count": 1})
        ch.s.send(struct.pack("<II", K_WRITE, 0) + packet(INVENTORY, 0x70, 8))
        self.assertEqual(ch.s.recv(100), b"")
        ch.close()
        again = vmp.channel()
        self.assertEqual(u32(again.exchange(packet(INVENTORY, 0x71, 8)), 12), 1)
        again.close()


FLASH = 0x0089
MP_ID = bytes.fromhex("9d7b312fe3c9764dbff6b9d0d085a952")  # {2f317b9d-c9e3-4d76-bff6-b9d0d085a952}
BRENWICK_ID = bytes.fromhex("3bad180a84cb0c479050cafb33371a14")  # {0a18ad3b-cb84-470c-9050-cafb33371a14}


def image(device, version, flags=0, payload=b"firmware" * 300, fingerprint=False):
    """A package: optional fingerprint block, 160-byte header, sub-target info,
    one target, empty instructions, payload."""
    h = bytearray(160)
    h[0:8] = b"QXIMAGE\0"
    h[8] = 1
    h[12:28] = device
    struct.pack_into("<I", h, 28, flags)
    h[64:64 + len(version)] = version.encode()
    data = bytes(h) + bytes(1024) + struct.pack("<I", 1) + bytes(16) + struct.pack("<I", 0) + payload
    if fingerprint:
        data = (b"--=</Begin QX Signed File Fingerprint\\>=--\r\nsig\r\n"
                b"--=</End QX Signed File Fingerprint\\>=--\n"
                b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\r\n") + data
    return data


class Flash(unittest.TestCase):
    """The device flash handler on generation 4 (1024-byte chunks, in clear)."""

    def start(self, flash=None, **extra):
        s = dict(GEN4)
        s["inventory"] = {"devices": [{"id": "{0a18ad3b-cb84-470c-9050-cafb33371a14}", "version": "1.4.5"}]}
        s["flash"] = {"duration_ms": 3000, "restart_ms": 3000, "restart_delay_ms": 100}
        s["flash"].update(flash or {})
        s.update(extra)
        vmp = Vmp(s, env={"QUILLON_TIME_SCALE": "100"})
        self.addCleanup(lambda: self.assertEqual(vmp.stop(), 0))
        ch = vmp.channel()
        self.addCleanup(ch.close)
        return vmp, ch

    seq = 0x1000

    def cmd(self, ch, sub, parameter=0, data=b"", offset=0, size=1084):
        Flash.seq += 1
        p = bytearray(size)
        struct.pack_into("<HHHH", p, 0, size, Flash.seq, FLASH, 0)
        struct.pack_into("<IIII", p, 16, sub, offset, len(data), parameter)
        p[60:60 + len(data)] = data
        r = ch.exchange(bytes(p))
        self.assertEqual((len(r), header(r)["seq"]), (60, Flash.seq))
        return struct.unpack_from("<i", r, 12)[0], u32(r, 32)

    def upload(self, ch, data, chunk=1024):
        for off in range(0, len(data), chunk):
            self.assertEqual(self.cmd(ch, 3, data=data[off:off + chunk], offset=off)[0], 0)

    def poll(self, ch, want):
        deadline = time.monotonic() + 30
        while True:
            _, state = self.cmd(ch, 5, 1)
            if state in want:
                return state, self.cmd(ch, 5, 2)[1]
            self.assertEqual(state, 1)
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)

    def test_flash_updates_version_and_restarts(self):
        vmp, ch = self.start()
        self.assertEqual(self.cmd(ch, 1), (0, 0))
        self.assertEqual(self.cmd(ch, 1)[0], 1)  # a second open: busy
        self.assertEqual(self.cmd(ch, 5, 1), (0, 0))
        self.upload(ch, image(MP_ID, "2.60", flags=1, fingerprint=True))
        self.assertEqual(self.cmd(ch, 4)[0], 0)
        self.assertEqual(self.poll(ch, {2}), (2, 100))
        self.assertEqual(self.cmd(ch, 6)[0], 0)
        self.assertEqual(self.cmd(ch, 2)[0], 0)
        # The processor restarts: the node goes away, then comes back with the new version.
        deadline = time.monotonic() + 30
        while os.path.exists(vmp.sock):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.assertEqual(ch.s.recv(100), b"")
        ch.close()
        while not os.path.exists(vmp.sock):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        ch = vmp.channel()
        r = ch.exchange(packet(GET_STATUS, 1, 8))
        self.assertEqual((r[17], r[16]), (2, 60))
        ch.close()
        with open(vmp.state) as f:
            self.assertEqual(json.load(f)["devices"]["firmware"]["minor"], 60)

    def test_device_version_and_queue(self):
        vmp, ch = self.start()
        img = image(BRENWICK_ID, "1.5.2", payload=b"x" * 2049)
        for option, want_state, want_code in [(0, 2, 0xFFFFFFFF), (21, 2, 0xFFFFFFFF), (21, 3, 43)]:
            with self.subTest(option=option, state=want_state):
                self.assertEqual(self.cmd(ch, 1)[0], 0)
                self.upload(ch, img)
                self.assertEqual(self.cmd(ch, 4, option, data=b"CP000001.zip")[0], 0)
                self.assertEqual(self.poll(ch, {2, 3})[0], want_state)
                self.assertEqual(self.cmd(ch, 5, 3), (0, want_code))
                self.cmd(ch, 6)
                self.cmd(ch, 2)
        r = ch.exchange(packet(BRENWICK, 2, 8))
        self.assertEqual((r[13], r[16]), (0x15, 2))
        r = ch.exchange(packet(INVENTORY, 3, 8))
        self.assertEqual(r[36:41], b"1.5.2")
        with open(vmp.state) as f:
            self.assertEqual(json.load(f)["queued"], [{"device": "{0a18ad3b-cb84-470c-9050-cafb33371a14}",
                                                       "version": "1.5.2", "text": "CP000001.zip"}])
        ch.close()

    def test_refusals(self):
        vmp, ch = self.start()
        cases = [
            (lambda: self.cmd(ch, 3, data=b"a"), 2),                   # upload before open
            (lambda: self.cmd(ch, 1, size=2108), 87),                  # generation 5 size on generation 4
            (lambda: self.cmd(ch, 1), 0),
            (lambda: self.cmd(ch, 3, data=b"a", offset=5), 2),         # out of order
            (lambda: self.cmd(ch, 3, data=b"QXIMAGE"), 0),
            (lambda: self.cmd(ch, 4), 1),                              # not a package
            (lambda: self.cmd(ch, 5, 9), 87),
            (lambda: self.cmd(ch, 9), 87),
        ]
        for i, (call, want) in enumerate(cases):
            with self.subTest(case=i):
                self.assertEqual(call()[0], want)
        ch.close()

    def test_scenario_outcomes(self):
        for flash, expect in [({"open_result": 3}, ("open", 3)),
                              ({"handler_state": 1}, ("state", 1)),
                              ({"outcome": "fail", "error_code": 7, "stop_percent": 40}, ("end", 3, 40, 7)),
                              ({"outcome": "stall", "stop_percent": 60}, ("stall", 60)),
                              ({"outcome": "endless"}, ("stall", 99)),
                              ({"after_success": "idle"}, ("end", 0, 100, 0xFFFFFFFF)),
                              ({"after_success": "finished"}, ("end", 2, 100, 0xFFFFFFFF)),
                              ({"by_device": {"{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}": {"outcome": "fail"}}},
                               ("end", 3, 50, 0xFFFFFFFF))]:
            with self.subTest(flash=flash):
                vmp, ch = self.start(flash)
                if expect[0] == "open":
                    self.assertEqual(self.cmd(ch, 1)[0], expect[1])
                    continue
                self.assertEqual(self.cmd(ch, 1)[0], 0)
                if expect[0] == "state":
                    self.assertEqual(self.cmd(ch, 5, 1)[1], expect[1])
                    continue
                self.upload(ch, image(MP_ID, "2.60"))
                self.assertEqual(self.cmd(ch, 4)[0], 0)
                if expect[0] == "stall":
                    deadline = time.monotonic() + 30
                    while self.cmd(ch, 5, 2)[1] < expect[1]:
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.01)
                    time.sleep(0.1)  # well past the 3000-ms duration at scale 100
                    self.assertEqual((self.cmd(ch, 5, 1)[1], self.cmd(ch, 5, 2)[1]), (1, expect[1]))
                else:
                    self.assertEqual(self.poll(ch, {0, 2, 3}), expect[1:3])
                    self.assertEqual(self.cmd(ch, 5, 3)[1], expect[3])
                ch.close()


CPLD_ID = bytes.fromhex("9a43adb1d19dc141a4962da9313f1f07")  # {b1ad439a-9dd1-41c1-a496-2da9313f1f07}
NVBQ_ID = bytes(12) + b"NVBQ"                                 # {00000000-0000-0000-0000-00004e564251}


def flash_packet(seq, sub, parameter=0, data=b"", offset=0, size=1084):
    p = bytearray(size)
    struct.pack_into("<HHHH", p, 0, size, seq, FLASH, 0)
    struct.pack_into("<IIII", p, 16, sub, offset, len(data), parameter)
    p[60:60 + len(data)] = data
    return bytes(p)


def upload_step(offset, n, expect):
    return (3, 0, expect, b"u" * n, offset)


# One simulator per row. A step is (sub-command, parameter, expectation[, data, offset]);
# expectations: (result, output) of a normal 60-byte reply, ("error", code) for an error
# reply, ("none",) for no reply at all, ("size", n) for a reply of n bytes whose size field
# says n, ("delayed",) for a reply that comes after a later ping's.
FILTER_CASES = [
    ("status on the open by name; the open is not run",
     [{"type": "status", "sub_command": "open", "count": 1, "value": 5}],
     [(1, 0, (5, 0)), (1, 0, (0, 0)), (1, 0, (1, 0))]),
    ("the second percent query, by names; state queries do not count",
     [{"type": "status", "sub_command": "query", "parameter": "percent", "skip": 1, "count": 1, "value": 87}],
     [(1, 0, (0, 0)), (5, 1, (0, 0)), (5, 2, (0, 0)), (5, 1, (0, 0)), (5, 2, (87, 0)), (5, 2, (0, 0))]),
    ("the error code query by numbers, every time",
     [{"type": "status", "sub_command": 5, "parameter": 3, "value": "0x10"}],
     [(5, 3, (16, 0)), (5, 2, (0, 0)), (5, 3, (16, 0))]),
    ("output of the state query, once",
     [{"type": "output", "sub_command": "query", "parameter": "state", "count": 1, "value": 2}],
     [(5, 2, (0, 0)), (5, 1, (0, 2)), (5, 1, (0, 0))]),
    ("output of the open: the open runs",
     [{"type": "output", "sub_command": "open", "count": 1, "value": 9}],
     [(1, 0, (0, 9)), (1, 0, (1, 0))]),
    ("output without a sub-command: every Flash reply",
     [{"type": "output", "value": 7}],
     [(5, 3, (0, 7)), (6, 0, (0, 7))]),
    ("a parameter alone: the queueing dispatch",
     [{"type": "status", "parameter": 21, "value": 4}],
     [(1, 0, (0, 0)), (4, 21, (4, 0)), (4, 0, (1, 0))]),
    ("no reply to the close, which still runs",
     [{"type": "no_reply", "sub_command": "close", "count": 1}],
     [(1, 0, (0, 0)), (2, 0, ("none",)), (1, 0, (0, 0))]),
    ("CHIF error for the reset handler, once",
     [{"type": "chif_error", "sub_command": "reset", "count": 1, "code": "0xFFFF0004"}],
     [(6, 0, ("error", 0xFFFF0004)), (6, 0, (0, 0))]),
    ("short replies to the state query: 12 bytes by default, then 36",
     [{"type": "short", "sub_command": "query", "count": 1},
      {"type": "short", "sub_command": "query", "count": 1, "bytes": 36}],
     [(5, 1, ("size", 12)), (5, 1, ("size", 36)), (5, 1, (0, 0))]),
    ("a late reply to the state query",
     [{"type": "delay", "sub_command": "query", "parameter": "state", "delay_ms": 5000, "count": 1}],
     [(5, 1, ("delayed",)), (5, 1, (0, 0))]),
    ("the third upload chunk refused",
     [{"type": "status", "sub_command": "upload", "skip": 2, "count": 1, "value": 6}],
     [(1, 0, (0, 0)), upload_step(0, 1024, (0, 0)), upload_step(1024, 1024, (0, 0)),
      upload_step(2048, 1, (6, 0)), upload_step(2048, 1, (0, 0))]),
]


class FlashFaults(unittest.TestCase):
    """Faults aimed at one Flash sub-command and parameter (generation 4, in clear)."""

    seq = 0x2000

    def start(self, faults, flash=None, **extra):
        s = dict(GEN4)
        s["flash"] = {"duration_ms": 3000, "restart_ms": 3000, "restart_delay_ms": 100}
        s["flash"].update(flash or {})
        s["faults"] = faults
        s.update(extra)
        vmp = Vmp(s, env={"QUILLON_TIME_SCALE": "100"})
        self.addCleanup(lambda: self.assertEqual(vmp.stop(), 0))
        return vmp

    def next_seq(self):
        FlashFaults.seq += 1
        return FlashFaults.seq

    def step(self, ch, sub, parameter, expect, data=b"", offset=0):
        seq = self.next_seq()
        self.assertEqual(ch.write(flash_packet(seq, sub, parameter, data, offset)), 0)
        if expect[0] == "none":
            self.assertTrue(ch.silent(0.2))
            return
        if expect[0] == "delayed":
            ping = self.next_seq()
            self.assertEqual(header(ch.exchange(packet(PING, ping, 16)))["seq"], ping)
            r = ch.read(timeout=30)
            self.assertEqual((header(r)["seq"], len(r)), (seq, 60))
            return
        r = ch.read()
        self.assertEqual(header(r)["seq"], seq)
        if expect[0] == "error":
            self.assertEqual((len(r), u16(r, 4), u32(r, 8)), (12, 0xFFFF, expect[1]))
        elif expect[0] == "size":
            self.assertEqual((len(r), header(r)["size"], u16(r, 4)), (expect[1], expect[1], FLASH | 0x8000))
        else:
            self.assertEqual(len(r), 60)
            self.assertEqual((struct.unpack_from("<i", r, 12)[0], u32(r, 32)), expect)

    def test_filters(self):
        for name, faults, steps in FILTER_CASES:
            with self.subTest(case=name):
                vmp = self.start(faults)
                ch = vmp.channel()
                for i, st in enumerate(steps):
                    with self.subTest(step=i):
                        self.step(ch, *st)
                # Pings in between never count for a Flash rule.
                ch.close()

    def test_other_commands_do_not_count(self):
        vmp = self.start([{"type": "status", "sub_command": "query", "count": 1, "value": 3}])
        ch = vmp.channel()
        for seq in range(0x10, 0x14):
            self.assertEqual(u32(ch.exchange(packet(PING, seq, 16)), 8), 0)
        self.step(ch, 1, 0, (0, 0))
        self.step(ch, 5, 1, (3, 0))
        self.step(ch, 5, 1, (0, 0))
        ch.close()
        faulted = [l for l in vmp.lines() if l.get("fault") == "status" and l["dir"] == "in"]
        self.assertEqual(len(faulted), 1)
        self.assertEqual(faulted[0]["flash"]["sub_command"], 5)
        self.assertEqual(faulted[0]["flash"]["parameter"], 1)

    def test_withheld_write_and_control(self):
        vmp = self.start([{"type": "withhold", "sub_command": "upload", "count": 1},
                          {"type": "withhold", "control": "RESET_CHANNEL", "count": 1}])
        ch = vmp.channel()
        self.step(ch, 1, 0, (0, 0))
        # No completion and no reply; the channel goes on serving.
        ch.s.send(struct.pack("<II", K_WRITE, 0) + flash_packet(self.next_seq(), 3, 0, b"a" * 10, 0))
        self.assertTrue(ch.silent(0.3))
        # The withheld upload was not processed: offset 0 is still the next one.
        self.step(ch, 3, 0, (0, 0), b"b" * 10, 0)
        ch.s.send(struct.pack("<II", K_CONTROL, RESET))
        self.assertTrue(ch.silent(0.3))
        self.assertEqual(ch.control(SET_PRIORITY, struct.pack("<I", 1)), 0)
        # The withheld reset had no effect: the session (and its upload) is still there.
        self.step(ch, 3, 0, (0, 0), b"c" * 10, 10)
        self.assertEqual(ch.control(RESET), 0)
        ch.close()
        withheld = [l for l in vmp.lines() if l.get("fault") == "withhold"]
        self.assertEqual([l["kind_name"] for l in withheld], ["write", "control"])
        self.assertTrue(all("result" not in l for l in withheld))

    def test_removal_and_return(self):
        # The node goes away at the first percent query and comes back; the
        # processor keeps its state (the flash goes on) and the fault counters
        # keep counting across the removal.
        vmp = self.start([{"type": "removal", "sub_command": "query", "parameter": "percent", "count": 1,
                           "away_ms": 3000},
                          {"type": "status", "command": "Ping", "skip": 1, "count": 1, "value": 3}])
        ch = vmp.channel()
        self.assertEqual(u32(ch.exchange(packet(PING, 1, 16)), 8), 0)
        self.step(ch, 1, 0, (0, 0))
        img = image(MP_ID, "2.61")
        for off in range(0, len(img), 1024):
            self.step(ch, 3, 0, (0, 0), img[off:off + 1024], off)
        self.step(ch, 4, 0, (0, 0))
        ch.s.send(struct.pack("<II", K_WRITE, 0) + flash_packet(self.next_seq(), 5, 2))
        self.assertEqual(ch.s.recv(100), b"")  # closed, no completion
        ch.close()
        vmp.wait_event("arrival", 2)
        ch = vmp.channel()
        self.assertEqual(u32(ch.exchange(packet(PING, 2, 16)), 8), 3)
        self.assertEqual(u32(ch.exchange(packet(PING, 3, 16)), 8), 0)
        deadline = time.monotonic() + 30
        while True:
            seq = self.next_seq()
            r = ch.exchange(flash_packet(seq, 5, 1))
            if u32(r, 32) == 2:
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.step(ch, 5, 2, (0, 100))
        ch.close()
        ch = vmp.channel()
        r = ch.exchange(packet(GET_STATUS, 4, 8))
        self.assertEqual((r[17], r[16]), (2, 61))
        ch.close()
        lines = vmp.lines()
        events = [(l["event"], l.get("reason")) for l in lines if l["dir"] == "event"]
        i = events.index(("removal", None))
        self.assertEqual(events[i - 1], ("disconnect", "device removed"))
        self.assertEqual(events[i + 1], ("arrival", None))
        removal_write = [l for l in lines if l.get("fault") == "removal"][0]
        after = [l for l in lines if l["n"] > removal_write["n"] and l["conn"] == removal_write["conn"]]
        self.assertFalse(any(l.get("kind") == K_WRITE_DONE for l in after))

    def test_removal_with_restart_and_for_good(self):
        cases = [
            # (rule, comes back, handler state after it)
            ({"type": "removal", "sub_command": "upload", "count": 1, "away_ms": 2000, "restart": True}, True, 0),
            ({"type": "removal", "sub_command": "upload"}, False, None),
            ({"type": "removal", "sub_command": "upload", "away_ms": -1}, False, None),
        ]
        for rule, back, state in cases:
            with self.subTest(rule=rule):
                vmp = self.start([rule])
                ch = vmp.channel()
                self.step(ch, 1, 0, (0, 0))
                ch.s.send(struct.pack("<II", K_WRITE, 0) + flash_packet(self.next_seq(), 3, 0, b"x", 0))
                self.assertEqual(ch.s.recv(100), b"")
                ch.close()
                vmp.wait_event("removal", 1)
                if not back:
                    time.sleep(0.5)  # 50 s on the simulator's clock
                    self.assertFalse(os.path.exists(vmp.sock))
                    self.assertIsNone(vmp.p.poll())
                    self.assertEqual(sum(1 for l in vmp.lines() if l.get("event") == "arrival"), 1)
                    continue
                vmp.wait_event("arrival", 2)
                ch = vmp.channel()
                # Started afresh: the session is closed, so an upload is out of place.
                self.step(ch, 5, 1, (0, state))
                self.step(ch, 3, 0, (2, 0), b"x", 0)
                ch.close()

    def test_restart_first_pings_fail(self):
        vmp = self.start([{"type": "chif_error", "command": "Ping", "after_restart": True, "count": 2}])
        ch = vmp.channel()
        for seq in range(1, 4):
            self.assertEqual(u16(ch.exchange(packet(PING, seq, 16)), 4), PING | 0x8000)
        self.step(ch, 1, 0, (0, 0))
        img = image(MP_ID, "2.62", flags=1)
        for off in range(0, len(img), 1024):
            self.step(ch, 3, 0, (0, 0), img[off:off + 1024], off)
        self.step(ch, 4, 0, (0, 0))
        deadline = time.monotonic() + 30
        while u32(ch.exchange(flash_packet(self.next_seq(), 5, 1)), 32) != 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.step(ch, 6, 0, (0, 0))
        self.step(ch, 2, 0, (0, 0))
        ch.close()
        vmp.wait_event("arrival", 2)
        ch = vmp.channel()
        answers = [u16(ch.exchange(packet(PING, seq, 16)), 4) for seq in range(4, 8)]
        self.assertEqual(answers, [0xFFFF, 0xFFFF, PING | 0x8000, PING | 0x8000])
        ch.close()

    def test_restart_never_returns(self):
        vmp = self.start([], flash={"restart_ms": -1})
        ch = vmp.channel()
        self.step(ch, 1, 0, (0, 0))
        img = image(MP_ID, "2.63", flags=1)
        for off in range(0, len(img), 1024):
            self.step(ch, 3, 0, (0, 0), img[off:off + 1024], off)
        self.step(ch, 4, 0, (0, 0))
        deadline = time.monotonic() + 30
        while u32(ch.exchange(flash_packet(self.next_seq(), 5, 1)), 32) != 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.step(ch, 2, 0, (0, 0))
        ch.close()
        vmp.wait_event("removal", 1)
        time.sleep(0.5)  # 50 s on the simulator's clock
        self.assertFalse(os.path.exists(vmp.sock))
        events = [l for l in vmp.lines() if l["dir"] == "event"]
        self.assertIn({"delay_ms": 100, "away_ms": -1}, [{k: l[k] for k in ("delay_ms", "away_ms")}
                                                         for l in events if l["event"] == "restart scheduled"])
        self.assertEqual([l["event"] for l in events].count("arrival"), 1)


# (processor keys, GetStatus bytes 68 and 71, result of a 1084-byte and a 2108-byte open,
# GetCertificate answered): every decision follows the generation the two bytes give.
GENERATION_CASES = [
    ({"generation": 4}, (7, 4), (0, 87), False),
    ({"generation": 5, "security_level": 3}, (7, 5), (87, 0), True),
    ({"generation": 5, "generation_byte": 4}, (7, 4), (0, 87), False),
    ({"generation": 4, "generation_byte": 5}, (7, 5), (87, 0), True),
    ({"generation": 4, "generation_byte": 0}, (7, 0), None, False),      # generation 3
    ({"generation": 5, "type_byte": 5}, (5, 5), None, False),            # generation 3
    ({"generation": 5, "type_byte": 3, "generation_byte": 9}, (3, 9), None, False),  # generation 1
    ({"generation": 2}, (4, 0), None, False),
    ({"generation": 7}, (7, 7), (87, 0), True),
]


class Generation(unittest.TestCase):

    def test_generation_from_status_bytes(self):
        for processor, status_bytes, opens, secure in GENERATION_CASES:
            with self.subTest(processor=processor):
                vmp = Vmp({"processor": processor})
                ch = vmp.channel()
                r = ch.exchange(packet(GET_STATUS, 1, 8))
                self.assertEqual((r[68], r[71]), status_bytes)
                results = []
                for seq, size in ((2, 1084), (3, 2108)):
                    ch.exchange(flash_packet(seq, 2, size=size))  # a close, harmless
                    r = ch.exchange(flash_packet(seq + 0x10, 1, size=size))
                    results.append(None if u16(r, 4) == 0xFFFF else struct.unpack_from("<i", r, 12)[0])
                if opens is None:
                    self.assertEqual(results, [None, None])
                else:
                    self.assertEqual(tuple(results), opens)
                r = ch.exchange(packet(GET_CERT, 4, 10, flags=1))
                self.assertEqual(u16(r, 4) != 0xFFFF, secure)
                ch.close()
                self.assertEqual(vmp.stop(), 0)


class FlashedVersions(unittest.TestCase):
    """A flashed version shows in the programmable logic register and the backplanes."""

    SCENARIO = {
        "processor": {"generation": 4},
        "cpld_registers": {"1": 42, "2": 1, "8": "0x10"},
        "nvme_backplanes": [{"major": 1, "minor": 20, "type": 2, "id": "NVBP"},
                            {"major": 255, "minor": 255, "type": 3, "boot_loader": True, "id": "NVBQ"}],
        "inventory": {"devices": [{"id": "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}", "version": "10"},
                                  {"id": "{00000000-0000-0000-0000-00004e564251}", "version": "1.00"}],
                      "targets": [{"id": "{00000000-0000-0000-0000-00004e564251}"}]},
        "flash": {"duration_ms": 1000, "cpld_version_register": 8},
    }

    seq = 0x3000

    def flash(self, ch, device, version):
        def cmd(sub, parameter=0, data=b"", offset=0):
            FlashedVersions.seq += 1
            r = ch.exchange(flash_packet(FlashedVersions.seq, sub, parameter, data, offset))
            return struct.unpack_from("<i", r, 12)[0], u32(r, 32)
        self.assertEqual(cmd(1)[0], 0)
        img = image(device, version)
        for off in range(0, len(img), 1024):
            self.assertEqual(cmd(3, 0, img[off:off + 1024], off)[0], 0)
        self.assertEqual(cmd(4)[0], 0)
        deadline = time.monotonic() + 30
        while cmd(5, 1)[1] != 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        cmd(6)
        cmd(2)

    def answers(self, ch):
        regs = [ch.exchange(io_request(0x70 + i, i))[27] for i in (1, 8)]
        r = ch.exchange(packet(NVME, 0x80, 8))
        planes = [(r[16 + 88 * i], r[17 + 88 * i], r[19 + 88 * i] & 1) for i in range(2)]
        r = ch.exchange(packet(INVENTORY, 0x81, 8))
        texts = [r[20 + 48 * i + 16:20 + 48 * i + 48].rstrip(b"\0").decode() for i in range(3)]
        return regs, planes, texts

    def test_versions(self):
        # (device, version text, registers 1 and 8, backplanes (major, minor, boot loader),
        #  inventory texts: CPLD device, backplane device, backplane target)
        cases = [
            (CPLD_ID, "0x2B", [42, 0x2B], [(1, 20, 0), (255, 255, 1)], ["0x2B", "1.00", ""]),
            (CPLD_ID, "1.5", [42, 0x2B], [(1, 20, 0), (255, 255, 1)], ["1.5", "1.00", ""]),
            (CPLD_ID, "3c", [42, 0x3C], [(1, 20, 0), (255, 255, 1)], ["3c", "1.00", ""]),
            (NVBQ_ID, "2.7", [42, 0x3C], [(1, 20, 0), (2, 7, 0)], ["3c", "2.7", "2.7"]),
        ]
        vmp = Vmp(self.SCENARIO, env={"QUILLON_TIME_SCALE": "100"})
        ch = vmp.channel()
        for device, version, regs, planes, texts in cases:
            with self.subTest(device=device.hex(), version=version):
                self.flash(ch, device, version)
                self.assertEqual(self.answers(ch), (regs, planes, texts))
        ch.close()
        self.assertEqual(vmp.stop(), 0)
        with open(vmp.state) as f:
            devices = json.load(f)["devices"]
        self.assertEqual(devices["cpld_registers"], {"1": 42, "2": 1, "8": 0x3C})
        self.assertEqual([(b["major"], b["minor"], b["boot_loader"]) for b in devices["nvme_backplanes"]],
                         [(1, 20, False), (2, 7, False)])
        # The next run answers from the state file.
        again = Vmp(self.SCENARIO, state=vmp.state)
        ch = again.channel()
        self.assertEqual(self.answers(ch), cases[-1][2:])
        ch.close()
        self.assertEqual(again.stop(), 0)

    def test_no_register_without_the_key(self):
        s = json.loads(json.dumps(self.SCENARIO))
        del s["flash"]["cpld_version_register"]
        vmp = Vmp(s, env={"QUILLON_TIME_SCALE": "100"})
        ch = vmp.channel()
        self.flash(ch, CPLD_ID, "2B")
        self.assertEqual(self.answers(ch)[0], [42, 0x10])
        ch.close()
        self.assertEqual(vmp.stop(), 0)


def listening_addresses(port):
    """Local addresses of the listening TCP sockets on `port` (from /proc)."""
    out = []
    for table, family in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 6)):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            address, hex_port = fields[1].split(":")
            if fields[3] == "0A" and int(hex_port, 16) == port:
                out.append((family, address))
    return out


class TcpTransport(unittest.TestCase):
    """The loopback TCP form: the same messages, each behind a u32 LE length."""

    def start(self, scenario=None, unix=False, env=None):
        vmp = Vmp(scenario or GEN4, tcp=True, unix=unix, env=env)
        self.addCleanup(lambda: self.assertEqual(vmp.stop(), 0))
        return vmp

    def test_framed_exchange_on_loopback_only(self):
        vmp = self.start()
        self.assertIn("listening on 127.0.0.1:%d" % vmp.port, vmp.line)
        self.assertIn("REST on 127.0.0.1:%d" % vmp.rest_port, vmp.line)
        self.assertFalse(os.path.exists(vmp.sock))  # --tcp alone: no Unix socket
        # Bound to 127.0.0.1 itself (0100007F), not to every address.
        self.assertEqual(listening_addresses(vmp.port), [(4, "0100007F")])
        self.assertEqual(listening_addresses(vmp.rest_port), [(4, "0100007F")])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", vmp.port), timeout=5).close()
        ch = vmp.tcp_channel()
        r = ch.exchange(packet(GET_STATUS, 0x21, 8))
        self.assertEqual((len(r), header(r)["seq"], r[17], r[16]), (100, 0x21, 2, 5))
        # Messages cut anywhere and glued together are taken apart by their lengths.
        raw = ch.s.raw
        two = b"".join(struct.pack("<III", 8 + 16, K_WRITE, 0) + packet(PING, seq, 16) for seq in (0x22, 0x23))
        for i in range(0, len(two), 5):
            raw.sendall(two[i:i + 5])
            time.sleep(0.002)
        for seq in (0x22, 0x23):
            m = ch.s.recv(0)
            self.assertEqual(struct.unpack_from("<II", m, 0), (K_WRITE_DONE_REPLY, 0))
            self.assertEqual((len(m), header(m[8:])["seq"], u32(m, 16)), (8 + 16, seq, 0))
        # The largest message accepted (65536 bytes with kind and value) gets
        # its answer, here a write larger than the send buffer: 87.
        ch.s.send(struct.pack("<II", K_WRITE, 0) + bytes(65536 - 8))
        self.assertEqual(ch._next(K_WRITE_DONE), 87)
        ch.close()
        conns = [l for l in vmp.lines() if l.get("event") == "connect"]
        self.assertEqual(conns[0].get("transport"), "tcp")

    def test_bad_length_closes_the_connection(self):
        vmp = self.start()
        for length, rest in [(0, b""), (7, b"\x01" * 7), (65537, b"\0" * 100), (0xFFFFFFFF, b"")]:
            with self.subTest(length=length):
                ch = vmp.tcp_channel(create=False)
                ch.s.raw.sendall(struct.pack("<I", length) + rest)
                ch.s.settimeout(10)
                self.assertEqual(ch.s.raw.recv(100), b"")  # closed without an answer
                ch.close()
                # The simulator goes on serving.
                ch = vmp.tcp_channel()
                self.assertEqual(header(ch.exchange(packet(PING, 1, 16)))["seq"], 1)
                ch.close()
        closed = [l for l in vmp.lines() if l.get("reason") == "bad frame length"]
        self.assertEqual(len(closed), 4)
        self.assertIsNone(vmp.p.poll())

    def test_both_transports_and_rest(self):
        state = os.path.join(temp_dir("vmp-tcp-"), "state.json")
        with open(state, "w") as f:
            json.dump({"format": 1, "queued": [{"device": "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}",
                                                 "version": "2.12", "text": "rom.zip"}]}, f)
        vmp = Vmp(GEN4, state=state, tcp=True, unix=True)
        self.addCleanup(lambda: self.assertEqual(vmp.stop(), 0))
        self.assertIn("listening on %s and 127.0.0.1:%d" % (vmp.sock, vmp.port), vmp.line)
        a, b = vmp.channel(), vmp.tcp_channel()
        self.assertEqual(header(a.exchange(packet(PING, 5, 16)))["seq"], 5)
        self.assertEqual(header(b.exchange(packet(PING, 6, 16)))["seq"], 6)
        a.close()
        b.close()
        for request, answer in [(b"taskqueue create other.zip\n", b"ERROR other.zip was not received for queueing\n"),
                                (b"taskqueue create rom.zip\n", b"OK\n")]:
            with socket.create_connection(("127.0.0.1", vmp.rest_port), timeout=10) as r:
                r.sendall(request)
                self.assertEqual(r.makefile("rb").readline(), answer)
        with open(vmp.state) as f:
            self.assertEqual(json.load(f)["taskqueue"], [{"name": "rom.zip"}])

    def test_removal_stops_listening_until_the_return(self):
        vmp = self.start({"processor": {"generation": 4},
                          "faults": [{"type": "removal", "command": "Ping", "count": 1, "away_ms": 50000}]},
                         env={"QUILLON_TIME_SCALE": "100"})
        port = vmp.port
        ch = vmp.tcp_channel()
        ch.s.send(struct.pack("<II", K_WRITE, 0) + packet(PING, 1, 16))
        self.assertEqual(ch.s.recv(0), b"")  # closed, no completion
        ch.close()
        vmp.wait_event("removal", 1)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        vmp.wait_event("arrival", 2)
        ch = vmp.tcp_channel()  # the same port again
        self.assertEqual(header(ch.exchange(packet(PING, 2, 16)))["seq"], 2)
        ch.close()
        events = [(l["event"], l.get("tcp")) for l in vmp.lines() if l.get("event") in ("arrival", "removal")]
        where = "127.0.0.1:%d" % port
        self.assertEqual(events, [("arrival", where), ("removal", where), ("arrival", where)])

    def test_start_failures(self):
        good = os.path.join(SCENARIOS, "gen4-clear.json")
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        d = temp_dir("vmp-tcp-bad-")
        for args, rc, words in [
            (["--tcp", "65536", "--scenario", good], 2, "a port is a number"),
            (["--tcp", "-1", "--scenario", good], 2, "a port is a number"),
            (["--socket", os.path.join(d, "s"), "--port-file", os.path.join(d, "p"), "--scenario", good], 2,
             "--port-file needs --tcp"),
            (["--tcp", str(taken.getsockname()[1]), "--scenario", good], 4, "cannot listen on 127.0.0.1:"),
            (["--tcp", "0", "--port-file", os.path.join(d, "missing", "p"), "--scenario", good], 4,
             "cannot write the port file"),
        ]:
            with self.subTest(args=args):
                p = subprocess.run([VMP] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertIn(words, p.stderr)
        p = subprocess.run([VMP, "--help"], capture_output=True, text=True, timeout=30)
        for option in ("--tcp PORT", "--port-file FILE", "--rest-tcp PORT", "127.0.0.1"):
            self.assertIn(option, p.stdout)


class ExampleScenarios(unittest.TestCase):
    """Every example scenario loads."""

    def test_examples_load(self):
        names = sorted(n for n in os.listdir(SCENARIOS) if n.endswith(".json"))
        for name in ["flash-success-restart.json", "flash-fail-43.json", "flash-stall.json"]:
            self.assertIn(name, names)
        for name in names:
            with self.subTest(scenario=name):
                vmp = Vmp(os.path.join(SCENARIOS, name))
                self.assertEqual(vmp.stop(), 0)


class FilesAndLifecycle(unittest.TestCase):

    def test_transcript(self):
        vmp = Vmp(GEN4)
        ch = vmp.channel()
        req = packet(BRENWICK, 0x80, 8)
        r = ch.exchange(req)
        ch.close()
        self.assertEqual(vmp.stop(), 0)
        lines = vmp.lines()
        self.assertEqual([l["n"] for l in lines], list(range(1, len(lines) + 1)))
        writes = [l for l in lines if l["dir"] == "in" and l.get("kind_name") == "write"]
        self.assertEqual(writes[0]["hex"], req.hex())
        self.assertEqual(writes[0]["packet"], {"size": 8, "sequence": 0x80, "command": BRENWICK,
                                               "command_name": "Brenwick", "clear": 0, "flags": 0,
                                               "encrypted": False})
        replies = [l for l in lines if l["dir"] == "out" and l["kind"] in (K_REPLY, K_WRITE_DONE_REPLY)]
        self.assertEqual(replies[0]["hex"], r.hex())
        self.assertEqual((replies[0]["kind"], replies[0]["kind_name"], replies[0]["value"]),
                         (K_WRITE_DONE_REPLY, "write_done_reply", 0))
        self.assertEqual([l["control"] for l in lines if l.get("kind_name") == "control"],
                         ["SET_PRIORITY", "SET_BUFFERS", "CREATE_CHANNEL"])
        events = [l["event"] for l in lines if l["dir"] == "event"]
        self.assertEqual(events, ["arrival", "connect", "disconnect", "removal"])

    def test_state_file(self):
        d = temp_dir("vmp-state-")
        state = os.path.join(d, "state.json")
        vmp = Vmp(GEN4, state=state)
        self.assertEqual(vmp.stop(), 0)
        with open(state) as f:
            s = json.load(f)
        self.assertEqual(s["format"], 1)
        self.assertEqual(s["devices"]["firmware"], {"major": 2, "minor": 5, "date": "2013-05-05"})
        self.assertEqual(s["devices"]["brenwick"]["revision"], 5)
        # What the state says wins over the scenario on the next run.
        s["devices"]["firmware"]["minor"] = 6
        with open(state, "w") as f:
            json.dump(s, f)
        vmp = Vmp(GEN4, state=state)
        ch = vmp.channel()
        self.assertEqual(ch.exchange(packet(GET_STATUS, 1, 8))[16], 6)
        ch.close()
        self.assertEqual(vmp.stop(), 0)

    def test_start_failures(self):
        d = temp_dir("vmp-bad-")
        bad_json = os.path.join(d, "bad.json")
        with open(bad_json, "w") as f:
            f.write("{not json")
        not_socket = os.path.join(d, "file")
        open(not_socket, "w").close()
        good = os.path.join(SCENARIOS, "gen4-clear.json")
        cases = [
            ([], 2, "--socket"),
            (["--socket", os.path.join(d, "s"), "--scenario", bad_json], 3, "not valid JSON"),
            (["--socket", os.path.join(d, "s"), "--scenario", "/nonexistent.json"], 3, "cannot open"),
            (["--socket", not_socket, "--scenario", good], 4, "not a socket"),
            (["--bogus"], 2, "unknown argument"),
        ]
        for key, value, words in [({"procesor": {}}, 3, "procesor: unknown key"),
                                  ({"processor": {"generation": 0}}, 3, "processor.generation"),
                                  ({"faults": [{"type": "late"}]}, 3, "unknown fault type"),
                                  ({"nvme_backplanes": [{}] * 5}, 3, "at most 4"),
                                  ({"faults": [{"type": "output", "command": "Ping", "value": 1}]}, 3,
                                   "faults[0].command: output applies only to Flash replies"),
                                  ({"faults": [{"type": "output", "sub_command": "query"}]}, 3,
                                   "faults[0].value: is required for output"),
                                  ({"faults": [{"type": "status", "command": "Ping", "sub_command": "open"}]}, 3,
                                   "are Flash fields"),
                                  ({"faults": [{"type": "status", "parameter": "state", "command": 2}]}, 3,
                                   "are Flash fields"),
                                  ({"faults": [{"type": "status", "sub_command": "opne"}]}, 3,
                                   "faults[0].sub_command: must be"),
                                  ({"faults": [{"type": "status", "sub_command": 7}]}, 3,
                                   "faults[0].sub_command: must be"),
                                  ({"faults": [{"type": "status", "parameter": "progress"}]}, 3,
                                   "faults[0].parameter: must be"),
                                  ({"faults": [{"type": "status", "sub_command": "dispatch", "parameter": "state"}]},
                                   3, "are query parameters"),
                                  ({"faults": [{"type": "short", "bytes": 7}]}, 3, "8-byte header"),
                                  ({"faults": [{"type": "removal", "control": "RESET_CHANNEL"}]}, 3,
                                   "only control_error and withhold"),
                                  ({"faults": [{"type": "withhold", "control": "RESET_CHANNEL", "command": "Ping"}]},
                                   3, "a rule for controls takes no"),
                                  ({"faults": [{"type": "removal", "away_ms": -2}]}, 3, "faults[0].away_ms"),
                                  ({"flash": {"outcome": "forever"}}, 3, "flash.outcome"),
                                  ({"flash": {"after_success": "done"}}, 3, "flash.after_success"),
                                  ({"flash": {"restart_ms": -2}}, 3, "flash.restart_ms"),
                                  ({"flash": {"cpld_version_register": "eight"}}, 3,
                                   "flash.cpld_version_register")]:
            path = os.path.join(d, "s%d.json" % len(cases))
            with open(path, "w") as f:
                json.dump(key, f)
            cases.append((["--socket", os.path.join(d, "s"), "--scenario", path], value, words))
        for args, rc, words in cases:
            with self.subTest(args=args):
                p = subprocess.run([VMP] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertIn(words, p.stderr)
        p = subprocess.run([VMP, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertIn("--scenario", p.stdout)

    def test_stale_node_replaced_live_node_kept(self):
        vmp = Vmp(GEN4)
        # A second simulator on the same live socket refuses to start.
        p = subprocess.run([VMP, "--socket", vmp.sock, "--scenario", os.path.join(SCENARIOS, "gen4-clear.json")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 4)
        self.assertIn("in use", p.stderr)
        vmp.p.kill()  # leaves its node behind
        vmp.p.wait()
        self.assertTrue(os.path.exists(vmp.sock))
        again = Vmp(GEN4, state=vmp.state, sock=vmp.sock)
        ch = again.channel()
        self.assertEqual(header(ch.exchange(packet(PING, 1, 16)))["seq"], 1)
        ch.close()
        self.assertEqual(again.stop(), 0)
        self.assertFalse(os.path.exists(vmp.sock))
        vmp.p.stdout.close()
        vmp.p.stderr.close()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    VMP, SCENARIOS = sys.argv[1], sys.argv[2]
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    for d in TEMP_DIRS:
        shutil.rmtree(d, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
