#!/usr/bin/env python3
"""A small host written from docs/host-protocol.md alone, as its test.

It starts a ramp test sender in a private registry folder, listens on
127.0.0.1, starts the runner, starts discovery, waits for the sender, starts
its source, answers start_queue by connecting, reads the queue records,
checks their Fletcher sums, reads pictures and sound out of the segments and
checks them against the ramp, returns every token, changes the bandwidth
through the settings panel, sees the smaller "lowest" picture, and stops:
the runner must exit 0 and leave nothing in /dev/shm.

Then it keeps the document honest: every JSON example in it marked
```json runner is compared, key set and value types, with the messages of the
same kind that the runner sent in this run.

Prints one line per step; exits 0 only when every step held.

  host_from_doc.py --runner PATH --module PATH --sender PATH --doc PATH
                   [--trace FILE] [--timeout SECONDS]
"""

import argparse
import json
import mmap
import os
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

MAX_FRAME = 524288
CPU_SEGMENT = 0x4350552E  # 'CPU.'
PICTURE_CODES = {"2vuy": 2, "yuvs": 2, "NV12": 1, "rgba": 4}  # bytes per pixel of a row
SAMPLE_CODES = {"fl32": 4, "sowt": 2}
SENDER_WIDTH, SENDER_HEIGHT = 1280, 720


class Failure(Exception):
    pass


def code_text(code):
    """A four-character code: the first character in the most significant byte."""
    return struct.pack(">I", code).decode("latin-1")


