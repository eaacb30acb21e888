#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, readable case in the input format of its target (see
the comment at the top of each fuzz_*.cpp). Run again after changing a
format; libFuzzer grows its own corpus from these in build/fuzz/work/.
"""
import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

INFO = json.dumps({"success": True, "data": {
    "SYNO.API.Auth": {"path": "entry.cgi", "minVersion": 1, "maxVersion": 6},
    "SYNO.FileStation.List": {"path": "entry.cgi", "maxVersion": 2},
    "SYNO.FileStation.Download": {"path": "entry.cgi", "maxVersion": 2},
    "SYNO.DownloadStation.Task": {"path": "DownloadStation/task.cgi", "maxVersion": 3}}},
    separators=(",", ":"))
INFO_NO_DL = INFO.replace(',"SYNO.FileStation.Download":{"path":"entry.cgi","maxVersion":2}', "")
INFO_V1 = INFO.replace('"maxVersion":6', '"maxVersion":3').replace(
    '"SYNO.FileStation.Download":{"path":"entry.cgi","maxVersion":2}',
    '"SYNO.FileStation.Download":{"path":"fs.cgi","maxVersion":1}')
FILES = ('{"success":true,"data":{"total":3,"offset":0,"files":['
         '{"path":"/video/a.mkv","name":"a.mkv","isdir":false,'
         '"additional":{"size":1234,"time":{"mtime":1700000000}}},'
         '{"path":"/video/Films","name":"Films","isdir":true},'
         '{"path":"/video/caf\\u00e9 & b.mp4","name":"caf\\u00e9/\\t b","additional":{"size":12.9,"time":{"mtime":1.5}}}]}}')
SHARES = ('{"success":true,"data":{"total":2,"shares":['
          '{"path":"/video","name":"video","isdir":true},{"path":"/music","isdir":true}]}}')
CREATE = '{"success":true,"data":{"tasks":[{"id":"dbid_1"},{"id":"dbid_2"}]}}'


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def settings():
    t = "fuzz_settings"
    cases = [
        '{"FullUrl":"  HTTPS://NAS:5001/  ","UserName":"u"}',
        '{"FullUrl":"   ","URL":"nas","UserName":" u ","Password":"  "}',
        '{"Host":"nas","Port":5001,"UseHttps":true,"UserName":"u","ID":" x "}',
        '{"Host":"nas:5001","ServerPort":"05001","UseHttps":"yes please"}',
        '{"Host":"https://nas/dsm/webapi","UseHttps":false}',
        '{"Host":"[fe80::1]","Port":"65535"}',
        '{"ServerUrl":"","HostName":"h.example","Port":"0"}',
        '{"FullUrl":"http://user:pw@nas:5000/WEBAPI","RuntimeType":"SYNOLOGY"}',
        '{"FullUrl":"ftp://nas","RuntimeType":"synology"}',
        '{"FullUrl":"http://[::1","Port":5001.0}',
        '{"FullUrl":"http://nas/?a=1"}',
        '{"FullUrl":"http://na$s"}',
        '{"URL":"http://nas/a@b","UserName":"u"}',
        '{"FullUrl":"http://nas:0"}',
        '{"FullUrl":"http://nas//","FullUrl":"ignored"}',
        '[1,2]',
        '{"Host":"n","Port":"50a"}',
    ]
    for i, c in enumerate(cases):
        put(t, "s%02d" % i, bytes([i & 0x0F]) + c.encode())
    put(t, "long", b"\x01" + ('{"FullUrl":"http://nas/' + "a" * 2030 + '"}').encode())


def redact():
    t = "fuzz_redact"
    urls = [
        "http://nas:5000/webapi/entry.cgi?api=SYNO.API.Auth&account=u&passwd=secret&format=sid",
        "https://u:p@w@nas/x?_sid=abc#frag&PassWord=x",
        "1http://u@h/?pw=&sid=1&sidx=2&otp_code=9",
        "sid=abc&pw=1?passwd=2#3?_SID=4",
        "http://nas/a@b?x=1&password=hunter2",
    ]
    for i, u in enumerate(urls):
        put(t, "r%d" % i, bytes([i * 3]) + u.encode() + b"\0secret\0abcd\0GET " + u.encode() +
            b": \r\nsecret secret abcdabcd\tend  \r\nnext")
    put(t, "repeat", b"\x05x?passwd=a\0abab\0sss\0ababab abab sssss")
    # Echoes in the spellings the library never writes, one seed for each
    # form the target builds from the password (the input size modulo 11
    # picks it), with texts that hold such spellings themselves.
    texts = [
        r"bad login for my\/secret\/pass-phrase",
        r"bad login for \u006dy\u002Fsecret \ud83d\ude00 \uDE00",
        "bad+login+for+my%2Fsecret%2fpass%2Dphrase",
        "bad login for %6d%79%2f%73%65%63%72%65%74",
        "bad login for my%252Fsecret%25%32%46pass-phrase",
        "<p>bad login for my&#47;secret&#x2F;pass&#X2d;phrase &amp; &auml;&nbsp;&sol;&bogus;&#0;</p>",
    ]
    for kind in range(11):
        text = texts[kind % len(texts)].encode()
        head = b"\x20" + b"http://nas/x?passwd=y\0my/secret/pass-phrase\0ab\0"
        while (len(head) + len(text)) % 11 != kind:
            text += b" "
        put(t, "foreign%02d" % kind, head + text)


def answers():
    t = "fuzz_answers"
    bodies = [
        '{"success":true}', '{"success":true,"data":{}}', '{"success":"true","data":{}}',
        '{"success":false,"error":{"code":119}}', '{"success":false,"error":{"code":105.0}}',
        '{"success":false,"error":{"code":"105"}}', '{"success":true,"error":{"code":400}}',
        '{"success":false,"success":true}', '[1,2]', '"ok"', '',
        '{"success":false,"error":{"code":408}}', '{"success":false,"error":{"code":-3}}',
        INFO, INFO_NO_DL, '{"SYNO.API.Auth":{"path":"auth.cgi","maxVersion":7.9},'
        '"SYNO.FileStation.List":{"path":"e"},"SYNO.DownloadStation.Task":{"path":"t"}}',
        '{"success":true,"data":{"sid":"abc,-.:_XYZ09"}}', '{"success":true,"data":{"sid":"a b"}}',
        '{"success":true,"data":{"sid":"' + "a" * 257 + '"}}', '{"success":true,"data":{"sid":123}}',
        CREATE, '{"success":true,"data":{"tasks":[1,{"id":5},{"id":"t\\"3\\\\"}]}}',
        '{"success":true,"data":{"tasks":[],"id":"t4"}}', '{"success":true,"data":{"tasks":"x","id":"t4"}}',
        '{"success":false,"error":{"code":4294967415}}',
        '{"success":false,"error":{"code":1100,"errors":[{"code":418,"path":"/v/:"}]}}',
        '{"success":false,"error":{"code":150}}',
    ]
    for i, b in enumerate(bodies):
        put(t, "a%02d" % i, bytes([i & 3]) + b.encode())


def listing():
    t = "fuzz_list"
    put(t, "files", b"\x02" + FILES.encode() + b"\0" + FILES.encode() + b"\0/video")
    put(t, "shares", b"\x09" + SHARES.encode() + b"\0\0")
    put(t, "bad", b"\x02" + b'{"success":true,"data":{"files":[1,"x",{"path":""},{"path":"video/a"}]}}'
        + b'\0{"success":true,"data":{"files":{}}}\0p')
    put(t, "times", b"\x10" + (
        '{"success":true,"data":{"total":12.0,"files":['
        '{"path":"/a","additional":{"size":-5,"time":{"mtime":0}}},'
        '{"path":"/b","additional":{"size":"12","time":{"mtime":4100000000}}},'
        '{"path":"/c","additional":{"time":{"mtime":4099999999}}},'
        '{"path":"/","isdir":"true"},{"path":"/d","name":".."},{"path":"/e","name":"\\u0001/x"}]}}').encode()
        + b"\0\0")
    put(t, "envelope", b"\x04" + b'{"success":false,"error":{"code":408}}\0\0')
    # Entries that are left out (a macOS folder icon, a tab, a NUL, a relative
    # path) between names with glob and list characters; page two repeats some.
    odd = ('{"success":true,"data":{"total":9,"files":['
           '{"path":"/v/Icon\\r","name":"Icon\\r"},{"path":"/v/Show, The [1].mkv"},'
           '{"path":"/v/a\\tb"},{"path":"/v/b\\u0000c"},{"path":"v/rel"},'
           '{"path":"/v/a*?\\\\b.mkv","name":"a*?\\\\b"}]}}')
    put(t, "odd", b"\x02" + odd.encode() + b"\0" + odd.encode() + b"\0/v")
    # Names in a legacy code page: a path with such a byte is left out, a
    # display name keeps its good bytes.
    legacy = (b'{"success":true,"data":{"files":[{"path":"/v/a"},{"path":"/v/caf\xe9"},'
              b'{"path":"/v/b","name":"Se\xf1or \xc3"},{"path":"/v/c","owner":"\xff\xfe"}]}}')
    put(t, "legacy", b"\x02" + legacy + b"\0" + legacy + b"\0/v")


# The path set's hash (dsmpl_list.cpp), keyed as the fuzz_list target keys it
# (its fixed seed), to write a folder whose paths share one probe chain.
M64 = (1 << 64) - 1
LIST_SEED = 0x5EED0F0F1157


def _splitmix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def _fold(a, b):
    r = a * b
    return (r & M64) ^ (r >> 64)


def path_hash(p, seed=LIST_SEED):
    s0 = _splitmix((seed + 0x9E3779B97F4A7C15) & M64)
    s1 = _splitmix((seed + 0x3C6EF372FE94F82A) & M64)
    le = lambda b: int.from_bytes(b, "little")
    n = len(p)
    h = s0 ^ ((n * 0x9E3779B97F4A7C15) & M64)
    if n <= 16:
        if n >= 8:
            a, b = le(p[0:8]), le(p[n - 8:n])
        elif n >= 4:
            a, b = le(p[0:4]), le(p[n - 4:n])
        else:
            a, b = (((p[0] << 16) | (p[n >> 1] << 8) | p[n - 1]) if n else 0), 0
    else:
        i, m = 0, n
        while m > 16:
            h = _fold(le(p[i:i + 8]) ^ s1, le(p[i + 8:i + 16]) ^ h)
            i, m = i + 16, m - 16
        a, b = le(p[i + m - 16:i + m - 8]), le(p[i + m - 8:i + m])
    h = _fold(a ^ s1, b ^ h)
    h = _fold(h ^ s0, s1 ^ 0xA0761D6478BD642F)
    return (h ^ (h >> 32)) & 0xFFFFFFFF


def colliding_paths(n, bits):
    mask = (1 << bits) - 1
    want = path_hash(b"/f/0") & mask
    out, i = [], 0
    while len(out) < n:
        p = b"/f/%d" % i
        if path_hash(p) & mask == want:
            out.append(p)
        i += 1
    return out


def flood():
    # 300 paths on one probe chain of the 1024-slot set (and of each smaller
    # one), read twice: the second page finds each at the end of the chain.
    paths = colliding_paths(300, 10)
    page = (b'{"success":true,"data":{"total":300,"files":[' +
            b",".join(b'{"path":"' + p + b'"}' for p in paths) + b"]}}")
    put("fuzz_list", "flood", b"\x02" + page + b"\0" + page + b"\0/f")


def checks():
    t = "fuzz_checks"
    texts = [b"/", b"/video/a.mkv", b"video", b"//x", b"/a//b", b"/a/./b", b"/a/..", b"/a/",
             b"/a\tb", b"/a\x7fb", "/caf\u00e9".encode(), b"/\xc0\x80", b"/\xed\xa0\x80",
             b"/\xf4\x8f\xbf\xbf", b"/\xf4\x90\x80\x80", b"/\xe2\x82", b"/.hidden/...",
             b"name/with/slash", b".", b"..", b"", b"/" + b"a" * 2047, b"a" * 1025]
    for i, x in enumerate(texts):
        put(t, "c%02d" % i, bytes([(i & 3) | (0x80 if i % 5 == 0 else 0)]) + x)


def call():
    t = "fuzz_call"
    SEP = b"\x1f"

    def seed(name, ctl, addr="nas", user="admin", pw="word", arg="", info=INFO, login="",
             sid="abc123", l1=FILES, l2='{"success":true,"data":{"files":[]}}', create=CREATE,
             logout='{"success":true}'):
        parts = [bytes(ctl), addr.encode(), user.encode(), pw.encode(), arg.encode(),
                 info.encode(), login.encode(), sid.encode(), l1.encode(), l2.encode(),
                 create.encode(), logout.encode()]
        put(t, name, SEP.join(parts))

    # c0: op | mode<<2 | 16 writes | 32 ID | 64 table | 128 null argument
    seed("list", [0x00 | 4, 4], arg="/video")
    seed("list-full-url", [0x00 | 0, 5], addr="https://NAS:5001/", arg="/video")
    seed("shares", [0x00 | 12, 3], arg="", l1=SHARES)
    seed("list-renew", [0x00 | 4, 4, 0, 0, 0, 0, 0, 0, 1], arg="/video")
    seed("list-renew-401", [0x00 | 4, 4, 0, 0, 0, 0, 0, 0, 0x41], arg="/video")
    seed("list-pages", [0x00 | 4, 5], arg="/video",
         l1='{"success":true,"data":{"files":[' + ",".join(
             '{"path":"/video/f%d"}' % i for i in range(500)) + "]}}")
    seed("list-500", [0x00 | 4, 4, 0, 0, 9], arg="/video")
    seed("list-transport", [0x00 | 4, 4, 11, 0, 0], arg="/video")
    seed("list-table-nobuf", [0x40 | 4, 0], arg="/video")
    seed("stream", [0x01 | 4, 4], arg='{"path":"/video/a.mkv"}')
    seed("stream-folder", [0x01 | 4, 4], arg='{"id":5,"path":"/video/Films"}')
    seed("stream-missing", [0x01 | 4, 2], arg='"/video/none.mkv"')
    seed("stream-no-dl", [0x01 | 4, 4], arg='{"locator":"/video/a.mkv"}', info=INFO_NO_DL)
    seed("stream-v1", [0x01 | 4, 4, 0, 0, 0, 0, 0, 0, 1], arg='{"backend_id":"/video/a.mkv"}',
         info=INFO_V1)
    seed("stream-null", [0x81 | 4, 4])
    seed("download", [0x12 | 4, 4], arg='{"Link":"http://x/a b?c=1&d","Destination":"d"}')
    seed("download-closed", [0x02 | 4, 2], arg='{"Link":"x"}')
    seed("download-keep", [0x12 | 4, 4], arg='{"KeepInstantOnly":true,"Link":"x"}')
    seed("download-bad", [0x12 | 4, 4], arg='[]')
    seed("download-renew", [0x12 | 4, 4, 0, 0, 0, 0, 0, 0, 1], arg='{"link":"magnet:?xt=1"}',
         create='{"success":true,"data":{"id":"t1"}}')
    seed("validate", [0x03 | 4 | 32, 4])
    seed("validate-new-id", [0x03 | 4, 4], l1=SHARES)
    seed("validate-empty", [0x03 | 4 | 32, 4], l1='{"success":true,"data":{"shares":[]}}')
    seed("validate-logout-500", [0x03 | 4 | 32, 4, 0, 0, 0, 0, 0, 9], l1=SHARES)
    seed("validate-raw", [0x03 | 8, 4],
         addr='{"FullUrl":"http://nas","UserName":"u","Password":"S3crXYZ"}', l1=SHARES)
    seed("login-dsm-error", [0x00 | 4, 4], arg="/video",
         login='{"success":false,"error":{"code":403}}')
    seed("login-custom", [0x00 | 4, 4], arg="/video",
         login='{"success":true,"data":{"sid":"Sd9Q,x:y"}}')
    seed("echo", [0x00 | 4, 4, 0, 9, 0], arg="/video", pw="p&w=?%2F",
         login="S3crp&w=?%2F Sd9Qabc123")
    # A list page answered 500 that echoes the password in each spelling the
    # library never writes (bytes 0x14 to 0x1B), or the session id as %XX
    # for every byte (0x13); a login refused with the password as PHP writes
    # JSON.
    names = ["json-php", "json-all", "form", "pct-all", "pct-twice", "html-named", "html-decimal",
             "html-hex"]
    for i, name in enumerate(names):
        seed("echo-" + name, [0x00 | 4, 4, 0, 0, 9], arg="/video", pw="my/se c+r&e<t>'%41",
             l1="denied for " + chr(0x14 + i) + " (" + chr(0x14 + i) + ")")
    seed("echo-sid-pct-all", [0x00 | 4, 4, 0, 0, 9], arg="/video", l1="session \x13 refused")
    seed("echo-login-php", [0x00 | 4, 4, 0, 5], arg="/video", pw="my/secret/pass-phrase",
         login=r"bad login for S3crmy\/secret\/pass-phrase")


def main():
    d = os.path.join(HERE, "corpus")
    if os.path.isdir(d):
        shutil.rmtree(d)
    settings()
    redact()
    answers()
    listing()
    flood()
    checks()
    call()


if __name__ == "__main__":
    main()
