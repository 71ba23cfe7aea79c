'use strict';
// Test-only OTLP/HTTP trace receiver. Decodes ExportTraceServiceRequest with the protobuf types generated
// from the official opentelemetry-proto files and keeps what it got in memory.
//
//   POST   /v1/traces  protobuf body (gzip when Content-Encoding: gzip); 400 when it does not decode,
//                      a string field that is not UTF-8 included
//   GET    /spans      every span received, flattened with its resource and scope (ids in hex)
//   DELETE /spans      forget spans, request log, counters and failure injection
//   POST   /control    {"status":503,"retryAfter":1,"count":N} fail the next N exports;
//                      {"delayMs":D} answer every export D ms late; {} clears both
//   GET    /stats      request counters (failed attempts included) and a log of recent requests
//
// Usage: node server.js --port PORT [--count-only]   (binds 127.0.0.1 only)
//   --count-only  decodes every request as above but keeps only the counters, not the spans: for load runs,
//                 where holding millions of spans would take gigabytes and the flattening most of the time

const http = require('http');
const zlib = require('zlib');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

// proto3 wants string fields in UTF-8, and a strict receiver refuses the whole request over one that is
// not; protobufjs would replace the bad bytes without a word, so its string reads are made strict.
const $protobuf = require('protobufjs/minimal');
const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
for (const R of [$protobuf.Reader, $protobuf.BufferReader]) {
  R.prototype.string = function strictString() {
    return strictUtf8.decode(this.bytes());
  };
}

const v1 = root.opentelemetry.proto.collector.trace.v1;
const ExportTraceServiceRequest = v1.ExportTraceServiceRequest;
const ExportTraceServiceResponse = v1.ExportTraceServiceResponse;

const MAX_BODY = 64 * 1024 * 1024;
const MAX_LOG = 1000;

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const port = Number(argValue('--port', '14318'));
const countOnly = process.argv.includes('--count-only');

let spans = [];
let requestLog = [];
let counters = freshCounters();
let control = {};
// Bumped by DELETE /spans, so an answer still pending from before (delayMs) cannot add to the next test.
let epoch = 0;

function freshCounters() {
  return { requests: 0, accepted: 0, failed: 0, rejected: 0, gzipRequests: 0, spans: 0 };
}

function hex(bytes) {
  if (!bytes || bytes.length === 0) return '';
  return Buffer.from(bytes).toString('hex');
}

// AnyValue as protobufjs renders it (stringValue, intValue as decimal text, boolValue, doubleValue,
// arrayValue {values: [...]}, kvlistValue, bytesValue as hex), without the oneof marker.
function anyValue(v) {
  if (!v) return {};
  const out = {};
  for (const [k, val] of Object.entries(v)) {
    if (k === 'value') continue;
    if (k === 'arrayValue') out.arrayValue = { values: (val.values || []).map(anyValue) };
    else if (k === 'kvlistValue') out.kvlistValue = attributes(val.values);
    else if (k === 'bytesValue') out.bytesValue = hex(val);
    else out[k] = val;
  }
  return out;
}

function attributes(list) {
  const out = {};
  for (const kv of list || []) out[kv.key] = anyValue(kv.value);
  return out;
}

const toObjectOptions = { longs: String, enums: String, bytes: Array, defaults: false, arrays: true, oneofs: true };

function flatten(request, meta) {
  const obj = ExportTraceServiceRequest.toObject(request, toObjectOptions);
  const out = [];
  for (const rs of obj.resourceSpans || []) {
    const resource = { attributes: attributes(rs.resource && rs.resource.attributes) };
    for (const ss of rs.scopeSpans || []) {
      const scope = { name: (ss.scope && ss.scope.name) || '', version: (ss.scope && ss.scope.version) || '' };
      for (const s of ss.spans || []) {
        out.push({
          traceId: hex(s.traceId),
          spanId: hex(s.spanId),
          parentSpanId: hex(s.parentSpanId),
          traceState: s.traceState || '',
          flags: s.flags || 0,
          name: s.name || '',
          kind: s.kind || 'SPAN_KIND_UNSPECIFIED',
          startTimeUnixNano: s.startTimeUnixNano || '0',
          endTimeUnixNano: s.endTimeUnixNano || '0',
          attributes: attributes(s.attributes),
          droppedAttributesCount: s.droppedAttributesCount || 0,
          events: (s.events || []).map((e) => ({
            name: e.name || '',
            timeUnixNano: e.timeUnixNano || '0',
            attributes: attributes(e.attributes),
            droppedAttributesCount: e.droppedAttributesCount || 0,
          })),
          droppedEventsCount: s.droppedEventsCount || 0,
          status: {
            code: (s.status && s.status.code) || 'STATUS_CODE_UNSET',
            message: (s.status && s.status.message) || '',
          },
          resource,
          scope,
          gzip: meta.gzip,
          request: meta.id,
        });
      }
    }
  }
  return out;
}

