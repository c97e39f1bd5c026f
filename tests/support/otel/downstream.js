#!/usr/bin/env node
// A downstream server outside Ombrix: for every request it appends one JSON
// line to LOG with the request line, the header lines exactly as they
// arrived (names as sent, in order, repeated lines kept) and what
// @opentelemetry/core's W3C propagator extracted from them (null when it
// found no valid traceparent). Listens on loopback, on a port of the
// system's choice, which it writes to PORTFILE once it listens.
//
//   node downstream.js LOG PORTFILE
'use strict';
const fs = require('fs');
const http = require('http');
const api = require('@opentelemetry/api');
const core = require('@opentelemetry/core');

const [log, portFile] = process.argv.slice(2);
if (!log || !portFile) {
  process.stderr.write('usage: downstream.js LOG PORTFILE\n');
  process.exit(2);
}
const propagator = new core.W3CTraceContextPropagator();

const server = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const ctx = propagator.extract(api.ROOT_CONTEXT, req.headers, api.defaultTextMapGetter);
    const sc = api.trace.getSpanContext(ctx);
    const raw = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) raw.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const line = {
      method: req.method,
      url: req.url,
      headers: raw,
      extracted: sc === undefined ? null : {
        trace_id: sc.traceId,
        parent_id: sc.spanId,
        flags: sc.traceFlags.toString(16).padStart(2, '0'),
        tracestate: sc.traceState === undefined ? null : sc.traceState.serialize(),
        is_remote: sc.isRemote === true,
      },
    };
    fs.appendFileSync(log, JSON.stringify(line) + '\n');
    res.writeHead(200, {'Content-Type': 'text/plain'});
    res.end('downstream ok');
  });
});
server.listen(0, '127.0.0.1', () => {
  const tmp = `${portFile}.tmp`;
  fs.writeFileSync(tmp, `${server.address().port}\n`);
  fs.renameSync(tmp, portFile);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
});
