// HTTPS server that answers every host name and path with one page, so that one server can play any
// origin: Chromium is pointed at it with --host-resolver-rules "MAP <origin host> 127.0.0.1:<port>".
// startPageServer({ page, port, certDir }) -> Promise<https.Server>  (port 0: any free port; certDir holds
// server.pem and server.key)
'use strict';
const https = require('https');
const fs = require('fs');
const path = require('path');

function startPageServer({ page, port = 0, certDir }) {
  const html = fs.readFileSync(page);
  const server = https.createServer({
    cert: fs.readFileSync(path.join(certDir, 'server.pem')),
    key: fs.readFileSync(path.join(certDir, 'server.key')),
  }, (req, res) => {
    if (req.url.split('?')[0] === '/favicon.ico') { res.writeHead(204); res.end(); return; }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(html);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

module.exports = { startPageServer };
