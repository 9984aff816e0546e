#!/usr/bin/python3
"""A player's WebSocket client for the end-to-end tests, on Debian's python3-websockets.

ws_client.py [--ca PEM] [--origin ORIGIN] [--source ADDRESS] [--save-ledger PATH] URL REQUEST...

Sends each REQUEST (one JSON text message) in turn and prints each reply on a line of its
own. With --source, the connection comes from that local address (another loopback address
stands for another client). With --save-ledger, the ledger of an export_ledger reply is saved
to PATH. Exits 1, with the reason on standard error, when the connection fails or closes
early.
"""

import argparse
import asyncio
import json
import ssl
import sys

import websockets


async def play(args):
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
    local = {"local_addr": (args.source, 0)} if args.source else {}
    async with websockets.connect(args.url, ssl=context, origin=args.origin, max_size=None,
                                  compression=None, open_timeout=20, close_timeout=5, **local) as ws:
        for request in args.requests:
            await ws.send(request)
            reply = await asyncio.wait_for(ws.recv(), timeout=20)
            print(reply, flush=True)
            if args.save_ledger and '"ledger"' in reply:
                with open(args.save_ledger, "w", encoding="utf-8") as out:
                    json.dump(json.loads(reply)["ledger"], out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--ca")
    parser.add_argument("--origin")
    parser.add_argument("--source")
    parser.add_argument("--save-ledger")
    parser.add_argument("requests", nargs="*")
    args = parser.parse_args()
    try:
        asyncio.run(play(args))
    except Exception as error:  # the test reads the reason
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
