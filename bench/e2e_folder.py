#!/usr/bin/env python3
"""Makes the end-to-end benchmark's folder: N regular files in one folder.

    e2e_folder.py --dir ROOT/media/big --count 100000

Every file is empty but sparse-sized (ftruncate: a size without any data
blocks) and carries its own modification time; the names are made like a
media library's, with accented and non-Latin words and the odd quote or
backslash, from a fixed seed, so that every machine makes the same folder.
The folder is made under a temporary name and renamed when complete, so an
interrupted run leaves no half-made folder behind under the final name.
"""
import argparse
import os
import random
import shutil
import sys

WORDS = ('The Last Night Train Ocean Winter Garden Story Return Shadow River Empire '
         'Silent Dream City Lights Golden Road Home Island Secret Summer Wild Blue '
         'Journey Planet Hidden Kingdom Storm Echoes Paper Moon Distant Harbour '
         'Morning Mountain Fire Glass Stone Forest').split()
RARE = ['Am\u00e9lie', 'Caf\u00e9', 'Ma\u00f1ana', '\u00dcber', '\u65e5\u672c\u306e\u590f',
        '\u0395\u03bb\u03bb\u03ac\u03b4\u03b1', '\u041c\u043e\u0441\u043a\u0432\u0430',
        "Director's Cut", '"Live"', 'Tom & Jerry', 'C:\\Backup', '100%', '[Remux]',
        'Part #2', 'A+B', 'na\u00efve']
QUALITY = ['1080p', '720p', '2160p', 'WEB-DL', 'BluRay', 'DVDRip']
EXT = ['mkv', 'mp4', 'avi', 'm4v', 'srt', 'nfo', 'jpg', 'ts']


def name_of(r, i):
    words = [r.choice(RARE) if r.randrange(100) < 4 else r.choice(WORDS)
             for _ in range(1 + r.randrange(4))]
    year = 1950 + r.randrange(75)
    return '%s (%d) %s - %06d.%s' % (' '.join(words), year, r.choice(QUALITY), i, r.choice(EXT))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--dir', required=True)
    ap.add_argument('--count', type=int, default=100000)
    ap.add_argument('--seed', type=int, default=0x5EED)
    a = ap.parse_args()
    final = os.path.abspath(a.dir)
    part = final + '.partial'
    shutil.rmtree(part, ignore_errors=True)
    os.makedirs(part)
    r = random.Random(a.seed)
    for i in range(a.count):
        path = os.path.join(part, name_of(r, i))
        size = 4096 + r.randrange(20_000_000_000)
        mtime = 1262304000 + r.randrange(440_000_000)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.ftruncate(fd, size)
        finally:
            os.close(fd)
        os.utime(path, (mtime, mtime))
    if os.path.exists(final):
        shutil.rmtree(final)
    os.rename(part, final)
    print('e2e_folder: %d files in %s' % (a.count, final), file=sys.stderr)


if __name__ == '__main__':
    main()
