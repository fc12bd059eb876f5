#!/usr/bin/python3
"""Drives one windowed run of the program under an X server (run it under
xvfb-run) and checks what it shows and writes against the windowed demo
program's definition.

    live_window_driver.py SCENARIO SPEC.json WORKDIR -- PROGRAM ARGS...

SPEC.json (written by the C++ test from tests/support/live_demo.h): the CPU
blocks, the buttons block, the two quads with their colours, the display
list's words and the SH-4 cycles of one frame of the program's video mode. Scenarios:

  shots  wait for screenshot-000.ppm (--screenshot-at), grab the window with
         ImageMagick's import, F12, F11, hold Z, then Esc
  esc    Esc after the first screenshot
  close  a WM_DELETE_WINDOW message after the first screenshot
  menu   F1, Esc (closes the menu), Esc (closes the window)
  rescale F1, two rows down to RESOLUTION, one step up, F12 with the menu
         still open (the guest paused, no render to come), Esc twice; every
         key a short tap (press and release at once)
  frames the run ends by itself (--max-frames)

Prints one line per failed check and exits with 1 when any failed; the
program's output is in WORKDIR/out.txt and WORKDIR/err.txt. LIVE_EXPECT_OUT:
lines (separated by newlines) that the program's standard output must hold;
LIVE_EXPECT_ERR the same for standard error; LIVE_REFUSE_OUT texts that
standard output must not hold.
"""
import json
import os
import re
import struct
import subprocess
import sys
import time

import numpy
from PIL import Image

failures = []


def check(ok, text):
    if not ok:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return ok


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)


def tap(window, key):
    """A key held long enough for the program's poll to see it go down (the
    window samples its keys once per frame, and a loaded machine running the
    sanitizer build draws a frame in a few hundred milliseconds)."""
    xdotool("keydown", "--window", window, key)
    time.sleep(0.8)
    xdotool("keyup", "--window", window, key)


def quick_tap(window, key):
    """A press and release sent at once: both may reach the program between two
    of its polls."""
    xdotool("key", "--window", window, "--delay", "0", key)


def hold_until(window, key, predicate, seconds):
    """A key held down until what it does has happened (or the time is up)."""
    xdotool("keydown", "--window", window, key)
    ok = wait_for(predicate, seconds)
    xdotool("keyup", "--window", window, key)
    return ok


def find_window(proc):
    found = []

    def look():
        if proc.poll() is not None:
            return True
        # The program's own window (by its process id), not another one of the same name.
        r = xdotool("search", "--pid", str(proc.pid), "--name", "Veltworks")
        found[:] = [w for w in r.stdout.split() if w]
        return bool(found)

    wait_for(look, 30)
    return found[-1] if found else None


def rgb565(c):
    """The 8-bit channels the display shows for an RGB565 word (no concat bits)."""
    return ((c >> 11) & 31) << 3, ((c >> 5) & 63) << 2, (c & 31) << 3


def expected_top(spec, buttons):
    width = spec["width"]
    rows = spec["cpu_rows"]
    top = numpy.zeros((rows, width, 3), dtype=numpy.uint8)
    for b in spec["blocks"]:
        top[b["y"]:b["y"] + b["h"], b["x"]:b["x"] + b["w"]] = rgb565(b["colour"])
    k = spec["buttons_block"]
    top[k["y"]:k["y"] + k["h"], k["x"]:k["x"] + k["w"]] = rgb565(buttons)
    return top


def centre(q):
    return int((q["x0"] + q["x1"]) / 2), int((q["y0"] + q["y1"]) / 2)


def check_screenshot(path, spec, buttons):
    if not check(os.path.exists(path), path + " was written"):
        return None
    image = numpy.asarray(Image.open(path).convert("RGB"))
    if not check(image.shape == (spec["height"], spec["width"], 3), "%s is %dx%d" % (path, spec["width"], spec["height"])):
        return None
    top = expected_top(spec, buttons)
    wrong = numpy.argwhere(numpy.any(image[:spec["cpu_rows"]] != top, axis=2))
    check(len(wrong) == 0, "%s: %d CPU-drawn pixels differ from the blocks' definition%s" %
          (path, len(wrong), (", first at (x %d, y %d): %s, expected %s" %
                              (wrong[0][1], wrong[0][0], image[wrong[0][0], wrong[0][1]], top[wrong[0][0], wrong[0][1]]))
                             if len(wrong) else ""))
    for name in ("opaque", "textured"):
        q = spec[name]
        x, y = centre(q)
        got = image[y, x].astype(int)
        want = numpy.array(q["rgb"])
        check(numpy.all(numpy.abs(got - want) <= 2), "%s: the %s quad's centre is %s, expected %s" %
              (path, name, list(got), list(want)))
    return image


