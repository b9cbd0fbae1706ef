#!/usr/bin/env python3
"""The whole road between two computers: a gaming PC and an OBS PC, in real OBS Studio, under faults.

Usage: road_test.py PATH_TO_KQSTREAMER   (the obs-plugin folder beside it is what gets installed)

Run it as CTest does, inside private user, network, mount and process namespaces:
    unshare -rnpm --fork --mount-proc --kill-child /usr/bin/python3 tests/road/road_test.py build/linux/apps/kqstreamer/KQStreamer
It refuses to run when it sees any network interface other than loopback. It makes two network
namespaces of its own ("kqg", the gaming PC, 192.168.77.10, and "kqo", the OBS PC, 192.168.77.20)
joined by a veth pair, with multicast and broadcast routed on that link, and starts every process in
one of them: each side's Xvfb, the application in role sender capturing its own screen (a solid
colour the test sets, with a moving test picture in one corner), the application in role receiver,
and OBS Studio with a private HOME, the plug-in installed through the receiver's installer route, a
scene collection written here and obs-websocket enabled as the test's eyes and hands.

The steps run in order and later ones build on earlier ones. Figures (colour-change latency, the
recovery time after the link cut, memory) are printed and written to $KQ_ROAD_REPORT when set.
Exit code 77 (CTest's skip) when OBS Studio or another tool is not installed.
"""
import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_websocket import ObsWebSocket, decode_bmp  # noqa: E402

APP = None
GAMING, OBS_PC = "kqg", "kqo"
GAMING_IP, OBS_IP = "192.168.77.10", "192.168.77.20"
# A second gaming PC on a link of its own to the OBS PC.
GAMING2, OBS_PC2 = "kqg2", "kqo2"
GAMING2_IP, OBS2_IP = "192.168.78.10", "192.168.78.20"
# What OBS's log fills with when one decoder is fed two senders' frames.
DECODE_COMPLAINTS = ("PPS id out of range", "non-existing PPS", "Could not find ref",
                     "decode_slice_header error", "error while decoding")
SCREEN_W, SCREEN_H = 640, 360
WS_PORT = 4455
CONTROL_PORT = 47921
SKIP = 77
# Distinct, saturated colours; each check uses the next one so a stale picture never passes.
COLOURS = [(200, 40, 40), (40, 170, 60), (50, 70, 210), (220, 190, 40), (170, 50, 180),
           (40, 170, 170), (230, 120, 30), (120, 200, 60), (90, 40, 140), (200, 90, 120),
           (30, 110, 230), (180, 180, 180), (150, 90, 30), (60, 200, 140)]
REPORT = {}

libc = ctypes.CDLL("libc.so.6", use_errno=True)
CLONE_NEWNET = 0x40000000