function logRequest(entry) {
  requestLog.push(entry);
  if (requestLog.length > MAX_LOG) requestLog.shift();
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function readBody(req, cb) {
  const chunks = [];
  let size = 0;
  let tooBig = false;
  req.on('data', (c) => {
    size += c.length;
    if (size > MAX_BODY) tooBig = true;
    else chunks.push(c);
  });
  req.on('end', () => cb(tooBig ? null : Buffer.concat(chunks), tooBig));
  req.on('error', () => {});
}

function handleExport(req, res, body) {
  counters.requests += 1;
  const encoding = (req.headers['content-encoding'] || '').toLowerCase();
  const entry = {
    id: counters.requests,
    gzip: encoding === 'gzip',
    contentType: req.headers['content-type'] || '',
    contentEncoding: encoding,
    bytes: body.length,
    status: 200,
  };
  logRequest(entry);
  if (entry.gzip) counters.gzipRequests += 1;

  const startEpoch = epoch;
  const respond = () => {
    if (startEpoch !== epoch || res.destroyed || req.socket.destroyed) {
      entry.status = 'abandoned';  // the client gave up or the store was reset meanwhile
      return;
    }
    if (control.count > 0 && control.status) {
      control.count -= 1;
      counters.failed += 1;
      entry.status = control.status;
      const headers = { 'Content-Type': 'text/plain' };
      if (control.retryAfter !== undefined) headers['Retry-After'] = String(control.retryAfter);
      res.writeHead(control.status, headers);
      res.end('injected failure');
      return;
    }
    let request;
    try {
      const raw = entry.gzip ? zlib.gunzipSync(body) : body;
      request = ExportTraceServiceRequest.decode(raw);
    } catch (e) {
      counters.rejected += 1;
      entry.status = 400;
      entry.error = String(e && e.message ? e.message : e);
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      res.end('cannot decode: ' + entry.error);
      return;
    }
    let received = 0;
    if (countOnly) {
      for (const rs of request.resourceSpans || []) {
        for (const ss of rs.scopeSpans || []) received += (ss.spans || []).length;
      }
    } else {
      const got = flatten(request, entry);
      spans.push(...got);
      received = got.length;
    }
    entry.spans = received;
    counters.accepted += 1;
    counters.spans += received;
    const reply = Buffer.from(ExportTraceServiceResponse.encode(ExportTraceServiceResponse.create({})).finish());
    res.writeHead(200, { 'Content-Type': 'application/x-protobuf', 'Content-Length': reply.length });
    res.end(reply);
  };
  if (control.delayMs > 0) setTimeout(respond, control.delayMs);
  else respond();
}

const server = http.createServer((req, res) => {
  res.on('error', () => {});
  readBody(req, (body, tooBig) => {
    const url = req.url.split('?')[0];
    if (tooBig) return sendJson(res, 413, { error: 'body too large' });
    if (req.method === 'POST' && url === '/v1/traces') return handleExport(req, res, body);
    if (req.method === 'GET' && url === '/spans') return sendJson(res, 200, spans);
    if (req.method === 'DELETE' && url === '/spans') {
      epoch += 1;
      spans = [];
      requestLog = [];
      counters = freshCounters();
      control = {};
      return sendJson(res, 200, { ok: true });
    }
    if (req.method === 'GET' && url === '/stats') return sendJson(res, 200, { ...counters, log: requestLog });
    if (req.method === 'POST' && url === '/control') {
      let c;
      try {
        c = body.length ? JSON.parse(body.toString('utf8')) : {};
      } catch (e) {
        return sendJson(res, 400, { error: 'control body must be JSON' });
      }
      if (c === null || typeof c !== 'object' || Array.isArray(c)) {
        return sendJson(res, 400, { error: 'control body must be a JSON object' });
      }
      control = {
        status: Number.isInteger(c.status) ? c.status : undefined,
        retryAfter: c.retryAfter,
        count: Number.isInteger(c.count) ? c.count : c.status ? 1 : 0,
        delayMs: Number.isFinite(c.delayMs) ? c.delayMs : 0,
      };
      return sendJson(res, 200, control);
    }
    return sendJson(res, 404, { error: 'no route ' + req.method + ' ' + url });
  });
});

server.on('error', (e) => {
  console.error('otlp-receiver: ' + e.message);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => console.log('otlp-receiver listening on 127.0.0.1:' + port));

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    server.close();
    process.exit(0);
  });
}
