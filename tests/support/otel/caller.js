#!/usr/bin/env node
// A caller outside Ombrix: sends one GET request carrying a traceparent and
// a tracestate that @opentelemetry/core's W3C propagator made from a fresh
// span context, and prints one JSON object: what it sent (the ids, the
// header values) and what came back (status, body).
//
//   node caller.js URL [--tracestate LIST] [--unsampled] [--duplicate]
//
// --duplicate sends a second traceparent line (same trace, another parent
// id) after the first, as two header lines: what the web server makes of
// them is the caller's report ("sent" lists both, in order).
'use strict';
const http = require('http');
const crypto = require('crypto');
const api = require('@opentelemetry/api');
const core = require('@opentelemetry/core');

function usage() {
  process.stderr.write('usage: caller.js URL [--tracestate LIST] [--unsampled] [--duplicate]\n');
  process.exit(2);
}

const args = process.argv.slice(2);
let url = null;
let tracestate = null;
let sampled = true;
let duplicate = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tracestate' && i + 1 < args.length) tracestate = args[++i];
  else if (args[i] === '--unsampled') sampled = false;
  else if (args[i] === '--duplicate') duplicate = true;
  else if (url === null && !args[i].startsWith('--')) url = args[i];
  else usage();
}
if (url === null) usage();

const propagator = new core.W3CTraceContextPropagator();
function headersFor(spanId) {
  const spanContext = {
    traceId,
    spanId,
    traceFlags: sampled ? api.TraceFlags.SAMPLED : api.TraceFlags.NONE,
    isRemote: false,
  };
  if (tracestate !== null) spanContext.traceState = new core.TraceState(tracestate);
  const carrier = {};
  propagator.inject(api.trace.setSpanContext(api.ROOT_CONTEXT, spanContext), carrier, api.defaultTextMapSetter);
  return carrier;
}
const traceId = crypto.randomBytes(16).toString('hex');
const spanId = crypto.randomBytes(8).toString('hex');
const first = headersFor(spanId);
const sent = {traceparent: [first.traceparent], tracestate: first.tracestate ?? null};
let secondSpanId = null;
if (duplicate) {
  secondSpanId = crypto.randomBytes(8).toString('hex');
  sent.traceparent.push(headersFor(secondSpanId).traceparent);
}

const req = http.request(url, {method: 'GET'}, (res) => {
  const chunks = [];
  res.on('data', (c) => chunks.push(c));
  res.on('end', () => {
    process.stdout.write(JSON.stringify({
      trace_id: traceId,
      span_id: spanId,
      second_span_id: secondSpanId,
      flags: sampled ? '01' : '00',
      sent,
      status: res.statusCode,
      body: Buffer.concat(chunks).toString('utf8'),
    }) + '\n');
  });
});
req.on('error', (e) => {
  process.stderr.write(`caller: ${e.message}\n`);
  process.exit(1);
});
// An array value is sent as one header line per element, in order.
req.setHeader('traceparent', sent.traceparent.length === 1 ? sent.traceparent[0] : sent.traceparent);
if (sent.tracestate !== null) req.setHeader('tracestate', sent.tracestate);
req.setHeader('X-Caller', 'node');
req.end();