def log(text):
    print("[road %6.1f] %s" % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


def only_loopback():
    with open("/proc/net/dev") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


class InNetns:
    """Moves the calling thread into a network namespace for the block (sockets made inside
    belong to it for their whole life)."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.name)
        finally:
            os.close(target)

    def __exit__(self, *exc):
        libc.setns(self.home, CLONE_NEWNET)
        os.close(self.home)


def connect_in(ns, host, port, timeout=10.0):
    with InNetns(ns):
        return socket.create_connection((host, port), timeout=timeout)


def wait_for(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except (OSError, ConnectionError, ValueError, RuntimeError, KeyError, TypeError):
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


class Side:
    """One computer: a network namespace with its own folders and the processes started in it."""

    def __init__(self, root, ns):
        self.ns = ns
        self.home = os.path.join(root, ns, "home")
        self.runtime = os.path.join(root, ns, "run")
        self.logs = os.path.join(root, ns, "logs")
        for d in (self.home, self.runtime, self.logs):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.display = None
        self.procs = []

    def env(self, **extra):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8",
               "XDG_RUNTIME_DIR": self.runtime, "USER": "kq", "LOGNAME": "kq"}
        if self.display:
            env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def start(self, name, args, env=None, **kw):
        out = open(os.path.join(self.logs, name + ".log"), "ab")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns] + list(args), stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=env or self.env(), **kw)
        out.close()
        proc.kq_name = name
        self.procs.append(proc)
        return proc

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "Xvfb", "-displayfd", str(write_end), "-screen", "0",
             "%dx%dx24" % (SCREEN_W, SCREEN_H), "-dpi", "96", "-nolisten", "tcp", "+extension",
             "GLX"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env())
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        proc.kq_name = "Xvfb"
        self.procs.append(proc)
        if not number.strip():
            raise RuntimeError("Xvfb did not start on " + self.ns)
        self.display = ":" + number.decode().strip()
        return proc

    def stop(self, proc, grace=15.0, sig=signal.SIGTERM):
        if proc.poll() is None:
            try:
                proc.send_signal(sig)
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            if proc.poll() is None:
                try:
                    os.kill(proc.pid, signal.SIGCONT)
                except OSError:
                    pass
            self.stop(proc, grace=10.0)


class App:
    """KQStreamer on one side, driven through its local web API."""

    def __init__(self, side, role, data=None):
        self.side = side
        self.role = role
        self.data = data
        self.proc = None
        self.port = None

    def start(self):
        env = self.side.env()
        if self.data:
            env["KQS_DATA"] = self.data
        name = "kqstreamer-" + self.role
        log_path = os.path.join(self.side.logs, name + ".log")
        before = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        self.proc = self.side.start(name, [APP, "--no-window", "--no-tray", "--role", self.role],
                                    env=env)
        marker = "página local en http://127.0.0.1:"

        def port():
            with open(log_path, "rb") as f:
                f.seek(before)
                for line in f.read().decode("utf-8", "replace").splitlines():
                    if marker in line:
                        return int(line.rsplit(":", 1)[1].strip().strip("/"))
            return None
        self.port = wait_for(port, 60)
        if not self.port:
            raise RuntimeError("the %s application did not start its web page" % self.role)
        return self

    def call(self, method, path, body=None, timeout=20):
        sock = connect_in(self.side.ns, "127.0.0.1", self.port, timeout)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.sock = sock
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            conn.request(method, path, body=payload, headers=headers)
            response = conn.getresponse()
            return response.status, json.loads(response.read().decode())
        finally:
            conn.close()

    def state(self):
        return self.call("GET", "/api/state")[1]

    def post(self, path, body=None):
        return self.call("POST", path, {} if body is None else body)

    def quit(self):
        if self.proc is None:
            return
        try:
            self.post("/api/quit")
        except (OSError, ConnectionError, ValueError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        self.side.stop(self.proc)
        self.proc = None


def write_obs_config(home, rec_dir, sources):
    """OBS Studio's configuration below a private HOME: no first-run wizard, the websocket server
    on without a password, a small canvas, simple-mode recording into rec_dir, and one scene
    holding the given sources (OBS stores them under their versioned ids)."""
    base = os.path.join(home, ".config", "obs-studio")
    os.makedirs(os.path.join(base, "basic", "profiles", "KQRoad"), exist_ok=True)
    os.makedirs(os.path.join(base, "basic", "scenes"), exist_ok=True)
    os.makedirs(rec_dir, exist_ok=True)
    with open(os.path.join(base, "global.ini"), "w") as f:
        f.write("[General]\nFirstRun=true\nLastVersion=486539266\nPre19Defaults=false\n"
                "Pre21Defaults=false\nPre23Defaults=false\nPre24.1Defaults=false\n"
                "EnableAutoUpdates=false\n\n"
                "[BasicWindow]\nConfirmOnExit=false\nWarnBeforeStartingStream=false\n"
                "WarnBeforeStoppingStream=false\nWarnBeforeStoppingRecord=false\n"
                "SysTrayEnabled=false\n\n"
                "[Basic]\nProfile=KQRoad\nProfileDir=KQRoad\nSceneCollection=KQRoad\n"
                "SceneCollectionFile=KQRoad\n\n"
                "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=%d\n"
                "AlertsEnabled=false\nAuthRequired=false\nServerPassword=\n" % WS_PORT)
    with open(os.path.join(base, "basic", "profiles", "KQRoad", "basic.ini"), "w") as f:
        f.write("[General]\nName=KQRoad\n\n"
                "[Video]\nBaseCX=%d\nBaseCY=%d\nOutputCX=%d\nOutputCY=%d\nFPSType=0\n"
                "FPSCommon=30\nScaleType=bilinear\nColorFormat=NV12\nColorSpace=709\n"
                "ColorRange=Partial\n\n"
                "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n\n"
                "[Output]\nMode=Simple\n\n"
                "[SimpleOutput]\nFilePath=%s\nRecFormat=mkv\nRecQuality=Stream\n"
                "StreamEncoder=x264\nVBitrate=600\nABitrate=128\nPreset=ultrafast\n"
                "FileNameWithoutSpace=true\n"
                % (SCREEN_W, SCREEN_H, SCREEN_W, SCREEN_H, rec_dir))
    items, objects = [], []
    for i, (kind, name, settings) in enumerate(sources, start=1):
        objects.append({"id": kind, "versioned_id": kind + "_v1", "name": name,
                        "settings": settings, "enabled": True, "muted": False, "volume": 1.0,
                        "mixers": 255, "monitoring_type": 0})
        items.append({"name": name, "id": i, "visible": True, "locked": False,
                      "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "align": 5,
                      "bounds_type": 2, "bounds_align": 0,
                      "bounds": {"x": float(SCREEN_W), "y": float(SCREEN_H)}})
    scene = {"id": "scene", "versioned_id": "scene", "name": "Escena",
             "settings": {"items": items, "id_counter": len(items), "custom_size": False}}
    collection = {"name": "KQRoad", "current_scene": "Escena", "current_program_scene": "Escena",
                  "scene_order": [{"name": "Escena"}], "sources": [scene] + objects,
                  "groups": [], "transitions": [], "quick_transitions": [], "modules": {}}
    with open(os.path.join(base, "basic", "scenes", "KQRoad.json"), "w") as f:
        json.dump(collection, f, indent=2)


def read_control_frame(sock):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("control connection closed")
            data += chunk
        return data
    length = struct.unpack(">I", exact(4))[0]
    if not 1 <= length <= 1 << 20:
        raise ValueError("control frame length %d" % length)
    return json.loads(exact(length).decode())


def control_auth(device_id, token):
    """Presents a token to the sender's control server from the OBS PC, as the plug-in does;
    answers the sender's auth_result."""
    sock = connect_in(OBS_PC, GAMING_IP, CONTROL_PORT, timeout=15)
    try:
        body = json.dumps({"type": "auth", "device_id": device_id, "token": token,
                           "udp_media_port": 47922, "udp_return_port": 47923}).encode()
        sock.sendall(struct.pack(">I", len(body)) + body)
        return read_control_frame(sock)
    finally:
        sock.close()


class Road(unittest.TestCase):
    """Both computers, in order: each step leaves the road as the next one needs it."""

    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp(prefix="kq-road-")
        cls.colour_index = 0
        cls.memory = {}
        cls.gaming = Side(root, GAMING)
        cls.obs_side = Side(root, OBS_PC)
        cls.rec_dir = os.path.join(root, "recordings")
        cls.obs = None
        cls.ws = None
        cls.link_up = True
        try:
            cls.make_network()
            cls.gaming.start_xvfb()
            cls.obs_side.start_xvfb()
            cls.set_colour(COLOURS[0])
            cls.moving = cls.gaming.start(
                "ffplay", ["ffplay", "-loglevel", "error", "-an", "-nostats", "-noborder", "-left",
                           "0", "-top", "0", "-x", "160", "-y", "120", "-f", "lavfi",
                           "testsrc=size=160x120:rate=15"],
                env=cls.gaming.env(SDL_AUDIODRIVER="dummy"))
            # The OBS PC: the receiver application (its data folder is the one the plug-in reads:
            # HOME/.local/share/KQStreamer/data), which installs the plug-in into OBS.
            cls.obs_pulse = cls.start_pulse(cls.obs_side, ["kq_obs_out"])
            cls.receiver = App(cls.obs_side, "receiver").start()
            status, answer = cls.receiver.post("/api/obs-plugin/install")
            log("plug-in install: %d %s" % (status, answer.get("msg")))
            cls.install_answer = (status, answer)
            cls.pulse = cls.start_pulse(cls.gaming, ["kq_tone1", "kq_tone2", "kq_quiet"])
            gaming_data = os.path.join(root, GAMING, "data")
            os.makedirs(gaming_data)
            with open(os.path.join(gaming_data, "config.json"), "w") as f:
                json.dump({"codec": "h264", "fps": 30, "resolution": "native",
                           "check_updates": False, "device_name": "PC gaming"}, f)
            cls.sender = App(cls.gaming, "sender", data=gaming_data).start()
            cls.start_obs()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "ws", None):
            cls.ws.close()
        for side in (getattr(cls, "gaming", None), getattr(cls, "obs_side", None)):
            if side is not None:
                side.stop_all()
        if os.environ.get("KQ_ROAD_KEEP"):
            log("kept " + cls.root)
        else:
            shutil.rmtree(cls.root, ignore_errors=True)
        if os.environ.get("KQ_ROAD_REPORT"):
            with open(os.environ["KQ_ROAD_REPORT"], "w") as f:
                json.dump(REPORT, f, indent=2)

    # ----- the network -----

    @classmethod
    def make_network(cls):
        # ip netns keeps its files in /run/netns: a private tmpfs in this mount namespace.
        # Name look-ups (OBS's services list asks for its update site) go to loopback inside the
        # namespaces, where nothing answers, never to the host's resolver. (Where resolv.conf
        # points into /run, the tmpfs below hides it, and the resolver's default is loopback.)
        resolv = os.path.join(cls.root, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        run("mount", "--bind", resolv, "/etc/resolv.conf", check=False)
        run("mount", "-t", "tmpfs", "kq-road", "/run")
        for ns in (GAMING, OBS_PC):
            run("ip", "netns", "add", ns)
        run("ip", "link", "add", GAMING, "type", "veth", "peer", "name", OBS_PC)
        for ns, ip in ((GAMING, GAMING_IP), (OBS_PC, OBS_IP)):
            run("ip", "link", "set", ns, "netns", ns)
            run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        cls.set_link(True)

    @classmethod
    def set_link(cls, up):
        for ns in (GAMING, OBS_PC):
            run("ip", "-n", ns, "link", "set", ns, "up" if up else "down")
        if up:
            # Routes through the link go with it; put back what an ordinary LAN host has.
            for ns in (GAMING, OBS_PC):
                run("ip", "-n", ns, "route", "replace", "224.0.0.0/4", "dev", ns)
                run("ip", "-n", ns, "route", "replace", "255.255.255.255/32", "dev", ns)
        cls.link_up = up

    @classmethod
    def tx_bytes(cls, ns):
        out = json.loads(run("ip", "-n", ns, "-s", "-j", "link", "show", "dev", ns).stdout)
        return out[0]["stats64"]["tx"]["bytes"]

    # ----- the gaming PC's sound -----

    @classmethod
    def start_pulse(cls, side, sinks):
        """A PulseAudio server of the side's own (its runtime folder) with null sinks, the last
        one the default; None when it cannot start."""
        if shutil.which("pulseaudio") is None:
            return None
        script = os.path.join(side.runtime, "road.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix\n")
            for sink in sinks:
                f.write("load-module module-null-sink sink_name=%s\n" % sink)
            f.write("set-default-sink %s\n" % sinks[-1])
        proc = side.start("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--system=false", "-F", script])
        ok = wait_for(lambda: os.path.exists(os.path.join(side.runtime, "pulse", "native")), 20)
        return proc if ok else None

    @classmethod
    def play_tone(cls, sink, frequency, side=None):
        return (side or cls.gaming).start("tone-" + sink, [
            "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
            "sine=frequency=%d:sample_rate=48000" % frequency, "-ac", "2", "-f", "pulse",
            "-device", sink, "road tone"])

    def obs_levels(self, seconds=2.0):
        """The loudest level (0..1) OBS's meters show for each input over a few seconds."""
        loudest = {}
        self.ws.events.clear()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            event = self.ws.next_event("InputVolumeMeters")
            for item in event.get("inputs", []):
                levels = [ch[1] for ch in item.get("inputLevelsMul", []) if len(ch) > 1]
                if levels:
                    loudest[item["inputName"]] = max(loudest.get(item["inputName"], 0.0),
                                                     max(levels))
        return loudest

    # ----- the gaming PC's screen -----

    @classmethod
    def set_colour(cls, rgb):
        # Inside the gaming PC's namespace: X's abstract socket belongs to it.
        run("ip", "netns", "exec", GAMING, "xsetroot", "-display", cls.gaming.display, "-solid",
            "#%02x%02x%02x" % rgb)

    @classmethod
    def next_colour(cls):
        cls.colour_index = (cls.colour_index + 1) % len(COLOURS)
        return COLOURS[cls.colour_index]

    # ----- OBS -----

    @classmethod
    def start_obs(cls):
        write_obs_config(cls.obs_side.home, cls.rec_dir, [
            ("kq_streamer_video", "KQ Video", {}),
            ("kq_streamer_audio", "KQ Audio 1", {"channel_id": 1}),
            ("kq_streamer_audio", "KQ Audio 2", {"channel_id": 2}),
        ])
        env = cls.obs_side.env(QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1")
        cls.obs = cls.obs_side.start(
            "obs", ["obs", "--multi", "--disable-missing-files-check", "--collection", "KQRoad",
                    "--profile", "KQRoad", "--scene", "Escena"], env=env,
            cwd=cls.obs_side.home)
        cls.ws = wait_for(cls.connect_ws, 90, step=1.0)
        if not cls.ws:
            raise RuntimeError("OBS's websocket did not answer within 90 s (see %s)"
                               % os.path.join(cls.obs_side.logs, "obs.log"))

    @classmethod
    def connect_ws(cls):
        if cls.obs.poll() is not None:
            raise RuntimeError("OBS ended with code %s" % cls.obs.returncode)
        sock = connect_in(OBS_PC, "127.0.0.1", WS_PORT, timeout=30)
        return ObsWebSocket(sock, "127.0.0.1", WS_PORT, events=1 << 16)

    @classmethod
    def stop_obs(cls, sig=signal.SIGINT):
        if cls.ws:
            cls.ws.close()
            cls.ws = None
        cls.obs_side.stop(cls.obs, grace=30.0, sig=sig)

    def screenshot(self, width=64, height=36):
        answer = self.ws.request("GetSourceScreenshot", {
            "sourceName": "KQ Video", "imageFormat": "bmp", "imageWidth": width,
            "imageHeight": height})
        return decode_bmp(answer["imageData"])

    def source_size(self):
        scene_items = self.ws.request("GetSceneItemList", {"sceneName": "Escena"})["sceneItems"]
        item = next(i for i in scene_items if i["sourceName"] == "KQ Video")
        t = self.ws.request("GetSceneItemTransform",
                            {"sceneName": "Escena", "sceneItemId": item["sceneItemId"]})
        t = t["sceneItemTransform"]
        return int(t["sourceWidth"]), int(t["sourceHeight"])

    @staticmethod
    def mean(rows, x0, x1, y0, y1):
        px = [rows[y][x] for y in range(y0, y1) for x in range(x0, x1)]
        return tuple(sum(p[c] for p in px) / len(px) for c in range(3))

    def shows_colour(self, rgb, tolerance=28):
        _, _, rows = self.screenshot()
        # The right half and the bottom rows: away from the moving picture in the corner.
        m = self.mean(rows, 36, 62, 16, 34)
        type(self).last_seen = tuple(round(c) for c in m)
        return all(abs(m[c] - rgb[c]) <= tolerance for c in range(3))

    def picture_check(self, what, timeout=45.0):
        """Sets a new colour on the gaming PC and waits until OBS's source shows it; returns the
        seconds it took."""
        rgb = self.next_colour()
        self.set_colour(rgb)
        t0 = time.monotonic()
        ok = wait_for(lambda: self.shows_colour(rgb), timeout, step=0.05)
        took = time.monotonic() - t0
        self.assertTrue(ok, "%s: OBS never showed the sender's colour %s within %.0f s (last "
                        "seen %s)" % (what, rgb, timeout, getattr(self, "last_seen", None)))
        log("%s: the new colour reached OBS in %.2f s" % (what, took))
        REPORT.setdefault("colour_latency_s", {})[what] = round(took, 3)
        self.sample_memory()
        return took

    def sample_memory(self):
        for side in (self.gaming, self.obs_side):
            for proc in side.procs:
                kib = rss_kib(proc.pid)
                if kib is not None:
                    entry = self.memory.setdefault((proc.kq_name, proc.pid), [])
                    entry.append(kib)

    def assert_alive(self, *procs):
        for proc in procs:
            self.assertIsNone(proc.poll(), "%s ended with code %s" % (proc.kq_name,
                                                                       proc.returncode))

    def shows_card(self):
        if self.source_size() != (1280, 720):
            return False
        _, _, rows = self.screenshot(128, 72)
        bar = self.mean(rows, 44, 84, 35, 37)
        dark = self.mean(rows, 4, 30, 8, 28)
        return bar[1] > 150 and bar[2] > 180 and bar[0] < 80 and max(dark) < 40

    def shows_curtain(self):
        if self.source_size() != (SCREEN_W, SCREEN_H):
            return False
        _, _, rows = self.screenshot(128, 72)
        corner = self.mean(rows, 2, 22, 58, 70)
        pixels = [p for row in rows for p in row]
        cyan = sum(1 for r, g, b in pixels if g > 110 and b > 130 and r < 90)
        light = sum(1 for p in pixels if min(p) > 180)
        return max(corner) < 45 and cyan >= 6 and light >= 6

    # ----- the steps -----

    def test_01_discovery(self):
        self.assertEqual(self.install_answer[0], 200, self.install_answer)
        installed = os.path.join(self.obs_side.home, ".config", "obs-studio", "plugins",
                                 "kq-streamer", "bin", "64bit", "kq-streamer.so")
        self.assertTrue(os.path.isfile(installed))
        # With OBS running the installer refuses, and says why.
        status, answer = self.receiver.post("/api/obs-plugin/install")
        self.assertEqual((status, answer["msg"]),
                         (400, "Cierra OBS Studio antes de instalar o actualizar el plugin."))
        self.assertTrue(answer["obs"]["obs_running"] and answer["obs"]["plugin_installed"])

        def sees(app, ip, role):
            return any(p["ip"] == ip and p["role"] == role for p in app.state()["peers"])
        self.assertTrue(wait_for(lambda: sees(self.sender, OBS_IP, "receiver"), 30),
                        "the sender never listed the OBS PC")
        self.assertTrue(wait_for(lambda: sees(self.receiver, GAMING_IP, "sender"), 30),
                        "the receiver never listed the gaming PC")

        def obs_lists_sender():
            items = self.ws.request("GetInputPropertiesListPropertyItems", {
                "inputName": "KQ Video", "propertyName": "peer_ip"})["propertyItems"]
            return any(i.get("itemValue") == GAMING_IP for i in items)
        self.assertTrue(wait_for(obs_lists_sender, 30), "OBS's source never listed the sender")
        log("discovery: both applications and OBS's source list each other")

    def test_01b_without_pairing(self):
        """Before pairing: a sender whose target is the OBS computer shows its picture and gets
        OBS's figures; its remote commands are carried out for a source that names it, and
        ignored for a source on the automatic choice."""
        status, answer = self.sender.post("/api/settings", {"target_peer_ip": OBS_IP})
        self.assertEqual(answer["config"]["target_peer_ip"], OBS_IP)
        status, answer = self.sender.post("/api/start")
        self.assertEqual((status, answer.get("ok")), (200, True), answer)
        try:
            self.picture_check("without pairing", timeout=60)
            self.assertTrue(wait_for(lambda: self.sender.state()["remote_obs"], 20),
                            "OBS's statistics never reached the unpaired sender")
            self.sender.post("/api/obs-remote-cmd", {"action": "start_record"})
            time.sleep(4)
            self.assertFalse(self.ws.request("GetRecordStatus")["outputActive"],
                             "OBS obeyed an unpaired sender for a source on the automatic choice")
            # A source that names the sender takes its commands, paired or not.
            self.ws.request("SetInputSettings", {"inputName": "KQ Video",
                                                 "inputSettings": {"manual_ip": GAMING_IP}})
            # OBS applies a video source's new settings at its next frame: a command that comes
            # first is refused, so it is sent again (the plug-in drops a repeat within a second).
            def recording_after_command():
                self.sender.post("/api/obs-remote-cmd", {"action": "start_record"})
                return wait_for(lambda: self.ws.request("GetRecordStatus")["outputActive"], 2)
            self.assertTrue(wait_for(recording_after_command, 30, step=0.5),
                            "OBS ignored the sender its source names")
            self.sender.post("/api/obs-remote-cmd", {"action": "stop_record"})
            self.assertTrue(wait_for(
                lambda: not self.ws.request("GetRecordStatus")["outputActive"], 30))
        finally:
            self.sender.post("/api/stop")
            self.ws.request("SetInputSettings", {"inputName": "KQ Video",
                                                 "inputSettings": {"manual_ip": ""}})
            if self.ws.request("GetRecordStatus")["outputActive"]:
                self.ws.request("StopRecord")
        log("without pairing: picture and statistics, no remote commands")

    def test_02_pairing(self):
        pin = self.receiver.state()["config"]["pin"]
        status, answer = self.sender.post("/api/pair", {"ip": OBS_IP, "pin": "0000" if pin !=
                                                        "0000" else "1111"})
        self.assertEqual(status, 400, "a wrong PIN must not pair: %s" % answer)
        status, answer = self.sender.post("/api/pair", {"ip": OBS_IP, "pin": pin})
        self.assertEqual((status, answer.get("ok")), (200, True), answer)
        sender_state = self.sender.state()
        self.assertEqual(sender_state["config"]["target_peer_ip"], OBS_IP)
        self.assertTrue(any(p["ip"] == OBS_IP for p in sender_state["paired"]))
        receiver_paired = self.receiver.state()["paired"]
        self.assertTrue(any(p["ip"] == GAMING_IP for p in receiver_paired), receiver_paired)
        # The plug-in reads the store the receiver wrote in its data folder.
        store = os.path.join(self.obs_side.home, ".local", "share", "KQStreamer", "data",
                             "paired.json")
        with open(store) as f:
            entries = json.load(f)
        entries = entries.get("devices", entries) if isinstance(entries, dict) else entries
        self.assertTrue(any(e["ip"] == GAMING_IP and e.get("token") for e in entries))
        log("pairing: PIN accepted, both stores hold the other side")

    def test_03_authentication(self):
        store = os.path.join(self.obs_side.home, ".local", "share", "KQStreamer", "data")
        with open(os.path.join(store, "paired.json")) as f:
            entries = json.load(f)
        entries = entries.get("devices", entries) if isinstance(entries, dict) else entries
        token = next(e["token"] for e in entries if e["ip"] == GAMING_IP)
        with open(os.path.join(store, "config.json")) as f:
            device_id = json.load(f)["device_id"]
        wrong = control_auth(device_id, "0" * len(token))
        self.assertEqual((wrong.get("type"), wrong.get("ok")), ("auth_result", False), wrong)
        right = control_auth(device_id, token)
        self.assertEqual((right.get("type"), right.get("ok")), ("auth_result", True), right)
        log("authentication: the stored token is accepted, another refused")

    def test_04_picture(self):
        status, answer = self.sender.post("/api/start")
        self.assertEqual((status, answer.get("ok")), (200, True), answer)
        self.picture_check("first picture", timeout=60)
        self.assertEqual(self.source_size(), (SCREEN_W, SCREEN_H))
        # The moving corner changes from one screenshot to the next.
        def corner():
            return self.mean(self.screenshot()[2], 1, 14, 1, 10)
        first = corner()
        self.assertTrue(wait_for(lambda: sum(abs(a - b) for a, b in zip(corner(), first)) > 6,
                                 10), "the moving picture in the corner never moved in OBS")
        latencies = [self.picture_check("colour change %d" % i) for i in range(3)]
        REPORT["colour_change_s"] = [round(x, 3) for x in latencies]
        ipc = wait_for(lambda: (lambda s: s if s["obs_connected"] and
                                s["receiving_from"] == GAMING_IP else None)(
            self.receiver.state()["obs_ipc"]), 20)
        self.assertTrue(ipc, "the receiver's page never showed the plug-in receiving")
        self.assertEqual((ipc["width"], ipc["height"]), (SCREEN_W, SCREEN_H))

    def test_04b_each_codec(self):
        """HEVC and AV1 too: the sender encodes, the plug-in decodes with OBS's FFmpeg."""
        try:
            for codec in ("hevc", "av1"):
                self.sender.post("/api/stop")
                status, answer = self.sender.post("/api/settings", {"codec": codec})
                self.assertEqual(answer["config"]["codec"], codec)
                status, answer = self.sender.post("/api/start")
                self.assertEqual((status, answer.get("ok")), (200, True), answer)
                self.picture_check("codec " + codec, timeout=60)
                shown = {"hevc": "HEVC", "av1": "AV1"}[codec]
                self.assertTrue(wait_for(lambda: shown in self.receiver.state()["obs_ipc"]["codec"],
                                         20), "the plug-in never reported decoding " + codec)
        finally:
            self.sender.post("/api/stop")
            self.sender.post("/api/settings", {"codec": "h264"})
            self.sender.post("/api/start")
        self.picture_check("codec h264 again", timeout=60)

    def test_05_audio(self):
        if self.pulse is None:
            self.skipTest("PulseAudio could not be started on the gaming PC")
        devices = self.sender.call("GET", "/api/devices")[1]
        sinks = [d.get("id") for d in devices.get("render", [])]
        if "kq_tone1" not in sinks:
            self.skipTest("the application lists no PulseAudio playback devices (%s): this "
                          "build captures no audio channels on Linux" % sinks)
        status, answer = self.sender.post("/api/channels", {"channels": [
            {"id": 1, "name": "Tono 1", "kind": "device_loopback", "target": "kq_tone1"},
            {"id": 2, "name": "Tono 2", "kind": "device_loopback", "target": "kq_tone2"}]})
        self.assertEqual((status, answer.get("ok")), (200, True), answer)
        # Channels are opened when the session starts.
        self.sender.post("/api/stop")
        self.assertEqual(self.sender.post("/api/start")[1].get("ok"), True)
        for loud, quiet, sink, frequency in (("KQ Audio 1", "KQ Audio 2", "kq_tone1", 440),
                                             ("KQ Audio 2", "KQ Audio 1", "kq_tone2", 1000)):
            tone = self.play_tone(sink, frequency)
            try:
                def heard():
                    levels = self.obs_levels()
                    return levels if levels.get(loud, 0) > 0.05 and \
                        levels.get(quiet, 0) < 0.01 else None
                levels = wait_for(heard, 30, step=0.1)
                self.assertTrue(levels, "%s's tone never reached only %s in OBS (last %s)"
                                % (sink, loud, self.obs_levels()))
                log("audio: %s heard in %s only: %s" % (sink, loud, levels))
                channel = loud[-1]
                self.assertTrue(wait_for(
                    lambda: (self.sender.state()["audio_levels"].get(channel) or 0) > 0.01, 10),
                    "the sender's page never showed channel %s's level" % channel)
            finally:
                self.gaming.stop(tone)
        self.picture_check("after the audio channels")

    def test_05c_audio_without_gaps(self):
        """A tone from the sender's channel, recorded in OBS: no silent 20 ms block, and OBS never
        added audio buffering for a channel's source.

        Two things outside the road can make silence on a busy machine, and both are watched
        while OBS records: the tone's own player (ffmpeg into the gaming PC's PulseAudio) can be
        held back, and then the sink itself plays silence that the sender faithfully sends (what
        the sink played is recorded beside OBS's recording); and the machine can hold every
        thread back for longer than the plug-in's allowance for late sound (100 ms, more once it
        has learnt a stall), which costs a gap by design (a probe thread that sleeps 10 ms at a
        time notes each time it woke more than STALL_S late). Packets the kernel dropped on the
        test's own link count like those. A recording with any of these is made
        again (up to three in all). The first clean one is judged strictly: no silent block at
        all. When none was clean, the one with the least to excuse is judged, and OBS's
        recording may hold only the sink's silent blocks, a block per dropped packet and, for
        each stall, the blocks it spans plus the allowance the timeline learns from it."""
        if self.pulse is None:
            self.skipTest("PulseAudio could not be started on the gaming PC")
        if shutil.which("ffmpeg") is None or shutil.which("parec") is None:
            self.skipTest("ffmpeg or parec is not installed")
        if "kq_tone1" not in [d.get("id") for d in
                              self.sender.call("GET", "/api/devices")[1].get("render", [])]:
            self.skipTest("this build captures no audio channels on Linux")
        seconds = float(os.environ.get("KQ_ROAD_AUDIO_SECONDS", "20"))
        runs = []
        for attempt in range(3):
            tone = self.play_tone("kq_tone1", 440)
            try:
                heard = wait_for(lambda: self.obs_levels(1.0).get("KQ Audio 1", 0) > 0.05, 30,
                                 step=0.1)
                self.assertTrue(heard, "the channel's tone never reached OBS")
                drops_before = link_drops()
                feed = self.record_sink("kq_tone1")
                probe = StallProbe()
                try:
                    self.ws.request("StartRecord")
                    time.sleep(seconds)
                    path = self.ws.request("StopRecord")["outputPath"]
                finally:
                    stalls = probe.end()
                    feed_pcm = self.end_sink_recording(feed)
                    drops = {k: v - drops_before.get(k, 0) for k, v in link_drops().items()}
            finally:
                self.gaming.stop(tone)
            # The next steps (and the next recording) expect OBS, and the sender's page, to show
            # no recording.
            wait_for(lambda: not self.ws.request("GetRecordStatus")["outputActive"], 30)
            wait_for(lambda: not (self.sender.state()["remote_obs"] or {}).get("recording"), 15)
            silent, blocks = audio_gaps(path, skip_s=1.0)
            feed_silent, feed_blocks = silent_blocks(feed_pcm, channels=2, skip_s=1.0)
            # Each stall: the blocks it spans, and the up to 200 ms further ahead the timeline
            # that starts anew after it may run.
            excused = feed_silent + sum(int((stall + 0.2) / 0.02) + 2 for stall in stalls)
            # Packets the machine itself dropped on the test's link (not a socket of the road's):
            # each could have been a 10 ms sound packet.
            excused += drops.get("link_rx_dropped", 0) + drops.get("backlog_dropped", 0)
            log("audio: %d of %d blocks of 20 ms silent in %.0f s recorded in OBS; at the gaming "
                "PC's sink %d of %d; the machine held a thread back more than %.0f ms %d time(s)%s"
                % (silent, blocks, seconds, feed_silent, feed_blocks, STALL_S * 1000, len(stalls),
                   " (%s ms)" % ", ".join("%.0f" % (x * 1000) for x in stalls) if stalls else ""))
            log("audio: packets dropped meanwhile: %s" % drops)
            if silent:
                log("audio: silent spans in OBS's recording (s, ms): %s"
                    % ", ".join("%.2f %d" % span for span in silent_spans(path)))
                with open(os.path.join(self.obs_side.logs, "obs.log"), "rb") as f:
                    lines = [line for line in f.read().decode("utf-8", "replace").splitlines()
                             if any(w in line.lower() for w in ("audio", "timestamp", "kq "))]
                log("audio: OBS's log on sound, last lines:\n  " + "\n  ".join(lines[-15:]))
            runs.append((excused, silent, blocks, feed_blocks))
            if excused == 0:
                break
            log("audio: %s" % ("recorded again" if attempt < 2 else
                               "no clean recording: up to %d silent block(s) excused" % min(runs)[0]))
        excused, silent, blocks, feed_blocks = min(runs)
        # Since OBS started: the channels have played in the earlier steps too.
        with open(os.path.join(self.obs_side.logs, "obs.log"), "rb") as f:
            buffering = [line for line in f.read().decode("utf-8", "replace").splitlines()
                         if "audio buffering" in line and "KQ Audio" in line]
        REPORT["audio_gaps"] = {"seconds": seconds, "blocks_20ms": blocks, "silent": silent,
                                "excused": excused, "recordings": len(runs),
                                "buffering_lines": buffering}
        log("audio: buffering: %s" % (buffering or "none"))
        self.assertGreater(blocks, seconds * 25, "the recording holds too little sound")
        self.assertGreater(feed_blocks, seconds * 25, "the sink's recording holds too little sound")
        self.assertLessEqual(silent, excused,
                             "gaps in the channel's tone as OBS recorded it (%d excused by the "
                             "sink's own silence and the machine's stalls)" % excused)
        self.assertEqual(buffering, [], "OBS added audio buffering for a channel's source")

    def record_sink(self, sink):
        """Starts recording what a gaming-PC sink plays (its monitor), raw 48 kHz stereo."""
        out = tempfile.TemporaryFile()
        proc = subprocess.Popen(
            ["ip", "netns", "exec", GAMING, "parec", "-d", sink + ".monitor", "--raw",
             "--format=s16le", "--rate=48000", "--channels=2"],
            stdout=out, stderr=subprocess.DEVNULL, env=self.gaming.env())
        return proc, out

    @staticmethod
    def end_sink_recording(recording):
        proc, out = recording
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
        out.seek(0)
        pcm = out.read()
        out.close()
        return pcm

    def sink_peak(self, sink, seconds=1.0):
        """The loudest sample (0..1) played into a gaming-PC sink over about a second."""
        proc = subprocess.Popen(
            ["ip", "netns", "exec", GAMING, "parec", "-d", sink + ".monitor", "--raw",
             "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.gaming.env())
        try:
            data = b""
            deadline = time.monotonic() + seconds + 2
            while len(data) < int(48000 * 4 * seconds) and time.monotonic() < deadline:
                chunk = proc.stdout.read1(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()
        samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
        return max((abs(v) for v in samples), default=0) / 32768.0

    def test_05b_return_audio(self):
        """The OBS computer's sound, played on the gaming PC (its default output)."""
        if self.pulse is None or self.obs_pulse is None:
            self.skipTest("PulseAudio could not be started on both computers")
        if shutil.which("parec") is None:
            self.skipTest("parec is not installed")
        for app in (self.sender, self.receiver):
            answer = app.post("/api/settings", {"return_audio_enabled": True})[1]
            self.assertTrue(answer["config"]["return_audio_enabled"])
        self.assertLess(self.sink_peak("kq_quiet"), 0.01, "sound on the gaming PC before the tone")
        tone = self.play_tone("kq_obs_out", 660, side=self.obs_side)
        try:
            peak = wait_for(lambda: (lambda p: p if p > 0.05 else None)(self.sink_peak("kq_quiet")),
                            30, step=0.1)
            self.assertTrue(peak, "the OBS computer's tone never played on the gaming PC")
            log("return audio: the OBS computer's tone plays on the gaming PC, peak %.3f" % peak)
        finally:
            self.obs_side.stop(tone)

    def test_06_obs_stats(self):
        remote = wait_for(lambda: self.sender.state()["remote_obs"], 20)
        self.assertTrue(remote, "OBS's statistics never reached the sender's page")
        self.assertGreater(remote["fps"], 0)
        self.assertFalse(remote["recording"])
        log("statistics: %s" % json.dumps(remote))

    def test_07_recording(self):
        def recording():
            return self.ws.request("GetRecordStatus")["outputActive"]
        status, answer = self.sender.post("/api/obs-remote-cmd", {"action": "start_record"})
        self.assertEqual(status, 200, answer)
        self.assertTrue(wait_for(recording, 30), "OBS did not start recording")
        self.assertTrue(wait_for(lambda: self.sender.state()["remote_obs"]["recording"], 15),
                        "the sender's page never showed OBS recording")
        time.sleep(2)
        status, answer = self.sender.post("/api/obs-remote-cmd", {"action": "stop_record"})
        self.assertEqual(status, 200, answer)
        self.assertTrue(wait_for(lambda: not recording(), 30), "OBS did not stop recording")
        files = wait_for(lambda: [f for f in os.listdir(self.rec_dir)
                                  if os.path.getsize(os.path.join(self.rec_dir, f)) > 0], 15)
        self.assertTrue(files, "no recording file")
        with open(os.path.join(self.rec_dir, files[0]), "rb") as f:
            self.assertEqual(f.read(4), b"\x1a\x45\xdf\xa3", "the recording is no Matroska file")
        log("recording: started and stopped from the sender's page, file %s" % files[0])

    def test_08_privacy(self):
        status, answer = self.sender.post("/api/privacy")
        self.assertEqual(answer, {"ok": True, "privacy": True})
        self.assertTrue(wait_for(self.shows_curtain, 20), "OBS never showed the curtain")
        status, answer = self.sender.post("/api/privacy")
        self.assertEqual(answer, {"ok": True, "privacy": False})
        self.picture_check("after privacy")

    def test_09_stop_card(self):
        self.assertEqual(self.sender.post("/api/stop")[0], 200)
        self.assertTrue(wait_for(self.shows_card, 30), "OBS never showed the no-signal card")
        log("stop: OBS shows the no-signal card")
        status, answer = self.sender.post("/api/start")
        self.assertEqual((status, answer.get("ok")), (200, True), answer)
        self.picture_check("after stop and start", timeout=60)

    def test_10_link_cut(self):
        self.set_link(False)
        time.sleep(10)
        rgb = self.next_colour()
        self.set_colour(rgb)
        t0 = time.monotonic()
        self.set_link(True)
        ok = wait_for(lambda: self.shows_colour(rgb), 60, step=0.05)
        took = time.monotonic() - t0
        self.assertTrue(ok, "the picture did not come back after the link cut")
        log("link cut 10 s: first new picture %.2f s after the link came up (goal 2.5 s)" % took)
        REPORT["link_recovery_s"] = round(took, 3)
        self.picture_check("after link cut")

    def add_loss(self, percent):
        """Random loss of `percent` % of the packets on the link, both ways: netem on each end
        where the kernel offers it, else nftables dropping that share of what each side
        receives. Answers the method, or None with the reasons."""
        added = []
        for ns in (GAMING, OBS_PC):
            r = run("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", ns, "root", "netem",
                    "loss", "%d%%" % percent, check=False)
            if r.returncode != 0:
                break
            added.append(ns)
        if len(added) == 2:
            return "netem", None
        for ns in added:
            run("ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", ns, "root", check=False)
        netem_error = "tc netem: " + (r.stderr.strip() or "refused")
        if shutil.which("nft") is None:
            return None, netem_error + "; nft is not installed"
        for ns in (GAMING, OBS_PC):
            rules = ("table inet kqloss {\n chain input {\n  type filter hook input priority 0\n"
                     "  iifname \"%s\" numgen random mod 100 < %d drop\n }\n}\n" % (ns, percent))
            r = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules,
                               capture_output=True, text=True)
            if r.returncode != 0:
                self.remove_loss()
                return None, netem_error + "; nft: " + r.stderr.strip()
        return "nftables", None

    def remove_loss(self):
        for ns in (GAMING, OBS_PC):
            run("ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", ns, "root", check=False)
            if shutil.which("nft"):
                run("ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "kqloss",
                    check=False)

    def loss(self, percent):
        method, why = self.add_loss(percent)
        if method is None:
            self.skipTest("no way to lose packets on this machine: " + why)
        log("%d %% loss with %s" % (percent, method))
        try:
            time.sleep(3)
            for i in range(3):
                self.picture_check("%d %% loss (%s) %d" % (percent, method, i), timeout=60)
        finally:
            self.remove_loss()
        self.picture_check("after %d %% loss" % percent)

    def test_11_loss_1(self):
        self.loss(1)

    def test_12_loss_5(self):
        self.loss(5)

    def test_13_obs_stopped(self):
        os.kill(self.obs.pid, signal.SIGSTOP)
        time.sleep(5)
        os.kill(self.obs.pid, signal.SIGCONT)
        self.picture_check("after OBS stopped 5 s", timeout=60)
        self.assert_alive(self.obs)

    def test_14_obs_restarted(self):
        type(self).stop_obs()
        log("OBS ended with code %s" % self.obs.returncode)
        type(self).start_obs()
        self.picture_check("after OBS restarted", timeout=90)

    def test_15_sender_restarted(self):
        self.sender.quit()
        self.sender.start()
        status, answer = self.sender.post("/api/start")
        self.assertEqual((status, answer.get("ok")), (200, True), answer)
        self.picture_check("after the sender restarted", timeout=90)

    # ----- a second gaming PC -----

    @classmethod
    def start_second_gaming_pc(cls):
        """The second gaming PC: its own namespace and screen, joined to the OBS PC by a link of
        its own (another subnet), and its application streaming to the OBS PC without pairing
        (the sender's target). Answers the side and the application."""
        run("ip", "netns", "add", GAMING2)
        run("ip", "link", "add", GAMING2, "type", "veth", "peer", "name", OBS_PC2)
        run("ip", "link", "set", GAMING2, "netns", GAMING2)
        run("ip", "link", "set", OBS_PC2, "netns", OBS_PC)
        for ns, dev, ip in ((GAMING2, GAMING2, GAMING2_IP), (OBS_PC, OBS_PC2, OBS2_IP)):
            run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "-n", GAMING2, "link", "set", "lo", "up")
        side = Side(cls.root, GAMING2)
        cls.gaming2 = side
        side.start_xvfb()
        data = os.path.join(cls.root, GAMING2, "data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"codec": "h264", "fps": 30, "resolution": "native", "check_updates": False,
                       "device_name": "PC gaming 2", "target_peer_ip": OBS2_IP}, f)
        return side, App(side, "sender", data=data).start()

    @staticmethod
    def paint(side, rgb):
        run("ip", "netns", "exec", side.ns, "xsetroot", "-display", side.display, "-solid",
            "#%02x%02x%02x" % rgb)

    def add_video_source(self, name, sender_ip):
        kinds = self.ws.request("GetInputKindList", {"unversioned": False})["inputKinds"]
        kind = next(k for k in kinds if k.startswith("kq_streamer_video"))
        self.ws.request("CreateInput", {"sceneName": "Escena", "inputName": name, "inputKind": kind,
                                        "inputSettings": {"manual_ip": sender_ip},
                                        "sceneItemEnabled": True})

    def colour_of_source(self, name):
        answer = self.ws.request("GetSourceScreenshot", {
            "sourceName": name, "imageFormat": "bmp", "imageWidth": 64, "imageHeight": 36})
        _, _, rows = decode_bmp(answer["imageData"])
        return self.mean(rows, 36, 62, 16, 34)

    def source_shows(self, name, rgb, tolerance=28):
        m = self.colour_of_source(name)
        return all(abs(m[c] - rgb[c]) <= tolerance for c in range(3))

    def sources_show(self, expected, timeout):
        """Waits until every source shows its colour; answers what each showed last."""
        seen = {}

        def all_show():
            for name, rgb in expected.items():
                seen[name] = tuple(round(c) for c in self.colour_of_source(name))
                if not all(abs(seen[name][c] - rgb[c]) <= 28 for c in range(3)):
                    return False
            return True
        ok = wait_for(all_show, timeout, step=0.1)
        self.assertTrue(ok, "the sources never showed %s (last seen %s)" % (expected, seen))

    def obs_log_since(self, offset):
        with open(os.path.join(self.obs_side.logs, "obs.log"), "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")

    def test_15b_second_sender(self):
        """Two gaming PCs stream to the one OBS PC: a source naming a sender shows that sender
        only, the automatic source stays with the sender it shows, and OBS's decoders never see
        the other sender's frames."""
        log_offset = os.path.getsize(os.path.join(self.obs_side.logs, "obs.log"))
        first, second = "KQ Video PC 1", "KQ Video PC 2"
        side2 = None
        try:
            own = self.next_colour()
            self.set_colour(own)
            self.sources_show({"KQ Video": own}, 60)
            side2, sender2 = self.start_second_gaming_pc()
            other = self.next_colour()
            self.paint(side2, other)
            status, answer = sender2.post("/api/start")
            self.assertEqual((status, answer.get("ok")), (200, True), answer)
            self.add_video_source(first, GAMING_IP)
            self.add_video_source(second, GAMING2_IP)
            expected = {"KQ Video": own, first: own, second: other}
            self.sources_show(expected, 60)
            # Both streaming for a while: every source keeps to its sender all along.
            deadline = time.monotonic() + 8
            while time.monotonic() < deadline:
                for name, rgb in expected.items():
                    self.assertTrue(self.source_shows(name, rgb), "%s left %s: it shows %s" % (
                        name, rgb, tuple(round(c) for c in self.colour_of_source(name))))
                time.sleep(0.25)
            # Each sender's change reaches its own sources only.
            own = self.next_colour()
            self.set_colour(own)
            self.sources_show({"KQ Video": own, first: own, second: other}, 30)
            other = self.next_colour()
            self.paint(side2, other)
            self.sources_show({"KQ Video": own, first: own, second: other}, 30)
            complaints = [line for line in self.obs_log_since(log_offset).splitlines()
                          if any(c in line for c in DECODE_COMPLAINTS)]
            self.assertEqual(complaints, [], "OBS's decoders complained")
            log("two senders: each named source shows its sender, the automatic one stays")
        finally:
            for name in (first, second):
                try:
                    self.ws.request("RemoveInput", {"inputName": name})
                except Exception:  # noqa: BLE001 - never created
                    pass
            if side2 is not None:
                side2.stop_all()

    def test_16_nothing_crashed_memory_bounded(self):
        self.sample_memory()
        self.assert_alive(self.obs, self.sender.proc, self.receiver.proc)
        growth = {}
        for (name, pid), samples in self.memory.items():
            grew = (max(samples) - samples[0]) / 1024
            growth["%s/%d" % (name, pid)] = {"first_mib": round(samples[0] / 1024, 1),
                                              "max_mib": round(max(samples) / 1024, 1)}
            if name.startswith("kqstreamer") or name == "obs":
                self.assertLess(grew, 400, "%s grew by %.0f MiB" % (name, grew))
        REPORT["memory"] = growth
        log("memory: %s" % json.dumps(growth))

    def test_17_bench(self):
        if not os.environ.get("KQ_ROAD_BENCH"):
            self.skipTest("figures for bench/road only (set KQ_ROAD_BENCH=1)")
        hz = os.sysconf("SC_CLK_TCK")
        results = {}
        # A moving picture over the whole screen, as a game would be, then the still desktop.
        motion = self.gaming.start(
            "ffplay-motion", ["ffplay", "-loglevel", "error", "-an", "-nostats", "-noborder",
                              "-left", "0", "-top", "0", "-x", str(SCREEN_W), "-y", str(SCREEN_H),
                              "-f", "lavfi", "testsrc2=size=%dx%d:rate=30" % (SCREEN_W, SCREEN_H)],
            env=self.gaming.env(SDL_AUDIODRIVER="dummy"))
        try:
            results["full-screen motion"] = self.codec_figures(hz)
        finally:
            self.gaming.stop(motion)
        results["still desktop"] = self.codec_figures(hz)
        REPORT["codecs"] = results
        self.sender.post("/api/stop")
        self.sender.post("/api/settings", {"codec": "h264"})
        self.sender.post("/api/start")

    def codec_figures(self, hz):
        results = {}
        for codec in ("h264", "hevc", "av1"):
            self.sender.post("/api/stop")
            self.sender.post("/api/settings", {"codec": codec})
            status, answer = self.sender.post("/api/start")
            if status != 200:
                results[codec] = {"error": answer.get("msg")}
                continue
            time.sleep(4)
            procs = {"sender": self.sender.proc.pid, "receiver": self.receiver.proc.pid,
                     "obs": self.obs.pid}
            tx0, t0 = self.tx_bytes(GAMING), time.monotonic()
            cpu0 = {k: cpu_ticks(p) for k, p in procs.items()}
            time.sleep(10)
            tx1, t1 = self.tx_bytes(GAMING), time.monotonic()
            cpu1 = {k: cpu_ticks(p) for k, p in procs.items()}
            results[codec] = {
                "mbit_s": round((tx1 - tx0) * 8 / (t1 - t0) / 1e6, 2),
                "cpu_percent": {k: round((cpu1[k] - cpu0[k]) / hz / (t1 - t0) * 100, 1)
                                for k in procs},
                "bitrate_mbps_setting": self.sender.state()["config"]["bitrate_mbps"],
                "obs_fps": self.receiver.state()["obs_ipc"]["fps"]}
            log("bench %s: %s" % (codec, json.dumps(results[codec])))
        return results


def link_drops():
    """Counters of packets the machine dropped on the road: UDP datagrams the OBS PC had no
    room for, the OBS PC's link's receive drops, and the kernel's per-processor backlog drops."""
    counts = {}
    snmp = run("ip", "netns", "exec", OBS_PC, "cat", "/proc/net/snmp", check=False).stdout.splitlines()
    for names, values in zip(snmp[::2], snmp[1::2]):
        if names.startswith("Udp:") and values.startswith("Udp:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            counts["udp_rcvbuf_errors"] = int(table.get("RcvbufErrors", 0))
            counts["udp_in_errors"] = int(table.get("InErrors", 0))
    link = run("ip", "-n", OBS_PC, "-s", "-j", "link", "show", "dev", OBS_PC, check=False).stdout
    try:
        counts["link_rx_dropped"] = json.loads(link)[0]["stats64"]["rx"]["dropped"]
    except (ValueError, LookupError):
        pass
    with open("/proc/net/softnet_stat") as f:
        counts["backlog_dropped"] = sum(int(line.split()[1], 16) for line in f if line.strip())
    return counts


# A thread woken this much later than asked was held back longer than the plug-in's allowance
# for late sound covers without a gap.
STALL_S = 0.1


class StallProbe:
    """A thread that sleeps 10 ms at a time until ended and notes every wake-up more than STALL_S
    late: how long the machine held a thread back."""

    def __init__(self):
        self.stalls = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            asked = time.monotonic() + 0.01
            time.sleep(0.01)
            late = time.monotonic() - asked
            if late > STALL_S:
                self.stalls.append(late)

    def end(self):
        self.done.set()
        self.thread.join()
        return self.stalls


def audio_gaps(path, skip_s=1.0, threshold=0.02):
    """Silent 20 ms blocks of a recording's first audio track (mono, 48 kHz), leaving out the
    first skip_s seconds and the last half second: (silent blocks, blocks)."""
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0",
                          "-ac", "1", "-ar", "48000", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    return silent_blocks(pcm, 1, skip_s, threshold)


def silent_spans(path, skip_s=1.0, threshold=0.02):
    """Where a recording's silent 20 ms blocks are: (start in s, length in ms) of each run."""
    pcm = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0",
                          "-ac", "1", "-ar", "48000", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    count = len(pcm) // 2
    samples = struct.unpack("<%dh" % count, pcm[:count * 2])
    spans, block = [], 960
    for at in range(int(skip_s * 48000), count - 24000 - block + 1, block):
        chunk = samples[at:at + block]
        if (sum(v * v for v in chunk) / block) ** 0.5 / 32768.0 >= threshold:
            continue
        if spans and abs(spans[-1][0] + spans[-1][1] / 1000 - at / 48000) < 0.001:
            spans[-1] = (spans[-1][0], spans[-1][1] + 20)
        else:
            spans.append((at / 48000, 20))
    return spans


def silent_blocks(pcm, channels, skip_s=1.0, threshold=0.02):
    """Silent 20 ms blocks of raw 48 kHz signed 16-bit sound (the first channel), leaving out the
    first skip_s seconds and the last half second: (silent blocks, blocks)."""
    count = len(pcm) // 2
    samples = struct.unpack("<%dh" % count, pcm[:count * 2])[::channels]
    block = 960
    first, end = int(skip_s * 48000), len(samples) - 24000
    silent = blocks = 0
    for at in range(first, end - block + 1, block):
        chunk = samples[at:at + block]
        rms = (sum(v * v for v in chunk) / block) ** 0.5 / 32768.0
        blocks += 1
        silent += rms < threshold
    return silent, blocks


def main():
    global APP
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    APP = os.path.abspath(sys.argv[1])
    for tool in ("obs", "Xvfb", "xsetroot", "ffplay", "ip"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed (scripts/setup installs it)" % tool)
            return SKIP
    if not os.path.isfile("/usr/lib/x86_64-linux-gnu/obs-plugins/obs-websocket.so") and \
            not os.path.isfile("/usr/lib/obs-plugins/obs-websocket.so"):
        print("SKIP: OBS Studio has no obs-websocket plug-in here")
        return SKIP
    if not only_loopback():
        print("refusing to run outside private namespaces: run it through unshare -rnpm --fork "
              "--mount-proc (see the usage above)")
        return 1
    if os.getpid() != 1:
        print("refusing to run outside a private process namespace (unshare --fork -p)")
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
