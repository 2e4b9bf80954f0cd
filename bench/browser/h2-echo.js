#!/usr/bin/env node
// A stand-in for the service's /echo over TLS with ALPN h2 and http/1.1, from node's own http2 module, to
// tell a browser's fault from the service's: node h2-echo.js CERT KEY HOST PORT. Answers every path with
// {"version":"stand-in"} and the CORS header for the caller's origin; prints "listening" once it listens.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [cert, key, host, port] = process.argv.slice(2);
const server = http2.createSecureServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key), allowHTTP1: true },
  (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': req.headers.origin ?? '*' });
    res.end('{"version":"stand-in"}');
  });
server.listen(Number(port), host, () => console.log('listening'));
