#!/usr/bin/env python3
"""Key-to-screen latency and idle CPU of `skav view`.

    view_latency.py SKAV_BINARY

Under tmux: a 200x50 pane runs the viewer on a 1,000-line page; a tmux
control client sends "j" and times the wait for the pane's first output
(%output), so the figure holds tmux's own work on the way in and out. On a bare pty: the time from writing "j" to the end of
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


def tmux_latency(skav, root, rounds=100):
    """Through a tmux control client: send-keys, then the time until tmux
    reports the first output of the viewer's pane (%output)."""
    sock = f"skav-view-bench-{os.getpid()}"
    tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
    cmd = f"env TERM=xterm-256color {skav} view --dir {root} Page"
    subprocess.run(tmux + ["new-session", "-d", "-s", "b", "-x", "200", "-y", "50", cmd], check=True)
    client = subprocess.Popen(tmux + ["-C", "attach", "-t", "b"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = client.stdout.fileno()
    buf = b""

    def drain(quiet):
        nonlocal buf
        while select.select([out], [], [], quiet)[0]:
            chunk = os.read(out, 1 << 20)
            if not chunk:
                break
        buf = b""

    def wait_output(timeout=5):
        nonlocal buf
        end = time.perf_counter() + timeout
        while time.perf_counter() < end:
            if b"\n%output" in buf or buf.startswith(b"%output"):
                return True
            if select.select([out], [], [], 0.5)[0]:
                buf += os.read(out, 1 << 20)
        return False

    try:
        time.sleep(2)
        drain(0.5)
        times = []
        for _ in range(rounds):
            t = time.perf_counter()
            client.stdin.write(b"send-keys -t b j\n")
            client.stdin.flush()
            if not wait_output():
                raise SystemExit("no output from the viewer under tmux")
            times.append(time.perf_counter() - t)
            drain(0.03)
        return times
    finally:
        client.stdin.close()
        client.wait()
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
            times = tmux_latency(skav, root)
            q = statistics.quantiles(times, n=20)
            print(f"tmux  key-to-output: p50 {ms(statistics.median(times))}  p95 {ms(q[18])}  max {ms(max(times))}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
