#!/usr/bin/env python3
"""Reference listing in plain Python (standard library json only).

Does the listing work the library does once the pages have arrived: parse
every FileStation list page, turn each entry into a record with the same
rules (path check, display name, size, modification time), drop repeated
paths (the first one wins) and write the items document, byte for byte the
document the library returns.

    reference_list.py --pages DIR --parent /video/Library --out items.json [--repeat 5]
    reference_list.py --pages DIR --parent /video/Library --out items.json --serve

DIR holds the page bodies as page_000.json, page_001.json, ... The pages are
read from disk before timing; each timed run works on the bytes in memory.
Prints one JSON line:
{"median_s": ..., "min_s": ..., "runs_s": [...], "items": N, "bytes": N}.

With --serve the pages are read once and one run is made for every line
"run" on standard input; each run prints one line {"s": seconds} (flushed at
once), so that a benchmark can interleave these runs with its own cases. The
document of the last run is written to --out when standard input ends.
"""
import argparse
import glob
import json
import os
import re
import statistics
import sys
import time

MAX_ITEMS = 100000
MAX_PATH = 2048
MAX_NAME = 1024
MTIME_LIMIT = 4100000000.0
TAIL = ('"title":null,"year":null,"type":null,"media_type":null,'
        '"container":null,"imdb":null,"tmdb":null,"available":false}')

# JSON string escapes of the items document: tab, line feed, carriage return,
# quote and backslash get their short forms, every other control byte and DEL
# a \u00xx escape in lower case; everything else, non-ASCII included, is kept.
ESCAPES = {c: '\\u%04x' % c for c in list(range(0x20)) + [0x7F]}
ESCAPES.update({0x09: '\\t', 0x0A: '\\n', 0x0D: '\\r', 0x22: '\\"', 0x5C: '\\\\'})
# Display names: a slash becomes U+2215, control bytes and DEL become '_'.
NAME_MAP = {c: '_' for c in list(range(0x20)) + [0x7F]}
NAME_MAP[0x2F] = '\u2215'
NEEDS_ESCAPE = re.compile('[\x00-\x1f\x7f"\\\\]')
NEEDS_NAME_MAP = re.compile('[\x00-\x1f\x7f/]')
CONTROL = re.compile('[\x00-\x1f\x7f]')


class ListError(Exception):
    pass


def js(s):
    if NEEDS_ESCAPE.search(s):
        s = s.translate(ESCAPES)
    return '"' + s + '"'


def utf8_len(s):
    """Byte length of s as UTF-8, or -1 when s is not valid UTF-8 text."""
    try:
        return len(s.encode('utf-8'))
    except UnicodeEncodeError:  # a lone surrogate from a \ud800 escape
        return -1


def path_ok(p):
    if not p.startswith('/'):
        return False
    n = utf8_len(p)
    if n < 0 or n > MAX_PATH or p.startswith('//'):
        return False
    if CONTROL.search(p):
        return False
    if '/.' in p and any(part in ('.', '..') for part in p.split('/')):
        return False
    return len(p) == 1 or not p.endswith('/')


def number(v):
    """An integer member (a real truncated toward zero), or None."""
    if isinstance(v, bool):
        return None
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        return int(v)
    return None


def nonempty_str(o, k):
    v = o.get(k)
    return v if isinstance(v, str) and v else None


def display_name(name, path):
    if name is not None and name not in ('.', '..'):
        n = utf8_len(name)
        if 1 <= n <= MAX_NAME:
            return name.translate(NAME_MAP) if NEEDS_NAME_MAP.search(name) else name
    base = path[path.rfind('/') + 1:]
    return base if base else 'item'


def record(e, parent_json):
    path = nonempty_str(e, 'path')
    if path is None:
        return None, None
    if not path_ok(path):
        raise ListError('an entry path is not an absolute FileStation path')
    is_dir = e.get('isdir') is True
    size = -1
    mtime_ms = -1
    add = e.get('additional')
    if isinstance(add, dict):
        v = number(add.get('size'))
        if v is not None and v >= 0:
            size = v
        t = add.get('time')
        if isinstance(t, dict) and t:
            m = t.get('mtime')
            if not isinstance(m, bool) and isinstance(m, (int, float)):
                m = float(m)
                if 0.0 < m < MTIME_LIMIT:
                    mtime_ms = int(m * 1000.0)
    name = display_name(nonempty_str(e, 'name'), path)
    pj = js(path)
    return path, ''.join((
        '{"name":', js(name), ',"path":', pj,
        ',"folder":true,"kind":"dir"' if is_dir else ',"folder":false,"kind":"file"',
        ',"size":', str(size), ',"mtime_ms":', str(mtime_ms),
        ',"id":', pj, ',"parent_id":', parent_json, ',', TAIL))


def list_pages(bodies, parent):
    parent_json = js(parent) if parent else 'null'
    seen = set()
    records = []
    for body in bodies:
        root = json.loads(body)
        if not isinstance(root, dict):
            raise ListError('the list answer is not a JSON object')
        if root.get('success') is not True:
            raise ListError('the list answer is not a success envelope')
        data = root.get('data')
        files = data.get('files') if isinstance(data, dict) else None
        if not isinstance(files, list):
            raise ListError('the list answer has no files array')
        for e in files:
            if not isinstance(e, dict):
                continue
            p = nonempty_str(e, 'path')
            if p is None or p in seen:
                continue
            if len(records) >= MAX_ITEMS:
                raise ListError('folder has more than %d items' % MAX_ITEMS)
            path, rec = record(e, parent_json)
            seen.add(path)
            records.append(rec)
    return ('{"items":[' + ','.join(records) + ']}').encode('utf-8')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--pages', required=True)
    ap.add_argument('--parent', default='')
    ap.add_argument('--out', required=True)
    ap.add_argument('--repeat', type=int, default=5)
    ap.add_argument('--serve', action='store_true')
    a = ap.parse_args()
    names = sorted(glob.glob(os.path.join(a.pages, 'page_*.json')))
    if not names:
        sys.exit('reference_list: no page_*.json in ' + a.pages)
    bodies = []
    for n in names:
        with open(n, 'rb') as f:
            bodies.append(f.read())
    runs = []
    doc = b''
    if a.serve:
        for line in sys.stdin:
            if line.strip() != 'run':
                continue
            t0 = time.perf_counter()
            doc = list_pages(bodies, a.parent)
            t = time.perf_counter() - t0
            sys.stdout.write(json.dumps({'s': t}) + '\n')
            sys.stdout.flush()
        with open(a.out, 'wb') as f:
            f.write(doc)
        return
    for _ in range(max(1, a.repeat)):
        t0 = time.perf_counter()
        doc = list_pages(bodies, a.parent)
        runs.append(time.perf_counter() - t0)
    with open(a.out, 'wb') as f:
        f.write(doc)
    print(json.dumps({'median_s': statistics.median(runs), 'min_s': min(runs), 'runs_s': runs,
                      'items': doc.count(b'{"name":'), 'bytes': len(doc)}))


if __name__ == '__main__':
    main()
