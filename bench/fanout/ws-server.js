// The comparison server for the fan-out benchmark: the plainest broadcast server one would
// write with the ws package. It reads the same pty-fed lines as the gateway (one Ion text value
// per line, passed on as is, not converted) from SENSOR_DEVICE_FILE and sends each line and a
// line feed as one text message to every open client at /file on PORT.
'use strict';
const fs = require('fs');
const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ server, path: '/file', perMessageDeflate: false });

let pending = '';
const input = fs.createReadStream(process.env.SENSOR_DEVICE_FILE, { highWaterMark: 4096 });
input.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl + 1);
    pending = pending.slice(nl + 1);
    for (const client of wss.clients)
      if (client.readyState === WebSocket.OPEN) client.send(line);
  }
});

server.listen(Number(process.env.PORT || 8000), '127.0.0.1');
