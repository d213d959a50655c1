#!/usr/bin/env python3
"""The host's /metrics path as a monitoring system scrapes it.

One guide host over a small book, with MetricsAddresses naming 127.0.0.1 and a cap of three
sessions. Every scrape is read by the Python client library's own parser of the text format
(Debian's python3-prometheus-client), and the figures must move as readers come: three
sessions start and a fourth is refused at the cap, searches of every kind of answer are made,
and one search names a session that does not exist (not counted as an answer). A client
from another loopback address (127.0.0.2) is refused, and the path makes no session.

Usage: tests/deploy/metrics_test.py   (KELVANE_SOURCE_DIR, KELVANE_BINARY_DIR: the trees)
"""

import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

SOURCE = os.environ.get("KELVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("KELVANE_BINARY_DIR") or os.path.join(SOURCE, "build")
PAGES = 30


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def make_module_folder(top):
    site = os.path.join(top, "site")
    txt = os.path.join(site, "files", "book", "txt")
    os.makedirs(txt)
    shutil.copy(os.path.join(BINARY, "lib", "KelvaneGuide.so"), site)
    shutil.copytree(os.path.join(SOURCE, "templates"), os.path.join(site, "templates"))
    for k in range(1, PAGES + 1):
        with open(os.path.join(txt, "page-%02d.txt" % k), "w", encoding="latin-1") as f:
            f.write("Page %d tells of %s.\n" % (k, "rivers" if k % 3 == 0 else "hills"))
    with open(os.path.join(site, "KelvaneGuide.conf"), "w") as f:
        f.write("MetricsAddresses=127.0.0.1\nMaxSessions=3\n")
    return site


def request(port, method, target, source="127.0.0.1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                            source_address=(source, 0))
    try:
        connection.request(method, target)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode(
            "latin-1")
    finally:
        connection.close()


def scrape(port):
    """Every sample of a scrape, by name and labels, read by the client library's parser."""
    from prometheus_client.parser import text_string_to_metric_families
    status, content_type, body = request(port, "GET", "/metrics")
    check(status == 200, "GET /metrics answered %d" % status)
    check(content_type.startswith("text/plain; version=0.0.4"), "content type " + content_type)
    samples = {}
    types = {}
    for family in text_string_to_metric_families(body):
        types[family.name] = family.type
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            check(key not in samples, "sample %s twice" % (key,))
            samples[key] = sample.value
        if family.type == "histogram":
            buckets = sorted(((float(s.labels["le"]), s.value) for s in family.samples
                              if s.name.endswith("_bucket")))
            check(buckets and buckets[-1][0] == float("inf"), family.name + " has no +Inf")
            check(all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:])),
                  family.name + "'s buckets are not cumulative")
            check(buckets[-1][1] == samples[(family.name + "_count", ())],
                  family.name + ": +Inf differs from _count")
    return samples, types


