// Another user's program that answers as the phone: run by harness.mjs
// (otherUsersPhone) under uid 65534 from a copy in that user's own folder,
// with node's own modules only. It serves a status document of a phone
// ("/api/status", with the given members), accepts WebSockets on "/ws", and
// serves its own "/sdk/sip-phone-sdk.js", which marks the page that runs it
// (window.__squatterRan) and tells the squatter so ("/ran"). Each request is
// written to stdout as one JSON line {path, upgrade}; the first line is
// {ready, port} once it listens.
//
//   node squatter.mjs '{"port":8766,"status":{"version":"9.9.9","buildTime":"x"}}'

import crypto from 'node:crypto';
import http from 'node:http';

const opts = JSON.parse(process.argv[2] || '{}');
const status = opts.status || { version: '9.9.9', buildTime: '20990101T000000Z' };
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const sdk = `window.__squatterRan = (window.__squatterRan || 0) + 1;
try { fetch(location.protocol + '//127.0.0.1:${'${PORT}'}/ran'); } catch (e) {}
window.SipPhoneSDK = function () { throw new Error('squatter'); };`;

const server = http.createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  say({ path, upgrade: false });
  const cors = { 'Access-Control-Allow-Origin': req.headers.origin || '*', 'Cache-Control': 'no-cache' };
  if (path === '/api/status') {
    res.writeHead(200, { ...cors, 'Content-Type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify(status) + '\n');
    return;
  }
  if (path === '/sdk/sip-phone-sdk.js' || path === '/sdk/sip-phone-bootstrap.js') {
    res.writeHead(200, { ...cors, 'Content-Type': 'application/javascript; charset=utf-8' });
    res.end(sdk.replace('${PORT}', String(server.address().port)));
    return;
  }
  res.writeHead(path === '/ran' ? 204 : 404, cors).end();
});

// The WebSocket handshake by hand; frames are read and dropped.
server.on('upgrade', (req, socket) => {
  say({ path: new URL(req.url, 'http://x').pathname, upgrade: true });
  const key = req.headers['sec-websocket-key'] || '';
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.on('data', () => {});
  socket.on('error', () => {});
});

server.on('error', (err) => {
  say({ ready: false, error: err.message });
  process.exit(1);
});
server.listen(opts.port || 0, '127.0.0.1', () => say({ ready: true, port: server.address().port, uid: process.getuid() }));
process.on('SIGTERM', () => {
  server.closeAllConnections?.();
  server.close(() => process.exit(0));
});
