#!/usr/bin/env python3
"""Key-to-screen latency and idle CPU of `skav view`.

    view_latency.py SKAV_BINARY

Under tmux: a 200x50 pane runs the viewer on a 1,000-line page; each round
sends "j" with send-keys and polls capture-pane until the screen changes.
The figure includes tmux's own work; the cost of one capture-pane call is
shown beside it. On a bare pty: the time from writing "j" to the end of
the frame the viewer writes back. Idle CPU: the viewer's CPU time over
5 seconds without input.
"""
import os
import pty
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import fcntl
import termios


def make_vault(root):
    lines = []
    for i in range(1000):
        if i % 7 == 0:
            lines.append(f"Line {i} links to [[Other]] and more words after it.")
        else:
            lines.append(f"Plain prose line number {i} with words enough to fill some columns.")
    with open(os.path.join(root, "Page.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(root, "Other.md"), "w") as f:
        f.write("# Other\nprevious\n")


def tmux_latency(skav, root, rounds=60):
    sock = f"skav-view-bench-{os.getpid()}"
    tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
    cmd = f"env TERM=xterm-256color {skav} view --dir {root} Page"
    subprocess.run(tmux + ["new-session", "-d", "-s", "b", "-x", "200", "-y", "50", cmd], check=True)
    capture = tmux + ["capture-pane", "-p", "-t", "b"]
    try:
        deadline = time.time() + 20
        while "skav view" not in subprocess.run(capture, capture_output=True, text=True).stdout:
            if time.time() > deadline:
                raise SystemExit("viewer did not start under tmux")
            time.sleep(0.05)
        costs = []
        for _ in range(20):
            t = time.perf_counter()
            subprocess.run(capture, capture_output=True)
            costs.append(time.perf_counter() - t)
        times = []
        for _ in range(rounds):
            before = subprocess.run(capture, capture_output=True, text=True).stdout
            t = time.perf_counter()
            subprocess.run(tmux + ["send-keys", "-t", "b", "j"], check=True)
            while subprocess.run(capture, capture_output=True, text=True).stdout == before:
                pass
            times.append(time.perf_counter() - t)
        return times, costs
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)


def pty_run(skav, root, rounds=200):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execv(skav, [skav, "view", "--dir", root, "Page"])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    os.kill(pid, signal.SIGWINCH)

    def read_frame(timeout):
        # A frame ends with the style reset the writer puts last.
        data = b""
        end = time.perf_counter() + timeout
        while time.perf_counter() < end:
            r, _, _ = select.select([fd], [], [], 0.5)
            if r:
                data += os.read(fd, 1 << 20)
                if data.endswith(b"\x1b[0m"):
                    return data
        return data

    read_frame(20)
    time.sleep(0.3)
    while select.select([fd], [], [], 0.1)[0]:
        os.read(fd, 1 << 20)
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        os.write(fd, b"j")
        read_frame(2)
        times.append(time.perf_counter() - t)
    ticks = os.sysconf("SC_CLK_TCK")

    def cpu():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks

    c0, w0 = cpu(), time.perf_counter()
    time.sleep(5)
    idle = (cpu() - c0) / (time.perf_counter() - w0)
    os.write(fd, b"q")
    os.waitpid(pid, 0)
    return times, idle


def ms(v):
    return f"{v * 1000:.2f} ms"


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    skav = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="skav-view-latency-")
    try:
        make_vault(root)
        subprocess.run([skav, "index", "--dir", root], capture_output=True)
        times, idle = pty_run(skav, root)
        q = statistics.quantiles(times, n=20)
        print(f"pty   key-to-frame: p50 {ms(statistics.median(times))}  p95 {ms(q[18])}  max {ms(max(times))}")
        print(f"idle CPU over 5 s: {idle * 100:.2f} %")
        if shutil.which("tmux"):
            times, costs = tmux_latency(skav, root)
            q = statistics.quantiles(times, n=20)
            print(f"tmux  key-to-screen: p50 {ms(statistics.median(times))}  p95 {ms(q[18])}  max {ms(max(times))}"
                  f"  (one capture-pane call: {ms(statistics.median(costs))})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
