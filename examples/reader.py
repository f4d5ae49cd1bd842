#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# A reader in Python, through the library's introspection data: looks a
# recording up through the indexer service and walks its blocks.
#
#   reader.py STORAGE_ID RECORDING_ID
#
# Prints one line per block: its id, start and stop (UTC). Needs
# python3-gi and the installed Recindex-0 typelib (or GI_TYPELIB_PATH).
import sys
import time

import gi

gi.require_version('GLib', '2.0')
gi.require_version('Recindex', '0')
from gi.repository import GLib, Recindex  # noqa: E402

WAIT_S = 15


def wait_until(ready):
    """Runs the default main context (the library's status events arrive
    there) until ready() holds, at most WAIT_S seconds."""
    deadline = time.monotonic() + WAIT_S
    context = GLib.MainContext.default()
    while not ready():
        if time.monotonic() > deadline:
            return False
        if not context.iteration(False):
            time.sleep(0.01)
    return True


def iso(tv):
    return GLib.DateTime.new_from_unix_utc(tv.tv_sec).format('%Y-%m-%dT%H:%M:%S') + \
        (f'.{tv.tv_usec:06d}Z' if tv.tv_usec else 'Z')


def walk(entry):
    """The blocks of a recording, first to last. A step that returns True
    stands on the last block known so far: the walk goes on while
    recording_block_iter_is_last() says False."""
    ok, start, _stop = Recindex.get_start_stop_times(entry)
    if not ok:
        return
    it = Recindex.recording_block_iter_new_by_absolute_time(entry, start)
    try:
        while True:
            block_id, _offset = Recindex.recording_block_iter_block_id(entry, it)
            if block_id is None:
                return
            yield block_id
            if Recindex.recording_block_iter_is_last(entry, it):
                return
            Recindex.recording_block_iter_next(entry, it)
    finally:
        Recindex.recording_block_iter_free(entry, it)


def main():
    if len(sys.argv) != 3:
        print('usage: reader.py STORAGE_ID RECORDING_ID', file=sys.stderr)
        return 2
    storage_id, recording_id = sys.argv[1], sys.argv[2]
    if not Recindex.init():
        return 1
    try:
        if not wait_until(lambda: Recindex.database_ready(storage_id)):
            print(f"reader: the index of volume '{storage_id}' is not ready", file=sys.stderr)
            return 1
        entry = Recindex.get_recording(recording_id, storage_id)
        if entry is None:
            print(f"reader: no recording '{recording_id}' on '{storage_id}'", file=sys.stderr)
            return 1
        blocks = 0
        for block_id in walk(entry):
            ok, start, stop = Recindex.get_recording_block_times(entry, block_id)
            print(f'{block_id} {iso(start) if ok else "?"} {iso(stop) if ok else "?"}')
            blocks += 1
        return 0 if blocks > 0 else 1
    finally:
        Recindex.cleanup()


sys.exit(main())
