#!/usr/bin/env python3
"""The end-to-end benchmark's Python client and its request helpers.

    e2e_client.py list   --url URL --user NAME --password-file F --folder /media/big --out items.json
    e2e_client.py login  --url URL --user NAME --password-file F          (prints the session id)
    e2e_client.py logout --url URL --sid=SID
    e2e_client.py curl-config --url URL --sid=SID --folder /media/big --pages N --out FILE

`list` does what `dsmpl --json ls FOLDER` does, in plain Python (urllib and
the standard json only): API discovery, login, every FileStation list page
(each page parsed once, as it arrives, its entries turned into records by
bench/reference_list.py's rules), the items document written to `--out`,
logout. urllib.request opens a connection per request (it asks the server to
close each one).

`curl-config` writes a curl config file (`curl -K FILE`) that fetches the N
list pages of FOLDER with the given session, with exactly the query the
library sends for a listing (same parameters, order and encoding).
"""
import argparse
import json
import os
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_list as ref  # noqa: E402

PAGE = 500
ADDITIONAL = '["real_path","owner","time","size"]'


def q(s):
    return urllib.parse.quote(s, safe='')


def query(base, path, params):
    return '%s/webapi/%s?%s' % (base, path, '&'.join(k + '=' + q(v) for k, v in params))


def get_json(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        if r.status != 200:
            raise ref.ListError('HTTP %d' % r.status)
        return r.read()


def discover(base):
    """The paths and versions of Auth and FileStation.List, as the library picks them."""
    info = json.loads(get_json(query(base, 'query.cgi', [
        ('api', 'SYNO.API.Info'), ('version', '1'), ('method', 'query'), ('query', 'all')])))
    if info.get('success') is not True:
        raise ref.ListError('API discovery failed')
    apis = info['data']
    auth, lst = apis['SYNO.API.Auth'], apis['SYNO.FileStation.List']
    return (auth['path'], str(min(6, int(auth['maxVersion']))),
            lst['path'], '1' if int(lst['maxVersion']) == 1 else '2')


def page_url(base, list_path, list_version, folder, offset, sid):
    return query(base, list_path, [
        ('api', 'SYNO.FileStation.List'), ('version', list_version), ('method', 'list'),
        ('offset', str(offset)), ('limit', str(PAGE)), ('folder_path', folder),
        ('sort_by', 'name'), ('sort_direction', 'asc'), ('filetype', 'all'),
        ('additional', ADDITIONAL), ('session', 'FileStation'), ('_sid', sid)])


def login(base, auth_path, auth_version, user, password):
    doc = json.loads(get_json(query(base, auth_path, [
        ('api', 'SYNO.API.Auth'), ('version', auth_version), ('method', 'login'),
        ('account', user), ('passwd', password), ('format', 'sid')])))
    if doc.get('success') is not True:
        raise ref.ListError('login refused: %s' % json.dumps(doc.get('error')))
    return doc['data']['sid']


def logout(base, auth_path, auth_version, sid):
    get_json(query(base, auth_path, [
        ('api', 'SYNO.API.Auth'), ('version', auth_version), ('method', 'logout'), ('_sid', sid)]))


def list_folder(base, list_path, list_version, folder, sid):
    """The items document of `folder`: the library's paging and record rules."""
    parent_json = ref.js(folder)
    seen = set()
    records = []
    start = 0
    while True:
        root = json.loads(get_json(page_url(base, list_path, list_version, folder, start, sid)))
        if not isinstance(root, dict) or root.get('success') is not True:
            raise ref.ListError('the list answer is not a success envelope')
        data = root.get('data')
        files = data.get('files') if isinstance(data, dict) else None
        if not isinstance(files, list):
            raise ref.ListError('the list answer has no files array')
        for e in files:
            if not isinstance(e, dict):
                continue
            p = ref.nonempty_str(e, 'path')
            if p is None or p in seen:
                continue
            if len(records) >= ref.MAX_ITEMS:
                raise ref.ListError('folder has more than %d items' % ref.MAX_ITEMS)
            path, rec = ref.record(e, parent_json)
            seen.add(path)
            records.append(rec)
        # The next offset counts what the server sent; the total (or, without
        # one, a short page) ends the listing.
        if not files:
            break
        start += len(files)
        total = data.get('total')
        if isinstance(total, int) and not isinstance(total, bool) and total >= 0:
            if start >= total:
                break
        elif len(files) < PAGE:
            break
    return ('{"items":[' + ','.join(records) + ']}').encode('utf-8')


def read_password(path):
    with open(path, encoding='utf-8') as f:
        return f.readline().rstrip('\r\n')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('mode', choices=['list', 'login', 'logout', 'curl-config'])
    ap.add_argument('--url', required=True)
    ap.add_argument('--user')
    ap.add_argument('--password-file')
    ap.add_argument('--sid')
    ap.add_argument('--folder')
    ap.add_argument('--pages', type=int)
    ap.add_argument('--out')
    a = ap.parse_args()
    base = a.url.rstrip('/')
    auth_path, auth_version, list_path, list_version = discover(base)
    if a.mode == 'login':
        print(login(base, auth_path, auth_version, a.user, read_password(a.password_file)))
    elif a.mode == 'logout':
        logout(base, auth_path, auth_version, a.sid)
    elif a.mode == 'curl-config':
        with open(a.out, 'w', encoding='ascii') as f:
            for i in range(a.pages):
                f.write('url = "%s"\n' % page_url(base, list_path, list_version, a.folder,
                                                  i * PAGE, a.sid))
    else:
        sid = login(base, auth_path, auth_version, a.user, read_password(a.password_file))
        try:
            doc = list_folder(base, list_path, list_version, a.folder, sid)
        finally:
            logout(base, auth_path, auth_version, sid)
        with open(a.out, 'wb') as f:
            f.write(doc)


if __name__ == '__main__':
    try:
        main()
    except (ref.ListError, OSError, ValueError, KeyError) as e:
        sys.exit('e2e_client: %s' % e)
