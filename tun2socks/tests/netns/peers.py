#!/usr/bin/python3
"""Peers and probes for the tun2socks namespace tests (standard library only).

  peers.py dns ADDRESS PORT ANSWER      answers every A query with ANSWER
  peers.py echo ADDRESS PORT            TCP echo server
  peers.py garbage ADDRESS PORT         answers every TCP connection with random bytes
  peers.py query SERVER PORT NAME       prints the first A record of NAME
  peers.py queries SERVER PORT NAME COUNT BATCH
                                        COUNT A queries for NAME, each from a socket (and so a
                                        source port) of its own, BATCH in flight at a time as a
                                        stub resolver keeps them; each waits up to 5 s for its
                                        answer; prints "answered N of COUNT", fails unless all were
  peers.py refused ADDRESS FIRST_PORT PORTS SECONDS
                                        for SECONDS, five times a second, connects to one of PORTS
                                        ports from FIRST_PORT on (where nothing listens), sends a
                                        request and waits for the end; prints how many it dialed
  peers.py many ADDRESS PORT COUNT SIZE opens COUNT connections at once, each sends SIZE random
                                        bytes and reads them back; prints "ok COUNT" when every
                                        stream came back intact
"""
import asyncio
import os
import select
import socket
import struct
import sys
import time


def dns(address, port, answer):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, int(port)))
    rdata = socket.inet_aton(answer)
    while True:
        query, peer = sock.recvfrom(2048)
        if len(query) < 12:
            continue
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        question = query[12:end + 5]
        header = query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00"
        record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + rdata
        sock.sendto(header + question + record, peer)


async def echo_connection(reader, writer):
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    writer.close()


def echo(address, port):
    async def main():
        server = await asyncio.start_server(echo_connection, address, int(port), backlog=4096)
        async with server:
            await server.serve_forever()
    asyncio.run(main())


def garbage(address, port):
    async def spew(reader, writer):
        writer.write(os.urandom(4096))
        await writer.drain()
        # Close only after the client did: a close with the client's request still unread would
        # reset the connection and could discard the garbage before the client reads it.
        while await reader.read(65536):
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(spew, address, int(port))
        async with server:
            await server.serve_forever()
    asyncio.run(main())


def query(server, port, name):
    packet = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in name.split("."):
        packet += bytes([len(label)]) + label.encode()
    packet += b"\x00\x00\x01\x00\x01"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(5)
    sock.sendto(packet, (server, int(port)))
    reply = sock.recv(2048)
    if reply[:2] != b"\x12\x34" or struct.unpack(">H", reply[6:8])[0] < 1:
        sys.exit("no answer")
    print(socket.inet_ntoa(reply[-4:]))


def queries(server, port, name, count, batch):
    count, batch = int(count), int(batch)
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\x00\x00\x01\x00\x01"
    answered = 0
    for start in range(0, count, batch):
        pending = {}
        for index in range(start, min(count, start + batch)):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setblocking(False)
            ident = index & 0xFFFF
            sock.sendto(struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question, (server, int(port)))
            pending[sock] = ident
        deadline = time.monotonic() + 5
        while pending and (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select(list(pending), [], [], left)
            for sock in ready:
                reply = sock.recv(2048)
                if reply[:2] == struct.pack(">H", pending[sock]) and struct.unpack(">H", reply[6:8])[0] >= 1:
                    answered += 1
                    del pending[sock]
                    sock.close()
        for sock in pending:
            sock.close()
    print(f"answered {answered} of {count}")
    sys.exit(0 if answered == count else 1)


def refused(address, first_port, ports, seconds):
    first_port, ports = int(first_port), int(ports)
    end = time.monotonic() + float(seconds)
    dialed = 0
    while time.monotonic() < end:
        port = first_port + dialed % ports
        try:
            with socket.create_connection((address, port), timeout=5) as sock:
                sock.sendall(b"hello")
                while sock.recv(4096):
                    pass
        except OSError:
            pass
        dialed += 1
        time.sleep(0.2)
    print(f"dialed {dialed}")


def many(address, port, count, size):
    count, size = int(count), int(size)

    async def one(index):
        data = os.urandom(size)
        reader, writer = await asyncio.open_connection(address, int(port))
        writer.write(data)
        await writer.drain()
        # No half-close: ss-server drops a connection at the first end of stream it sees.
        received = await reader.readexactly(size)
        writer.close()
        return received == data

    async def main():
        results = await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(count)), return_exceptions=True), 120)
        good = sum(1 for r in results if r is True)
        errors = {repr(r) for r in results if r is not True}
        print(f"ok {good}" if good == count else f"only {good} of {count} intact: {sorted(errors)[:3]}")
        return good == count
    sys.exit(0 if asyncio.run(main()) else 1)


if __name__ == "__main__":
    {"dns": dns, "echo": echo, "garbage": garbage, "query": query, "queries": queries, "refused": refused, "many": many}[sys.argv[1]](*sys.argv[2:])
