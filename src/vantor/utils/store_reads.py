"""Answers of the tracking store kept while nothing writes to it.

A dashboard page asks the store the same questions over and over: each of its panels lists the
registered data sets and models and reads the experiment's tags as it is built, and again at
every refresh. sqlite counts the commits that other connections make to a database (its data
version); a read-only connection of our own, which never writes, is "other" to every connection
of every process, ours included, so the count it reads moves with each commit made to the file.
An answer read at one count is kept and given again while the count stays; once any process
wrote, the next question is read from the store anew.

The count is read before the answer, so a write landing during a read only makes the next
question read again. Where the count cannot be read (no sqlite file, a writer holding the
database for longer than a moment), the store is read as if nothing were kept.
"""

import collections
import itertools
import os
import sqlite3
import threading

from vantor.utils.mlflow import sqlite_file_uri

# Databases followed at once: the one asked about least recently is let go past this number.
_FOLLOWED_AT_MOST = 8
# Answers kept at once, over every database: the one given least recently goes first.
_KEPT_AT_MOST = 256
# Seconds the count waits for a writer to finish its commit before the store is read instead.
_COUNT_WAIT = 0.05

_lock = threading.Lock()
_serials = itertools.count()
_pid = None
# database path -> its read-only connection, in the order they were last asked about
_followed = collections.OrderedDict()
# (database path, question) -> (stamp, answer)
_kept = collections.OrderedDict()
# tracking URI -> its sqlite database file, or None for any other store
_databases = {}


class _Follower:
    """A read-only connection to one database file, which reads the file's commit count."""

    def __init__(self, path, identity):
        self.identity = identity
        self.serial = next(_serials)
        # Autocommit: no transaction stays open between two counts, so none holds a writer off.
        self.connection = sqlite3.connect(sqlite_file_uri(path, mode="ro"), uri=True, timeout=_COUNT_WAIT,
                                          isolation_level=None, check_same_thread=False)

    def count(self):
        return self.connection.execute("PRAGMA data_version").fetchone()[0]

    def close(self):
        self.connection.close()


def _database_of(client):
    uri = getattr(client, "tracking_uri", None)
    if not isinstance(uri, str):
        return None
    if uri not in _databases:
        from sqlalchemy.engine import make_url
        from sqlalchemy.exc import ArgumentError

        try:
            url = make_url(uri)
        except ArgumentError:  # a file store's path, or no URI of a database
            _databases[uri] = None
        else:
            _databases[uri] = url.database if url.get_backend_name() == "sqlite" and url.database else None
    return _databases[uri]


def _let_go(path):
    follower = _followed.pop(path, None)
    if follower is not None:
        follower.close()
    for key in [key for key in _kept if key[0] == path]:
        del _kept[key]


def _stamp(path):
    """(the serial of the connection, the commit count it reads) of the database at `path` now,
    or None when it cannot be read."""
    global _pid
    with _lock:
        if _pid != os.getpid():
            # A forked process shares no connection with its parent, nor what it kept.
            _followed.clear()
            _kept.clear()
            _pid = os.getpid()
        try:
            status = os.stat(path)
        except OSError:
            return None
        identity = (status.st_dev, status.st_ino)
        follower = _followed.get(path)
        try:
            if follower is None or follower.identity != identity:
                # Another file now stands at the path (a store made anew): its counts start over.
                _let_go(path)
                follower = _followed[path] = _Follower(path, identity)
                while len(_followed) > _FOLLOWED_AT_MOST:
                    _let_go(next(iter(_followed)))
            _followed.move_to_end(path)
            return follower.serial, follower.count()
        except sqlite3.Error:
            return None


def kept_read(client, question, read):
    """What `read()` gives, the answer to `question` (a hashable key) about the store of the
    MLflow `client`, kept and given again while no commit was made to the store's database.

    The answer given is shared by every caller of the same question: callers change none of it
    and copy what they hand on.
    """
    path = _database_of(client)
    stamp = None if path is None else _stamp(path)
    if stamp is None:
        return read()
    key = (path, question)
    with _lock:
        kept = _kept.get(key)
        if kept is not None and kept[0] == stamp:
            _kept.move_to_end(key)
            return kept[1]
    answer = read()
    with _lock:
        # Kept only while its database is followed still, under the stamp read before it.
        follower = _followed.get(path)
        if follower is not None and follower.serial == stamp[0]:
            _kept[key] = (stamp, answer)
            _kept.move_to_end(key)
            while len(_kept) > _KEPT_AT_MOST:
                _kept.popitem(last=False)
    return answer
