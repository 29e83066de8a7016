# An independent WebSocket client (the websockets package): connects to the endpoint given as
# argv[1] through the real handshake, waits for three consecutive messages and prints them.
# Exit status 0 only when they arrive in order as text ending in a line feed.
import asyncio
import json
import sys

import websockets


async def main(uri):
    async with websockets.connect(uri, compression=None, open_timeout=20,
                                  close_timeout=1) as ws:
        print("open", flush=True)
        got = []
        while len(got) < 3:
            text = await asyncio.wait_for(ws.recv(), timeout=20)
            if not isinstance(text, str) or not text.endswith("\n"):
                print("bad message", repr(text), flush=True)
                return 1
            seq = json.loads(text)["seq"]
            if got and seq != got[-1] + 1:
                print("gap", got[-1], seq, flush=True)
                return 1
            got.append(seq)
            print(text, end="", flush=True)
    return 0


sys.exit(asyncio.run(main(sys.argv[1])))
