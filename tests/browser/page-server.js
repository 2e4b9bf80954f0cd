// HTTPS server that answers every host name and path with one page, so that one server can play any
// origin: Chromium is pointed at it with --host-resolver-rules "MAP <origin host> 127.0.0.1:<port>".
// startPageServer({ page, port, certDir, scripts, pages, host }) -> Promise<https.Server>  (port 0: any free
// port; certDir holds server.pem and server.key; scripts maps URL paths to JavaScript files served as modules,
// pages URL paths to other HTML files; host is the loopback address to listen on, 127.0.0.1 unless given)
'use strict';
const https = require('https');
const fs = require('fs');
const path = require('path');

function startPageServer({ page, port = 0, certDir, scripts = {}, pages = {}, host = '127.0.0.1' }) {
  const html = fs.readFileSync(page);
  const server = https.createServer({
    cert: fs.readFileSync(path.join(certDir, 'server.pem')),
    key: fs.readFileSync(path.join(certDir, 'server.key')),
  }, (req, res) => {
    const urlPath = req.url.split('?')[0];
    if (urlPath === '/favicon.ico') { res.writeHead(204); res.end(); return; }
    if (Object.hasOwn(scripts, urlPath)) {
      res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store' });
      res.end(fs.readFileSync(scripts[urlPath]));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(Object.hasOwn(pages, urlPath) ? fs.readFileSync(pages[urlPath]) : html);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}

module.exports = { startPageServer };
