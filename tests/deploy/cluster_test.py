#!/usr/bin/env python3
"""Three guide hosts behind HAProxy (deploy/run-cluster.sh) on loopback.

50 browsers, each with its own cookie jar, open the main page through the balancer and
search their book 20 times. Every answer must be the right list of pages, which only the
host that made the browser's session can give. Half-way through, one host is killed: the
browsers it held are told their session is gone (410), reload the page, land on a live host
with a new session and search on; every other browser goes on undisturbed on its own host.
The health checks are watched on the hosts themselves and in HAProxy's statistics, and
Ctrl-C must stop the whole cluster. Before that, 300 requests held at once on one host
through the balancer, more than a host takes from one address by default, are all answered. Last, two hosts at their session cap: their checks fail,
yet the readers they hold still search, and a new browser is turned away.

Exits 77 (skipped) only when HAProxy cannot be installed or started.
"""

import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SKIP = 77
SOURCE = os.environ.get("KELVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("KELVANE_BINARY_DIR") or os.path.join(SOURCE, "build")

BROWSERS = 50
SEARCHES = 20
KILL_AFTER = 10  # searches each browser has made when the host is killed
PAGES = 40
# A word on every page whose number the divisor divides; "nowhere" is on none.
WORDS = {"amber": 2, "birch": 3, "cedar": 4, "delta": 5, "ember": 6, "fjord": 7, "grove": 8,
         "heron": 9, "nowhere": PAGES + 1}
GONE_TEXT = "reload the page"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def skip(message):
    print("SKIPPED: " + message)
    sys.exit(SKIP)


def find_haproxy():
    found = shutil.which("haproxy")
    if found is None and os.access("/usr/sbin/haproxy", os.X_OK):
        found = "/usr/sbin/haproxy"
    return found


def free_port():
    """A free port below the kernel's range of ephemeral ports, so that the hosts, which bind
    port 0, can never be handed the same one before HAProxy binds it."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise Failure("no free port between 20000 and 32000")


def page_name(k):
    return "page-%03d" % k


def expected_pages(word):
    return [page_name(k) + ".pdf" for k in range(1, PAGES + 1) if k % WORDS[word] == 0]


def make_module_folder(top):
    site = os.path.join(top, "site")
    txt = os.path.join(site, "files", "book", "txt")
    pdf = os.path.join(site, "files", "book", "pdf")
    os.makedirs(txt)
    os.makedirs(pdf)
    shutil.copy(os.path.join(BINARY, "lib", "KelvaneGuide.so"), site)
    shutil.copytree(os.path.join(SOURCE, "templates"), os.path.join(site, "templates"))
    for k in range(1, PAGES + 1):
        words = [w for w, d in WORDS.items() if k % d == 0]
        text = "Page %d of the cluster book.\nIt names %s here.\n" % (k, " and ".join(words) or "nothing")
        with open(os.path.join(txt, page_name(k) + ".txt"), "w", encoding="latin-1") as f:
            f.write(text)
        with open(os.path.join(pdf, page_name(k) + ".pdf"), "w") as f:
            f.write("%PDF-1.4\n%%EOF\n")
    return site


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header_values(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def request(port, method, target, body=None, cookies=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if cookies:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
        connection.request(method, target, body=body, headers=headers)
        response = connection.getresponse()
        return Answer(response.status, response.getheaders(),
                      response.read().decode("latin-1"))
    finally:
        connection.close()


def pdf_names(body):
    return re.findall(r"OpenPdfByFileName\('([^']*)'\)", body)


def search_target(session_id, word):
    return "/?" + urllib.parse.urlencode(
        {"OPER": "SEARCHBOOK", "WEB_SessionID": session_id, "SEARCHSTRING": word})


def check_search(answer, word, who):
    check(answer.status == 200, "%s: search %r answered %d: %s" % (who, word, answer.status, answer.body[:200]))
    want = expected_pages(word)
    if not want:
        check(answer.body == "KO", "%s: search %r answered %r, not KO" % (who, word, answer.body[:200]))
    else:
        got = pdf_names(answer.body)
        check(got == want, "%s: search %r found %s, not %s" % (who, word, got, want))


class Browser:
    """One browser: a cookie jar, the session id from its main page, a record of its run."""

    def __init__(self, number, port):
        self.number = number
        self.port = port
        self.cookies = {}
        self.session_id = ""
        self.server = ""
        self.servers = []  # every server that made a session for it
        self.gone = 0  # 410 answers
        self.correct = 0
        self.error = None

    def take_cookies(self, answer):
        for value in answer.header_values("Set-Cookie"):
            name, _, rest = value.partition("=")
            self.cookies[name.strip()] = rest.split(";", 1)[0].strip()

    def open_main_page(self):
        answer = request(self.port, "GET", "/", cookies=self.cookies)
        check(answer.status == 200, "browser %d: main page answered %d" % (self.number, answer.status))
        match = re.search(r'name="WEB_SessionID" value="([^"]+)"', answer.body)
        check(match is not None, "browser %d: the main page has no session id" % self.number)
        set_cookies = answer.header_values("Set-Cookie")
        check(any(v.startswith("SERVERID=") for v in set_cookies),
              "browser %d: the balancer set no SERVERID cookie on a new session: %s" % (self.number, set_cookies))
        self.take_cookies(answer)
        self.session_id = match.group(1)
        self.server = self.cookies["SERVERID"]
        self.servers.append(self.server)

    def search(self, word):
        answer = request(self.port, "GET", search_target(self.session_id, word), cookies=self.cookies)
        return answer


def run_browser(browser, barrier, killed):
    words = list(WORDS)
    try:
        browser.open_main_page()
        barrier.wait()  # every session exists before the first search
        done = 0
        while done < SEARCHES:
            if done == KILL_AFTER and not getattr(browser, "passed_kill", False):
                browser.passed_kill = True
                barrier.wait()  # the main thread kills a host here
                barrier.wait()
            word = words[(browser.number + done) % len(words)]
            answer = browser.search(word)
            if answer.status == 410:
                check(browser.server == killed[0],
                      "browser %d on live host %s was told its session is gone" % (browser.number, browser.server))
                check(GONE_TEXT in answer.body, "browser %d: the 410 answer says %r" % (browser.number, answer.body))
                check(browser.gone == 0, "browser %d got a second 410" % browser.number)
                browser.gone += 1
                browser.open_main_page()  # the reload: a new session on a live host
                check(browser.server != killed[0],
                      "browser %d's reload landed on the killed host" % browser.number)
                continue  # the same search again on the new session
            check_search(answer, word, "browser %d (%s)" % (browser.number, browser.server))
            check(not answer.header_values("Set-Cookie"),
                  "browser %d: a search answer moved it to another host" % browser.number)
            browser.correct += 1
            done += 1
    except BaseException as error:  # reported by the main thread
        browser.error = error
        barrier.abort()


def meet(barrier, browsers):
    """Waits for every browser at the barrier; a browser that failed is reported instead."""
    try:
        barrier.wait(timeout=60)
    except threading.BrokenBarrierError:
        time.sleep(0.2)  # lets the failing browser record its error
        errors = [str(b.error) for b in browsers
                  if b.error is not None and not isinstance(b.error, threading.BrokenBarrierError)]
        raise Failure(errors[0] if errors else "the browsers did not meet at the barrier")


def stats(port):
    """HAProxy's view of each server: name -> status (UP, DOWN, ...)."""
    answer = request(port, "GET", "/;csv")
    check(answer.status == 200, "the statistics page answered %d" % answer.status)
    lines = answer.body.splitlines()
    fields = lines[0].lstrip("# ").split(",")
    result = {}
    for line in lines[1:]:
        row = dict(zip(fields, line.split(",")))
        if row.get("pxname") == "hosts" and row.get("svname", "").startswith("web"):
            result[row["svname"]] = row["status"]
    return result


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


def refuses(port):
    """True once nothing accepts connections on the port any more."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def established_to(local_port):
    """Connections in the established state whose local port is local_port (/proc/net/tcp)."""
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == local_port and fields[3] == "01":
                count += 1
    return count


def hold_through_balancer(port, host_port, count):
    """count requests through HAProxy at once, all sent to web1 by its cookie, each waiting
    for its body: web1 must hold every one of them, though they all come from the balancer's
    address, and answer each once its body is in."""
    clients = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: a\r\nCookie: SERVERID=web1\r\n"
                      b"Content-Length: 5\r\n\r\n")
            clients.append(s)
        wait_for("web1 to hold %d connections from the balancer" % count,
                 lambda: established_to(host_port) >= count, 15)
        answers = {}
        for s in clients:
            s.sendall(b"hello")
            data = b""
            while b"\r\n\r\n" not in data:
                piece = s.recv(4096)
                if not piece:
                    break
                data += piece
            status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "none"
            answers[status] = answers.get(status, 0) + 1
        check(answers == {"200": count}, "answers to %d held requests: %s" % (count, answers))
    finally:
        for s in clients:
            s.close()


def start_cluster(site, port, stats_port, count):
    cluster = subprocess.Popen(
        [os.path.join(SOURCE, "deploy", "run-cluster.sh"), "--port", str(port), "--stats-port",
         str(stats_port), "--module", site, "--webhost", os.path.join(BINARY, "bin", "webhost"),
         str(count)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    hosts = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = cluster.stdout.readline()
        if not line:
            break
        match = re.match(r"host (web\d+) pid (\d+) port (\d+)$", line.strip())
        if match:
            hosts[match.group(1)] = (int(match.group(2)), int(match.group(3)))
        if line.startswith("cluster listening on"):
            return cluster, hosts
    cluster.wait(timeout=30)
    errors = cluster.stderr.read()
    if cluster.returncode == 3:
        skip("HAProxy could not be started: " + errors.strip())
    raise Failure("run-cluster.sh did not start (exit %s): %s" % (cluster.returncode, errors))


def main():
    if find_haproxy() is None:
        subprocess.run([os.path.join(SOURCE, "scripts", "deps.sh"), "haproxy"], check=False)
        if find_haproxy() is None:
            skip("HAProxy is not installed and scripts/deps.sh haproxy could not install it")

    top = tempfile.mkdtemp(prefix="kelvane-cluster-test-")
    cluster = None
    try:
        site = make_module_folder(top)
        port, stats_port = free_port(), free_port()
        cluster, hosts = start_cluster(site, port, stats_port, 3)
        check(sorted(hosts) == ["web1", "web2", "web3"], "hosts started: %s" % hosts)

        # Health checks: each host says it takes sessions, and HAProxy sees them all up.
        for name, (_, host_port) in hosts.items():
            answer = request(host_port, "GET", "/healthz")
            check(answer.status == 200 and answer.body == "OK\n", "%s /healthz: %d %r" % (name, answer.status, answer.body))
        wait_for("all hosts up", lambda: set(stats(stats_port).values()) == {"UP"}, 20)
        # More connections from the balancer than a host takes from one address by default.
        hold_through_balancer(port, hosts["web1"][1], 300)

        # 50 browsers open the main page at once, then search.
        browsers = [Browser(n, port) for n in range(BROWSERS)]
        barrier = threading.Barrier(BROWSERS + 1)
        killed = [""]
        threads = [threading.Thread(target=run_browser, args=(b, barrier, killed), daemon=True) for b in browsers]
        for t in threads:
            t.start()
        meet(barrier, browsers)  # all sessions made
        per_host = {name: [b for b in browsers if b.server == name] for name in hosts}
        check(all(per_host.values()), "a host got no browsers: %s" % {n: len(v) for n, v in per_host.items()})

        # Stickiness is by session: the host the cookie names holds the session, no other does.
        for b in browsers[:6]:
            for name, (_, host_port) in hosts.items():
                answer = request(host_port, "GET", search_target(b.session_id, "amber"))
                if name == b.server:
                    check_search(answer, "amber", "browser %d straight to %s" % (b.number, name))
                else:
                    check(answer.status == 410, "browser %d's session answered on %s too" % (b.number, name))

        meet(barrier, browsers)  # every browser has made its first 10 searches
        victim = "web2"
        killed[0] = victim
        victim_pid = hosts[victim][0]
        os.kill(victim_pid, signal.SIGKILL)
        wait_for("the killed host to be gone", lambda: not alive(victim_pid), 10)
        # The leader of a killed process is a zombie before its other threads have gone; until
        # the last one has, its listening socket still takes connections (and then resets them).
        victim_port = hosts[victim][1]
        wait_for("the killed host's port to close", lambda: refuses(victim_port), 10)
        meet(barrier, browsers)  # the browsers search on
        for t in threads:
            t.join(timeout=90)
        for b in browsers:
            if b.error is not None and not isinstance(b.error, threading.BrokenBarrierError):
                raise Failure(str(b.error))
        for b in browsers:
            if b.error is not None:
                raise Failure("browser %d stopped: %r" % (b.number, b.error))

        moved = [b for b in browsers if b.servers[0] == victim]
        stayed = [b for b in browsers if b.servers[0] != victim]
        for b in moved:
            check(b.gone == 1 and len(b.servers) == 2 and b.servers[1] != victim,
                  "browser %d on the killed host: %d 410s, servers %s" % (b.number, b.gone, b.servers))
        for b in stayed:
            check(b.gone == 0 and b.servers == [b.server], "browser %d was disturbed: %s" % (b.number, b.servers))
        check(all(b.correct == SEARCHES for b in browsers), "not every browser made all its searches")

        # The checks took the dead host out: new browsers reach only live hosts.
        wait_for("HAProxy to mark %s down" % victim, lambda: stats(stats_port).get(victim) == "DOWN", 10)
        newcomers = [Browser(100 + n, port) for n in range(6)]
        for b in newcomers:
            b.open_main_page()
            check(b.server != victim, "a new browser landed on the dead host")
            check_search(b.search("cedar"), "cedar", "new browser %d" % b.number)

        print("%d browsers x %d searches through HAProxy; %d moved off the killed host %s, %d undisturbed"
              % (BROWSERS, SEARCHES, len(moved), victim, len(stayed)))

        # Ctrl-C stops HAProxy and every host.
        os.killpg(cluster.pid, signal.SIGINT)
        code = cluster.wait(timeout=30)
        check(code == 0, "run-cluster.sh exited %d on Ctrl-C" % code)
        for name, (pid, _) in hosts.items():
            check(not alive(pid), "%s still runs after Ctrl-C" % name)
        with socket.socket() as s:
            check(s.connect_ex(("127.0.0.1", port)) != 0, "the balancer still listens after Ctrl-C")
        cluster = None

        # Full hosts: two hosts of two sessions each. Their checks fail, yet the readers they
        # hold still reach them; a new browser gets HAProxy's own 503.
        with open(os.path.join(site, "KelvaneGuide.conf"), "w") as f:
            f.write("MaxSessions=2\n")
        cluster, hosts = start_cluster(site, port, stats_port, 2)
        wait_for("both hosts up", lambda: set(stats(stats_port).values()) == {"UP"}, 20)
        full = [Browser(200 + n, port) for n in range(4)]
        for b in full:
            b.open_main_page()
        check(sorted(b.server for b in full) == ["web1", "web1", "web2", "web2"],
              "four browsers on two hosts: %s" % [b.server for b in full])
        for name, (_, host_port) in hosts.items():
            answer = request(host_port, "GET", "/healthz")
            check(answer.status == 503 and answer.body == "At the session cap\n",
                  "%s at its cap: /healthz %d %r" % (name, answer.status, answer.body))
        wait_for("HAProxy to mark the full hosts down",
                 lambda: set(stats(stats_port).values()) == {"DOWN"}, 10)
        for b in full:
            check_search(b.search("birch"), "birch", "browser %d on full %s" % (b.number, b.server))
        check(request(port, "GET", "/").status == 503, "a new browser was let in past every cap")
        os.killpg(cluster.pid, signal.SIGINT)
        check(cluster.wait(timeout=30) == 0, "run-cluster.sh did not stop cleanly")
        cluster = None
        print("full hosts: their readers search on, new browsers are turned away")
        print("PASSED")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    except Exception:
        import traceback
        print("FAILED:")
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        if cluster is not None and cluster.poll() is None:
            os.killpg(cluster.pid, signal.SIGTERM)
            try:
                cluster.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(cluster.pid, signal.SIGKILL)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