def read_exact(sock, n):
    """n bytes from a stream socket, or None when it ends first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def fletcher_ok(record60):
    sum1 = sum2 = 0
    for b in record60:
        sum1 = (sum1 + b) % 255
        sum2 = (sum2 + sum1) % 255
    return sum1 == 0 and sum2 == 0


class Trace:
    """Every message in both directions, one JSON line each (for the document's sample exchange)."""

    def __init__(self, path):
        self.file = open(path, "w", encoding="utf-8") if path else None
        self.start = time.monotonic()
        self.lock = threading.Lock()

    def write(self, direction, item):
        if not self.file:
            return
        with self.lock:
            self.file.write(json.dumps({"t": round(time.monotonic() - self.start, 3), "dir": direction,
                                        "msg": item}) + "\n")
            self.file.flush()


class Control:
    """The runner's connection: 4-byte little-endian length, then JSON text."""

    def __init__(self, sock, trace):
        self.sock = sock
        self.trace = trace
        self.send_lock = threading.Lock()
        self.next_id = 1
        self.replies = {}               # unique id -> reply
        self.cond = threading.Condition()
        self.received = []              # every message from the runner, in order
        self.handlers = {}              # command -> function(message) -> response dict
        self.closed = False
        self.thread = threading.Thread(target=self._read_loop, daemon=True)
        self.thread.start()

    def _send(self, message):
        text = json.dumps(message).encode("utf-8")
        if len(text) > MAX_FRAME:
            raise Failure("message too long")
        with self.send_lock:
            self.trace.write("host->runner", message)
            self.sock.sendall(struct.pack("<I", len(text)) + text)

    def _read_loop(self):
        try:
            while True:
                head = read_exact(self.sock, 4)
                if head is None:
                    break
                (length,) = struct.unpack("<I", head)
                if length > MAX_FRAME:
                    break
                body = read_exact(self.sock, length)
                if body is None:
                    break
                message = json.loads(body.decode("utf-8"))
                self.trace.write("runner->host", message)
                with self.cond:
                    self.received.append(message)
                    self.cond.notify_all()
                if message.get("pm::response") is True:
                    with self.cond:
                        self.replies[message.get("pm::unique_id")] = message
                        self.cond.notify_all()
                    continue
                # A request or notification: answer it with the envelope.
                command = message.get("pm::command", "")
                handler = self.handlers.get(command)
                response = {}
                if handler:
                    try:
                        response = handler(message) or {}
                    except Exception as error:  # reported to the runner, as it would report ours
                        response = {"pm::error": str(error)}
                response["pm::unique_id"] = message.get("pm::unique_id")
                response["pm::command"] = command
                response["pm::response"] = True
                self._send(response)
        except (OSError, ValueError):
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def request(self, command, payload, timeout=10.0, reply_expected=True):
        message = dict(payload)
        with self.cond:
            uid = self.next_id
            self.next_id += 1
        message["pm::unique_id"] = uid
        message["pm::command"] = command
        message["pm::request"] = True
        self._send(message)
        if not reply_expected:
            return None
        deadline = time.monotonic() + timeout
        with self.cond:
            while uid not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise Failure("no reply to %s" % command)
                self.cond.wait(left)
            return self.replies.pop(uid)

    def wait_for(self, predicate, timeout, what):
        """Waits until predicate(received messages) is true."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = predicate(self.received)
                if result:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for " + what)
                if self.closed:
                    raise Failure("connection closed while waiting for " + what)
                self.cond.wait(min(left, 0.5))


class Segments:
    """Maps "/" + memoryBase + id read-only (on Linux: /dev/shm/<memoryBase><id>)."""

    def __init__(self, memory_base):
        self.base = memory_base
        self.maps = {}  # id -> mmap

    def read(self, segment_id, size, nbytes):
        current = self.maps.get(segment_id)
        if current is None or len(current) != size:
            if current is not None:
                current.close()
            fd = os.open("/dev/shm/%s%d" % (self.base, segment_id), os.O_RDONLY)
            try:
                if os.fstat(fd).st_size != size:
                    raise Failure("segment %d is not %d bytes" % (segment_id, size))
                current = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ)
            finally:
                os.close(fd)
            self.maps[segment_id] = current
        return current[:nbytes]

    def forget(self, segment_id):
        m = self.maps.pop(segment_id, None)
        if m is not None:
            m.close()

    def close(self):
        for m in self.maps.values():
            m.close()
        self.maps.clear()


class QueueReader:
    """One source's queue: 64-byte records in, 4-byte tokens back."""

    def __init__(self, port, memory_base, trace):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.settimeout(None)
        self.segments = Segments(memory_base)
        self.trace = trace
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.stats = {"records": 0, "tokens": 0, "bad": 0, "pictures": 0, "pictures_ok": 0, "sound": 0,
                      "sound_ok": 0, "small_pictures": 0}
        self.sizes = []         # (width, height) of each picture, in order
        self.problems = []
        self.first_records = []  # the first few records as hex, for the document
        # Set when the host has sent stop_source: a record on its way then may name a
        # segment that is gone already; it is dropped without counting as bad.
        self.stopping = False
        self.ramp_rows = bytes(c & 0xFF for c in range(65536))
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        try:
            while True:
                wire = read_exact(self.sock, 64)
                if wire is None:
                    break
                token = struct.unpack_from("<I", wire, 0)[0]
                try:
                    self._handle(wire)
                except Failure as error:
                    with self.cond:
                        self.stats["bad"] += 1
                        self.problems.append(str(error))
                except OSError as error:
                    if not self.stopping:
                        with self.cond:
                            self.stats["bad"] += 1
                            self.problems.append("segment %d: %s" % (token, error))
                # The token goes back whatever the record held.
                self.sock.sendall(struct.pack("<I", token))
                with self.cond:
                    self.stats["tokens"] += 1
                    self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.cond.notify_all()

    def _handle(self, wire):
        token = struct.unpack_from("<I", wire, 0)[0]
        record = wire[4:]
        with self.cond:
            self.stats["records"] += 1
            if len(self.first_records) < 4:
                self.first_records.append(wire.hex())
        if not fletcher_ok(record):
            raise Failure("record %d: Fletcher sums are not 0" % token)
        seg_type, _reserved, size, stride = struct.unpack_from("<IQQI", record, 0)
        if seg_type != CPU_SEGMENT:
            raise Failure("record %d: segment type %08x" % (token, seg_type))
        media_time, code_value = struct.unpack_from("<qI", record, 24)
        code = code_text(code_value)
        if code in PICTURE_CODES:
            width, height, _byte_size, _field, scan = struct.unpack_from("<hhIBB", record, 36)
            row = width * PICTURE_CODES[code]
            stride = stride or row
            nbytes = height * stride * 3 // 2 if code == "NV12" else height * stride
            if width <= 0 or height <= 0 or stride < row or nbytes > size:
                raise Failure("record %d: picture %dx%d stride %d in %d bytes" % (token, width, height, stride, size))
            data = self.segments.read(token, size, nbytes)
            self._check_picture(code, width, height, stride, data)
        elif code in SAMPLE_CODES:
            samples, rate, channels = struct.unpack_from("<iIb", record, 36)
            nbytes = samples * channels * SAMPLE_CODES[code]
            if samples <= 0 or channels <= 0 or rate == 0 or nbytes > size:
                raise Failure("record %d: sound %d x %d in %d bytes" % (token, samples, channels, size))
            data = self.segments.read(token, size, nbytes)
            self._check_sound(code, samples, channels, data)
        else:
            raise Failure("record %d: unknown code %r" % (token, code))

    def _check_picture(self, code, width, height, stride, data):
        with self.cond:
            self.stats["pictures"] += 1
            self.sizes.append((width, height))
        if (width, height) != (SENDER_WIDTH, SENDER_HEIGHT):
            # The "lowest" picture is scaled by the sender's runtime: its size is checked, not its bytes.
            if code == "2vuy" and width <= 640 and height <= 640 and width * SENDER_HEIGHT == height * SENDER_WIDTH:
                with self.cond:
                    self.stats["small_pictures"] += 1
                return
            raise Failure("picture of %dx%d" % (width, height))
        if code != "2vuy":
            raise Failure("picture code %s" % code)
        # Ramp: frame n, row y, byte c holds (c + 3y + 7n) & 0xFF; row 0 begins with n (64-bit LE).
        n = struct.unpack_from("<Q", data, 0)[0]
        row_bytes = width * 2
        for y in range(height):
            shift = (3 * y + 7 * n) & 0xFF
            expected = self.ramp_rows[shift:shift + row_bytes]
            start = y * stride
            got = data[start:start + row_bytes]
            if y == 0:
                got, expected = got[8:], expected[8:]
            if got != expected:
                raise Failure("picture %d: row %d differs from the ramp" % (n, y))
        with self.cond:
            self.stats["pictures_ok"] += 1

    def _check_sound(self, code, samples, channels, data):
        with self.cond:
            self.stats["sound"] += 1
        if code != "fl32":
            raise Failure("sound code %s" % code)
        values = struct.unpack("<%df" % (samples * channels), data)
        # Ramp: sample s of channel c is ((s + 7c) % 1024) / 1024, interleaved.
        s0 = round(values[0] * 1024)
        for i in range(samples):
            for c in range(channels):
                if values[i * channels + c] != ((s0 + i + 7 * c) % 1024) / 1024.0:
                    raise Failure("sound sample %d channel %d differs from the ramp" % (i, c))
        with self.cond:
            self.stats["sound_ok"] += 1

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.stats):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for %s (%s)" % (what, self.stats))
                if not self.thread.is_alive():
                    raise Failure("queue closed while waiting for %s (%s)" % (what, self.stats))
                self.cond.wait(min(left, 0.5))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.thread.join(timeout=5)
        self.segments.close()


