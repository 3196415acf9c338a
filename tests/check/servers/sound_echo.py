#!/usr/bin/env python3
"""sound_echo.py ADDRESS PORT: a sound upper-casing echo server, written apart
from upecho. One thread, selectors, non-blocking sockets; a peer that does
not read is not read from either once HIGH_WATER bytes of its echo wait.
Each faulty server beside it replaces one of its functions."""
import selectors
import socket
import sys

HIGH_WATER = 256 * 1024


class Peer:
    def __init__(self):
        self.out = bytearray()  # echo not yet sent
        self.ended = False      # its end of stream has come


def upper(data):
    return data.upper()  # for bytes, a-z only


def read_chunk(conn):
    return conn.recv(65536)


def send_pending(conn, peer):
    del peer.out[:conn.send(peer.out)]


def on_end_of_stream(peer):
    peer.ended = True  # closed once the echo owed has gone


def on_accept(conn):
    pass  # the kernel's own buffer sizes


def wait(selector):
    return selector.select()


def forget(selector, conn):
    selector.unregister(conn)
    conn.close()


def on_error(selector, conn, error):
    forget(selector, conn)  # a reset ends that connection only


def accept_all(selector, listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:  # none left, or no descriptor: the next wake-up tries again
            return
        conn.setblocking(False)
        on_accept(conn)
        selector.register(conn, selectors.EVENT_READ, Peer())


def serve(selector, conn, peer, events):
    try:
        if events & selectors.EVENT_READ:
            data = read_chunk(conn)
            if data:
                peer.out += upper(data)
            else:
                on_end_of_stream(peer)
        if peer.out:
            send_pending(conn, peer)
    except (BlockingIOError, InterruptedError):
        pass
    except OSError as error:
        return on_error(selector, conn, error)
    if peer.ended and not peer.out:
        return forget(selector, conn)
    wanted = selectors.EVENT_WRITE if peer.out else 0
    if len(peer.out) < HIGH_WATER and not peer.ended:
        wanted |= selectors.EVENT_READ
    selector.modify(conn, wanted, peer)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(128)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    print("serving on", sys.argv[1], sys.argv[2], flush=True)
    while True:
        for key, events in wait(selector):
            if key.data is None:
                accept_all(selector, listener)
            else:
                serve(selector, key.fileobj, key.data, events)


if __name__ == "__main__":
    main()