def value(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    check(key in samples, "no sample %s%s" % (name, labels or ""))
    return samples[key]


def main():
    try:
        import prometheus_client  # noqa: F401
    except ImportError:
        raise Failure("python3-prometheus-client is missing (scripts/deps.sh installs it)")
    top = tempfile.mkdtemp(prefix="kelvane-metrics-")
    host = None
    try:
        site = make_module_folder(top)
        log = open(os.path.join(top, "host.log"), "w+")
        host = subprocess.Popen([os.path.join(BINARY, "bin", "webhost"), "--module",
                                 os.path.join(site, "KelvaneGuide.so"), "--listen",
                                 "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=log, text=True)
        line = host.stdout.readline()
        match = re.match(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        check(match, "the host did not start: " + line)
        port = int(match.group(1))

        # With a session cap set, the first image is built beside the host's start: wait
        # (a bounded time) until it is in.
        deadline = time.monotonic() + 30
        while True:
            before, types = scrape(port)
            built = before.get(("kelvane_book_image_builds_total", (("result", "built"),)), 0)
            if built >= 1 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        expected_types = {
            "kelvane_sessions_live": "gauge", "kelvane_sessions_started": "counter",
            "kelvane_sessions_refused": "counter", "kelvane_session_start_seconds": "histogram",
            "kelvane_searches": "counter", "kelvane_search_seconds": "histogram",
            "kelvane_book_image_builds": "counter",
            "kelvane_book_image_build_seconds": "histogram", "kelvane_book_image_pages": "gauge",
            "kelvane_book_image_bytes": "gauge", "process_resident_memory_bytes": "gauge"}
        for name, kind in expected_types.items():
            check(types.get(name) == kind, "%s is %s, not %s" % (name, types.get(name), kind))
        check(value(before, "kelvane_sessions_live") == 0, "sessions before any reader")
        check(value(before, "kelvane_book_image_builds_total", result="built") == 1,
              "one image built at the start")
        check(value(before, "kelvane_book_image_build_seconds_count") == 1, "its time")
        check(value(before, "kelvane_book_image_pages") == PAGES, "the image's pages")
        check(value(before, "kelvane_book_image_bytes") > 0, "the image's bytes")
        check(value(before, "process_resident_memory_bytes") > 1 << 20, "resident memory")

        sessions = []
        for _ in range(3):
            status, _, page = request(port, "GET", "/")
            check(status == 200, "a session start answered %d" % status)
            sessions.append(re.search(r'name="WEB_SessionID" value="([^"]+)"', page).group(1))
        status, _, _ = request(port, "GET", "/")
        check(status == 503, "the fourth session was not refused at the cap: %d" % status)

        def search(session, words, **extra):
            fields = {"OPER": "SEARCHBOOK", "WEB_SessionID": session, "SEARCHSTRING": words}
            fields.update(extra)
            return request(port, "GET", "/?" + urllib.parse.urlencode(fields))

        for session in sessions:
            status, _, answer = search(session, "rivers")
            check(status == 200 and "page-03.pdf" in answer, "a search found no page")
        check(search(sessions[0], "oceans")[2] == "KO", "an absent word")
        check(search(sessions[1], "rivers", ORDER="sideways")[2].startswith("Invalid ORDER"),
              "an invalid order")
        check(search("NoSuchSession", "rivers")[0] == 410, "an unknown session")

        after, _ = scrape(port)
        moved = {
            ("kelvane_sessions_started_total", ()): 3,
            ("kelvane_sessions_refused_total", ()): 1,
            ("kelvane_session_start_seconds_count", ()): 3,
            ("kelvane_searches_total", (("answer", "pages"),)): 3,
            ("kelvane_searches_total", (("answer", "none"),)): 1,
            ("kelvane_searches_total", (("answer", "invalid"),)): 1,
            ("kelvane_searches_total", (("answer", "error"),)): 0,
            ("kelvane_search_seconds_count", ()): 5,
            ("kelvane_book_image_builds_total", (("result", "built"),)): 0,
        }
        for key, added in moved.items():
            check(after[key] - before[key] == added,
                  "%s moved by %s, not %s" % (key, after[key] - before[key], added))
        check(value(after, "kelvane_sessions_live") == 3, "three live sessions")
        check(value(after, "kelvane_search_seconds_sum") > value(before, "kelvane_search_seconds_sum"),
              "the searches took no time")

        # Another address is refused; the path makes no session (still three live, at the cap).
        status, _, body = request(port, "GET", "/metrics", source="127.0.0.2")
        check(status == 403 and body == "Forbidden\n", "127.0.0.2 was not refused: %d" % status)
        check(request(port, "HEAD", "/metrics")[0] == 200, "HEAD /metrics")
        check(value(scrape(port)[0], "kelvane_sessions_live") == 3, "a scrape made a session")
        print("metrics: %d samples parsed, every figure moved as the readers did" % len(after))
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        if host is not None:
            log.seek(0)
            print(log.read()[-3000:])
        return 1
    finally:
        if host is not None:
            host.terminate()
            try:
                host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                host.kill()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0)
    sys.exit(main())
