#!/usr/bin/env python3
"""The clients of bench/starve.sh: attackers that try to starve a web host, and readers that
measure what the host still does for everyone else. Not a test.

  starve.py slow PORT CONNECTIONS ADDRESSES SECONDS [--one-network]
      CONNECTIONS sockets spread over ADDRESSES source addresses (127.0.K.1, one /24 each, or
      127.0.0.K with --one-network), each sending part of a request head and then one more
      header line every 5 s; a socket the host closes connects again at once. Prints, every
      second, how many are connected.
  bodies PORT CONNECTIONS ADDRESSES SECONDS
      CONNECTIONS sockets that each send the head of a 1 MiB POST and 1 MiB minus one byte of
      its body, then wait; a socket the host closes (or refuses) connects again and sends again.
  readers PORT SECONDS SOURCE OUT.json [--one-session]
      Four readers from SOURCE, each in turn: a new connection, GET / (a session), then a
      search in it on the same connection (POST), each request given 5 s; with --one-session
      each reader starts one session first and then makes only searches in it, each on a new
      connection (so that sessions add no memory). Prints and writes the requests, those
      answered 200, and the answer times from the connect (p50, p99, worst, in ms).
"""
import json
import re
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

SESSION = re.compile(rb'name="WEB_SessionID" value="([^"]+)"')


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def source_of(k, one_network):
    return "127.0.0.%d" % (k + 10) if one_network else "127.0.%d.1" % (k + 1)