def check_grab(grab_path, image, spec):
    if not check(os.path.exists(grab_path), "the X grab was made"):
        return
    grab = numpy.asarray(Image.open(grab_path).convert("RGB")).astype(int)
    gh, gw = grab.shape[:2]
    # The picture keeps its 4:3 shape, centred in the window (bars at the sides of a
    # wider one); sample inside blocks and quads, away from edges.
    scale = min(gw / spec["width"], gh / spec["height"])
    ox = (gw - spec["width"] * scale) / 2
    oy = (gh - spec["height"] * scale) / 2
    points = []
    for b in spec["blocks"] + [spec["buttons_block"]]:
        points.append((b["x"] + b["w"] // 2, b["y"] + b["h"] // 2))
    for name in ("opaque", "textured"):
        points.append(centre(spec[name]))
    points.append((600, 20))  # the black ground
    for x, y in points:
        gx, gy = int(ox + x * scale), int(oy + y * scale)
        got = grab[gy, gx]
        want = image[y, x].astype(int)
        check(numpy.all(numpy.abs(got - want) <= 3), "X grab at (%d, %d) is %s, the screenshot's (%d, %d) is %s" %
              (gx, gy, list(got), x, y, list(want)))


def send_close(window):
    from Xlib import X, display, protocol
    d = display.Display()
    w = d.create_resource_object("window", int(window))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event, event_mask=X.NoEventMask)
    # A round trip before the connection closes: the X server drops the requests it
    # has not yet read from a client that has hung up, and on a loaded machine it
    # sees the message and the hang-up together (xdotool's XCloseDisplay syncs).
    d.sync()
    d.close()


def main():
    scenario, spec_path, work = sys.argv[1], sys.argv[2], sys.argv[3]
    program = sys.argv[sys.argv.index("--") + 1:]
    spec = json.load(open(spec_path))
    out = open(os.path.join(work, "out.txt"), "w")
    err = open(os.path.join(work, "err.txt"), "w")
    # LIVE_PROGRAM_PRELOAD (the sanitizer tree) is preloaded into the program only.
    env = dict(os.environ)
    if env.get("LIVE_PROGRAM_PRELOAD"):
        env["LD_PRELOAD"] = env.pop("LIVE_PROGRAM_PRELOAD")
    proc = subprocess.Popen(program, cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
    shot0 = os.path.join(work, "screenshot-000.ppm")
    try:
        if scenario != "frames":
            window = find_window(proc)
            check(window is not None, "a window named Veltworks appeared")
            expect_err = os.environ.get("LIVE_EXPECT_ERR", "")

            def shot_taken():
                if proc.poll() is not None:
                    return True
                if expect_err:  # the first screenshot is expected to fail: its message
                    err.flush()
                    return expect_err.split("\n")[0] in open(os.path.join(work, "err.txt")).read()
                return os.path.isfile(shot0)

            check(wait_for(shot_taken, 60), "screenshot-000.ppm (or its message) in time")
            time.sleep(0.3)
            if window is None or proc.poll() is not None:
                scenario = "dead"
        if scenario == "shots":
            image = check_screenshot(shot0, spec, 0xFFFF)
            grab = os.path.join(work, "grab.ppm")
            subprocess.run(["import", "-window", window, "ppm:" + grab], timeout=30)
            if image is not None:
                check_grab(grab, image, spec)
            xdotool("windowfocus", "--sync", window)
            check(hold_until(window, "F12", lambda: os.path.exists(os.path.join(work, "screenshot-001.ppm")), 30),
                  "F12 wrote screenshot-001.ppm")
            ta = os.path.join(work, "capture-000.ta")
            check(hold_until(window, "F11", lambda: os.path.exists(os.path.join(work, "capture-000.txt")), 30),
                  "F11 wrote a capture")
            if check(os.path.exists(ta), "the capture has its .ta"):
                data = open(ta, "rb").read()
                words = list(struct.unpack("<%dI" % (len(data) // 4), data))
                diff = [i for i in range(min(len(words), len(spec["words"]))) if words[i] != spec["words"][i]]
                check(words == spec["words"], "capture-000.ta holds the %d words the program sent (it holds %d%s)" %
                      (len(spec["words"]), len(words), ", the first difference at word %d: %08x, sent %08x" %
                       (diff[0], words[diff[0]], spec["words"][diff[0]]) if diff else ""))
            xdotool("keydown", "--window", window, "z")
            time.sleep(1.5)
            xdotool("keyup", "--window", window, "z")
            time.sleep(0.8)
        if scenario == "menu":
            # F1 opens the menu; Esc at its top level closes it and must not close
            # the window; only an Esc pressed after that does.
            tap(window, "F1")
            time.sleep(0.5)
            tap(window, "Escape")
            time.sleep(1.0)
            check(proc.poll() is None, "the Esc that closed the menu left the window open")
        if scenario == "rescale":
            for key in ("F1", "Down", "Down", "Right"):
                quick_tap(window, key)
                time.sleep(0.5)
            time.sleep(1.0)
            quick_tap(window, "F12")
            shot1 = os.path.join(work, "screenshot-001.ppm")
            if check(wait_for(lambda: os.path.exists(shot1), 30), "F12 wrote screenshot-001.ppm"):
                time.sleep(0.5)
                image = numpy.asarray(Image.open(shot1).convert("RGB")).astype(int)
                want = numpy.array(spec["opaque"]["rgb"])
                covered = int(numpy.sum(numpy.all(numpy.abs(image - want) <= 2, axis=2)))
                # The quad covers 160x120 guest pixels (none of its colour when the
                # render is lost); half of that allows for the edges' sampling.
                check(covered >= 160 * 120 // 2, "the rendered quad stays behind the menu after the rebuild "
                      "(%d pixels of its colour)" % covered)
            quick_tap(window, "Escape")
            time.sleep(1.0)
        if scenario in ("shots", "esc", "menu", "rescale"):
            tap(window, "Escape")
        elif scenario == "close":
            send_close(window)
        check(wait_for(lambda: proc.poll() is not None, 60), "the program ended")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
        err.close()
    stdout = open(os.path.join(work, "out.txt")).read()
    stderr = open(os.path.join(work, "err.txt")).read()
    check(proc.returncode == 0, "exit code %s" % proc.returncode)
    reason = "stop: frame limit\n" if scenario == "frames" else "stop: the window was closed\n"
    check(reason in stdout, "the stop line is " + reason.strip())
    check("\nwindow: " in stdout and " frames drawn (" in stdout, "the end-of-run window lines")
    check("vulkan:" not in stderr, "no validation message")
    check("could not" not in stderr or os.environ.get("LIVE_EXPECT_ERR"), "no file that could not be written")
    if scenario == "shots":
        check("buttons fffb" in stdout, "Z held shows fffb in the serial output")
    for line in filter(None, os.environ.get("LIVE_EXPECT_OUT", "").split("\n")):
        check(line in stdout, "the output has the line " + line)
    for line in filter(None, os.environ.get("LIVE_EXPECT_ERR", "").split("\n")):
        check(line in stderr, "standard error has the line " + line)
    for text in filter(None, os.environ.get("LIVE_REFUSE_OUT", "").split("\n")):
        check(text not in stdout, "the output does not have " + text)
    if scenario == "frames":
        # The guest frames came at the program's video mode: the report's guest
        # cycles over its frames (the first frame began at the reset mode).
        m = re.search(r"\nguest: [0-9.]+ s \(([0-9]+) cycles\), ([0-9]+) frames", stdout)
        if check(m is not None, "the report's guest line"):
            per_frame = int(m.group(1)) / max(1, int(m.group(2)))
            check(abs(per_frame - spec["frame_cycles"]) <= spec["frame_cycles"] * 0.02,
                  "a guest frame is %d cycles (%.0f measured)" % (spec["frame_cycles"], per_frame))
    if "--interpolate" in program:
        check("\ninterpolation: " in stdout and " blended frames drawn" in stdout, "the interpolation line")
        check(" 0 blended frames drawn" not in stdout, "in-between frames were drawn")
    if failures:
        print("--- standard output ---\n" + stdout[-4000:])
        print("--- standard error ---\n" + stderr[-4000:])
        sys.exit(1)
    print("ok")


main()