# ---- the document check ------------------------------------------------------

def json_type(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    if isinstance(value, dict):
        return "object"
    return "null"


def shape_difference(example, real, path="$"):
    """The first difference of key set or value type between two JSON values, or None."""
    if json_type(example) != json_type(real):
        # A whole number written as 1.0 and read back as 1 is the same number.
        if {json_type(example), json_type(real)} != {"integer", "number"}:
            return "%s: %s in the document, %s from the runner" % (path, json_type(example), json_type(real))
    if isinstance(example, dict) and isinstance(real, dict):
        if set(example) != set(real):
            return "%s: keys %s in the document, %s from the runner" % (path, sorted(example), sorted(real))
        for key in example:
            difference = shape_difference(example[key], real[key], path + "." + key)
            if difference:
                return difference
    return None


def message_kind(message, source_id):
    command = message.get("pm::command", "")
    if source_id and command.startswith(source_id + "::"):
        command = "<id>" + command[len(source_id):]
    elif "::" in command and not command.startswith("pm::"):
        command = "<id>::" + command.split("::")[-1]
    return (command, message.get("pm::response") is True)


def check_document(doc_path, received, source_id):
    with open(doc_path, encoding="utf-8") as f:
        text = f.read()
    for info, block in re.findall(r"^```json( \w+)?\n(.*?)^```", text, re.S | re.M):
        try:
            json.loads(block)
        except ValueError as error:
            raise Failure("a ```json%s example is not JSON (%s):\n%s" % (info, error, block))
    blocks = re.findall(r"^```json runner\n(.*?)^```", text, re.S | re.M)
    if not blocks:
        raise Failure("no ```json runner examples in " + doc_path)
    by_kind = {}
    for message in received:
        by_kind.setdefault(message_kind(message, source_id), []).append(message)
    for block in blocks:
        example = json.loads(block)
        kind = message_kind(example, None)
        real = by_kind.get(kind)
        if not real:
            raise Failure("the runner sent no %s %s in this run" % (kind[0], "reply" if kind[1] else "request"))
        for message in real:
            difference = shape_difference(example, message)
            if difference:
                raise Failure("example of %s %s: %s\n  runner: %s" % (
                    kind[0], "reply" if kind[1] else "request", difference, json.dumps(message)))
    return len(blocks), len(by_kind)


# ---- the run -----------------------------------------------------------------

def step(text):
    print("ok   " + text, flush=True)


def shm_entries(prefix):
    return [name for name in os.listdir("/dev/shm") if name.startswith(prefix)]


def run(args):
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="pm-host-doc-")
    env = dict(os.environ, NDI_LOOPBACK_DIR=os.path.join(work, "registry"))
    os.mkdir(env["NDI_LOOPBACK_DIR"])
    trace = Trace(args.trace)
    sender = brief = runner = listener = control = reader = None
    memory_bases = []
    try:
        sender_name = "host-doc-%d" % os.getpid()
        sender = subprocess.Popen(
            [args.sender, "--name", sender_name, "--pattern", "ramp", "--width", str(SENDER_WIDTH),
             "--height", str(SENDER_HEIGHT), "--fps", "30", "--ptz", "--model", "DocCam"],
            env=env, stdout=open(os.path.join(work, "sender.log"), "w"), stderr=subprocess.STDOUT)
        # A second sender that sends for a second and ends: discovery withdraws it.
        brief_name = "host-doc-brief-%d" % os.getpid()
        brief = subprocess.Popen([args.sender, "--name", brief_name, "--seconds", "1", "--no-audio"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        step("senders started: ramp %dx%d, and one that ends after a second" % (SENDER_WIDTH, SENDER_HEIGHT))

        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        port = listener.getsockname()[1]
        runner_log = open(os.path.join(work, "runner.log"), "w")
        runner = subprocess.Popen([args.runner, "--module", args.module, "--connect", str(port)],
                                  env=env, stdout=runner_log, stderr=subprocess.STDOUT)
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        listener.close()
        listener = None
        control = Control(conn, trace)
        step("runner connected to port %d" % port)

        queues = {}

        def on_start_queue(message):
            base = message["memoryBase"]
            memory_bases.append(base)
            queues["reader"] = QueueReader(message["port"], base, trace)
            return {}

        def on_delete_memory(message):
            if "reader" in queues:
                queues["reader"].segments.forget(message["unique_id"])
            return {}

        reply = control.request("pm::tsrc::start_discovery", {"unique_id": "discovery"})
        if "pm::error" in reply:
            raise Failure("start_discovery: " + reply["pm::error"])
        control.request("pm::tsrc::discovery_hotplug_event", {"unique_id": "discovery"})

        def found(command, name):
            def look(messages):
                for m in messages:
                    if m.get("pm::command") == command and m.get("unique_id", "").endswith("(%s)" % name):
                        return m
                return None
            return look

        available = control.wait_for(found("pm::tsrc::source_available", sender_name), args.timeout,
                                     "source_available")
        source_id = available["unique_id"]
        step("discovered %s" % source_id)

        control.handlers[source_id + "::start_queue"] = on_start_queue
        control.handlers[source_id + "::delete_memory"] = on_delete_memory
        reply = control.request("pm::tsrc::start_source",
                                {"unique_id": source_id, "config": {"bandwidth": "ndi_bandwidth_highest"}})
        if "pm::error" in reply:
            raise Failure("start_source: " + reply["pm::error"])
        control.wait_for(lambda _: "reader" in queues, args.timeout, "start_queue")
        reader = queues["reader"]
        step("start_source answered; queue connected, memory base %s" % memory_bases[0])

        def state(value):
            def seen(messages):
                return any(m.get("pm::command") == "pm::tsrc::update_connection_state" and
                           m.get("unique_id") == source_id and m.get("state") == value for m in messages)
            return seen

        control.wait_for(state(2), args.timeout, "state 2 (receiving)")
        reader.wait(lambda s: s["pictures_ok"] >= 30 and s["sound_ok"] >= 30, args.timeout, "30 pictures and sound")
        if reader.stats["bad"] or reader.stats["pictures"] != reader.stats["pictures_ok"]:
            raise Failure("damaged records: %s %s" % (reader.stats, reader.problems[:3]))
        step("state 2; %d pictures 1280x720 and %d sound buffers read and checked, %d tokens returned" % (
            reader.stats["pictures_ok"], reader.stats["sound_ok"], reader.stats["tokens"]))

        control.wait_for(found("pm::tsrc::source_unavailable", brief_name), args.timeout,
                         "source_unavailable of the sender that ended")
        if brief.wait(timeout=10) != 0:
            raise Failure("the brief sender failed")
        step("the sender that ended was withdrawn (source_unavailable)")

        # Commands whose replies the document shows.
        control.request("pm::tsrc::stop_discovery", {"unique_id": "discovery"})
        control.request("pm::tsrc::handle_shot_event", {"unique_id": source_id, "event": "TALLY_LIVE_ON"})
        control.request("pm::tsrc::execute_ptz_command", {"unique_id": source_id, "command": "Zoom", "zoom": 0.5})
        control.request("pm::tsrc::source_hotplug_event", {"unique_id": source_id})
        control.request("pm::tsrc::stop_source", {"unique_id": "NDICaptureDevice~never started"})
        reply = control.request("pm::tsrc::no_such_command", {"unique_id": source_id})
        if reply.get("pm::error") != "unknown command":
            raise Failure("an unknown command was answered with %s" % reply)
        step("discovery stopped; tally, PTZ, hotplug, a stop of an unknown id sent; an unknown command answered 'unknown command'")

        # The bandwidth through the settings panel.
        reply = control.request("pm::tsrc::configuration_to_gui",
                                {"unique_id": source_id, "config": {"bandwidth": "ndi_bandwidth_highest"}})
        gui = reply["gui"]
        popup = gui["bandwidth"]
        popup["value"] = popup["values"].index("ndi_bandwidth_lowest")
        gui = control.request("pm::tsrc::validate_gui", {"unique_id": source_id, "gui": gui})["gui"]
        config = control.request("pm::tsrc::gui_to_configuration", {"unique_id": source_id, "gui": gui})["config"]
        if config != {"bandwidth": "ndi_bandwidth_lowest"}:
            raise Failure("gui_to_configuration gave %s" % config)
        control.request("pm::tsrc::set_configuration", {"unique_id": source_id, "config": config})
        reader.wait(lambda s: s["small_pictures"] >= 10, args.timeout, "10 'lowest' pictures")
        small = [size for size in reader.sizes if size != (SENDER_WIDTH, SENDER_HEIGHT)]
        step("bandwidth set to lowest through the panel; %d pictures of %dx%d" % (
            reader.stats["small_pictures"], small[0][0], small[0][1]))

        count = reader.stats["pictures"]
        control.request("pm::tsrc::execute_custom_action_command",
                        {"unique_id": source_id, "command": "taskndisource::reconnect"})
        reader.wait(lambda s: s["pictures"] >= count + 5, args.timeout, "pictures after the reconnect")
        step("reconnect button: pictures again")

        if reader.stats["bad"]:
            raise Failure("bad records: %s" % reader.problems[:3])

        # Stop: with discovery stopped this is the task's last work; the runner ends.
        reader.stopping = True
        control.request("pm::tsrc::stop_source", {"unique_id": source_id}, reply_expected=False)
        try:
            status = runner.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise Failure("the runner did not exit after the last stop_source")
        if status != 0:
            raise Failure("the runner exited with status %d" % status)
        control.wait_for(lambda _: control.closed, 5, "the runner to close its connection")
        reader.thread.join(timeout=5)
        if reader.thread.is_alive():
            raise Failure("the queue connection stayed open after the runner ended")
        reader.close()
        left = [e for base in memory_bases for e in shm_entries(base)]
        if left:
            raise Failure("left in /dev/shm: %s" % left)
        stats = reader.stats
        if stats["tokens"] != stats["records"] or stats["bad"]:
            raise Failure("records %d, tokens %d, bad %d" % (stats["records"], stats["tokens"], stats["bad"]))
        step("stop_source: runner exited 0, queue closed, nothing of %s in /dev/shm; %d records, %d tokens returned"
             % (memory_bases[0], stats["records"], stats["tokens"]))

        if args.records:
            with open(args.records, "w") as f:
                f.write("\n".join(reader.first_records) + "\n")
        examples, kinds = check_document(args.doc, control.received, source_id)
        step("document: %d marked examples match the runner's messages (%d kinds seen)" % (examples, kinds))
        print("passed in %.1f s" % (time.monotonic() - started), flush=True)
        return 0
    except (Failure, OSError, KeyError, ValueError) as error:
        print("FAIL " + str(error), flush=True)
        log = os.path.join(work, "runner.log")
        if os.path.exists(log):
            with open(log) as f:
                tail = f.read()[-3000:]
            print("--- runner log (end) ---\n" + tail, flush=True)
        return 1
    finally:
        if control is not None:
            try:
                control.sock.close()
            except OSError:
                pass
        if reader is not None:
            reader.close()
        if listener is not None:
            listener.close()
        for process in (runner, sender, brief):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for base in memory_bases:  # a runner that crashed leaves its segments to the host
            for name in shm_entries(base):
                try:
                    os.unlink(os.path.join("/dev/shm", name))
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runner", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--doc", required=True)
    parser.add_argument("--trace", help="write every message, both ways, as JSON lines")
    parser.add_argument("--records", help="write the first queue records as hex")
    parser.add_argument("--timeout", type=float, default=20.0, help="the longest wait of one step (s)")
    return run(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