class Attack:
    """Non-blocking sockets on one selector; each socket is (re)connected, fed by `on_writable`,
    and connected again whenever the host closes it."""

    def __init__(self, port, count, addresses, one_network=False):
        self.port, self.count = port, count
        self.sources = [source_of(k % addresses, one_network) for k in range(count)]
        self.selector = selectors.DefaultSelector()
        self.state = {}  # socket -> [slot, bytes sent, last line time, has sent]
        self.reconnects = 0

    def open(self, slot):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        # The port is chosen at the connect, from the 4-tuple: many sockets per source address.
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        try:
            s.bind((self.sources[slot], 0))
            s.connect_ex(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return False
        self.state[s] = [slot, 0, time.monotonic(), False]
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        return True

    def drop(self, s):
        slot = self.state.pop(s)[0]
        self.selector.unregister(s)
        s.close()
        self.reconnects += 1
        self.open(slot)

    def run(self, seconds):
        for slot in range(self.count):
            self.open(slot)
        end = time.monotonic() + seconds
        last_report = 0
        while time.monotonic() < end:
            for key, events in self.selector.select(timeout=0.2):
                s = key.fileobj
                if s not in self.state:
                    continue
                if events & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.drop(s)
                        continue
                if events & selectors.EVENT_WRITE and s in self.state:
                    self.on_writable(s)
            now = time.monotonic()
            self.tick(now)
            if now - last_report >= 1:
                last_report = now
                print("%.0f connected %d reconnects %d" % (now, self.live(), self.reconnects),
                      flush=True)

    def live(self):
        return sum(1 for st in self.state.values() if st[3])

    def tick(self, now):
        pass


class Slow(Attack):
    HEAD = b"GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: slow\r\n"

    def on_writable(self, s):
        st = self.state[s]
        if st[1] == 0:
            try:
                s.send(self.HEAD)
            except OSError:
                self.drop(s)
                return
            st[1] = len(self.HEAD)
            st[2] = time.monotonic()
            st[3] = True
        self.selector.modify(s, selectors.EVENT_READ)

    def tick(self, now):
        for s, st in list(self.state.items()):
            if st[3] and now - st[2] >= 5:
                st[2] = now
                try:
                    s.send(b"X-a: b\r\n")
                except OSError:
                    self.drop(s)


class Bodies(Attack):
    LENGTH = 1 << 20
    HEAD = b"POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n" \
           b"Content-Length: %d\r\n\r\n" % (1 << 20)
    DATA = memoryview(HEAD + b"x" * ((1 << 20) - 1))

    def on_writable(self, s):
        st = self.state[s]
        st[3] = True
        try:
            while st[1] < len(self.DATA):
                n = s.send(self.DATA[st[1]:st[1] + 262144])
                if n <= 0:
                    break
                st[1] += n
        except BlockingIOError:
            return
        except OSError:
            self.drop(s)
            return
        if st[1] >= len(self.DATA):
            self.selector.modify(s, selectors.EVENT_READ)  # all but the last byte: now wait


def readers(port, seconds, source, out, one_session):
    lock = threading.Lock()
    times, failures = [], {}
    counts = {"requests": 0, "answered": 0}
    stop_at = time.monotonic() + seconds

    def request(conn, text):
        begin = time.perf_counter()
        conn.sendall(text)
        data = b""
        # Reads one answer: its head, then Content-Length bytes.
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                raise ConnectionError("closed")
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            piece = conn.recv(65536)
            if not piece:
                raise ConnectionError("closed")
            body += piece
        return int(head[9:12]), body, (time.perf_counter() - begin) * 1000.0

    def one(kind, status, ms):
        with lock:
            counts["requests"] += 1
            if status == 200:
                counts["answered"] += 1
                times.append(ms)
            else:
                failures[kind] = failures.get(kind, 0) + 1

    def search(conn, sid):
        form = b"OPER=SEARCHBOOK&WEB_SessionID=" + sid + b"&SEARCHSTRING=network"
        return request(conn, b"POST / HTTP/1.1\r\nHost: guide\r\nContent-Type: "
                       b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" %
                       (len(form), form))

    def reader():
        kept = None  # the session of --one-session
        while time.monotonic() < stop_at:
            conn = socket.socket()
            conn.settimeout(5)
            try:
                conn.bind((source, 0))
                begin = time.perf_counter()
                conn.connect(("127.0.0.1", port))
                if kept is None:
                    status, body, ms = request(conn, b"GET / HTTP/1.1\r\nHost: guide\r\n\r\n")
                    ms = (time.perf_counter() - begin) * 1000.0
                    one("session start answered %d" % status, status, ms)
                    match = SESSION.search(body)
                    if status == 200 and match:
                        if one_session:
                            kept = match.group(1)
                        status, body, ms = search(conn, match.group(1))
                        one("search answered %d" % status, status, ms)
                else:
                    status, body, ms = search(conn, kept)
                    one("search answered %d" % status, status, (time.perf_counter() - begin) * 1000.0)
            except (OSError, ValueError) as error:
                one("no answer: %s" % type(error).__name__, 0, 0)
            finally:
                conn.close()
            time.sleep(0.05)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    result = dict(counts, failures=failures)
    if times:
        ordered = sorted(times)
        result.update(p50=statistics.median(ordered),
                      p99=ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))],
                      worst=ordered[-1],
                      within100=sum(1 for t in ordered if t <= 100))
    print(json.dumps(result), flush=True)
    if out:
        with open(out, "w") as f:
            json.dump(result, f)


USAGE = ("usage: starve.py slow|bodies PORT CONNECTIONS ADDRESSES SECONDS [--one-network]\n"
         "       starve.py readers PORT SECONDS SOURCE OUT.json [--one-session]\n")


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(USAGE + __doc__)
        sys.exit(0 if len(sys.argv) >= 2 else 2)
    raise_fd_limit()
    kind = sys.argv[1]
    if kind == "readers":
        readers(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5],
                "--one-session" in sys.argv[6:])
        return
    port, count, addresses, seconds = (int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                       float(sys.argv[5]))
    one_network = "--one-network" in sys.argv[6:]
    attack = (Slow if kind == "slow" else Bodies)(port, count, addresses, one_network)
    attack.run(seconds)


if __name__ == "__main__":
    main()
