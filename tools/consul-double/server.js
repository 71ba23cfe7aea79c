'use strict';
// Test double of a Consul agent's HTTP API, as far as the service uses it, following Consul's documented
// behaviour. No Consul runs on the test machines, so the tests talk to this instead.
//
// Consul API (documented behaviour):
//   GET    /v1/kv/<key>[?index=N&wait=D]   [{"LockIndex","Key","Flags","Value"(base64),"CreateIndex","ModifyIndex"}]
//                                          with X-Consul-Index; 404 (empty body) for a missing key. With index > 0
//                                          the read blocks until the key's index passes N or the wait (default 5m,
//                                          capped at 10m, plus up to wait/16 of jitter) runs out, then answers with
//                                          the index it has. index=0 never blocks.
//   PUT    /v1/kv/<key>                    body = value; answers true
//   DELETE /v1/kv/<key>                    answers true
//   PUT    /v1/agent/service/register      service definition (Name, ID, Tags, Address, Port, Meta, Check/Checks)
//   PUT    /v1/agent/service/deregister/<id>
//   PUT    /v1/agent/check/pass/<checkId>[?note=…]   404 for a check the agent does not know
//   GET    /v1/agent/services, /v1/agent/checks
//   TTL checks start critical, turn critical when their TTL passes without a pass, and a service whose
//   check stayed critical for longer than DeregisterCriticalServiceAfter is reaped.
//   An ACL token (X-Consul-Token) is recorded; with --token T, requests without that token get 403.
//
// Test controls (not Consul's):
//   GET    /_double/requests   every request received: {method, path, query, headers, body, time}
//   DELETE /_double/requests   forget them (and clear the injected failures)
//   POST   /_double/control    {"failReads":N,"status":S}        the next N KV reads answer S (default 500)
//                              {"failBlocked":true,"status":S}   reads blocked right now answer S at once
//                              {"failPasses":N,"status":S}       the next N check passes answer S
//                              {"failRegisters":N,"status":S}    the next N registrations answer S
//                              {"setIndex":{"key":K,"index":I}}  force key K's index to I (lower, say) and wake
//                                                                its watchers
//                              {"jitter":false}                  no jitter on blocking reads (default on)
//                              {"hangAgent":true}                check passes and deregistrations get no answer
//                                                                (a hung agent) until hangAgent is false again
//
// Usage: node server.js --port PORT [--token T]   (binds 127.0.0.1 only)

const http = require('http');
const { URL } = require('url');

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const port = Number(argValue('--port', '18500'));
const requiredToken = argValue('--token', '');

const MAX_WAIT_MS = 10 * 60 * 1000;
const DEFAULT_WAIT_MS = 5 * 60 * 1000;
const MAX_LOG = 5000;

// Raft-like index shared by every write, as Consul's is.
let raftIndex = 1;
// key -> {value: Buffer, createIndex, modifyIndex, flags}
const kv = new Map();
// key -> index of its deletion (Consul keeps tombstones, so a deleted key reports the delete's index).
const tombstones = new Map();
// key -> forced index (setIndex control)
const forcedIndex = new Map();
// Blocked reads: {key, index, finish(status)}
let waiters = [];
// id -> service; checkId -> check
const services = new Map();
const checks = new Map();

let requestLog = [];
let control = freshControl();
// Agent requests held without an answer while hangAgent is on.
const hung = [];

function freshControl() {
  return { failReads: 0, readStatus: 500, failPasses: 0, passStatus: 500, failRegisters: 0, registerStatus: 500,
           jitter: true };
}

// Consul's Go duration text: "60s", "1m30s", "100ms", "1h"; a bare number is seconds.
function parseDuration(text) {
  if (text === undefined || text === null || text === '') return null;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const re = /(\d+(?:\.\d+)?)(ns|us|µs|ms|s|m|h)/g;
  let total = 0;
  let consumed = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    const n = Number(m[1]);
    const unit = { ns: 1e-6, us: 1e-3, 'µs': 1e-3, ms: 1, s: 1000, m: 60000, h: 3600000 }[m[2]];
    total += n * unit;
    consumed += m[0].length;
  }
  return consumed === text.length ? total : NaN;
}

function keyIndex(key) {
  if (forcedIndex.has(key)) return forcedIndex.get(key);
  const e = kv.get(key);
  if (e) return e.modifyIndex;
  if (tombstones.has(key)) return tombstones.get(key);
  // A key that never existed reports the KV table's index.
  return raftIndex;
}

// Watchers of `key` whose wait index the key's index has passed answer now; `force` wakes them all (an
// index moved backwards, as after a snapshot restore, which is how the setIndex control is meant).
function wake(key, force = false) {
  const still = [];
  for (const w of waiters) {
    if (w.key === key && (force || keyIndex(key) > w.index)) w.finish(0);
    else still.push(w);
  }
  waiters = still;
}

function kvEntry(key) {
  const e = kv.get(key);
  return [{
    LockIndex: 0,
    Key: key,
    Flags: e.flags,
    Value: e.value.length === 0 ? null : e.value.toString('base64'),
    CreateIndex: e.createIndex,
    ModifyIndex: forcedIndex.has(key) ? forcedIndex.get(key) : e.modifyIndex,
  }];
}

function send(res, status, body, headers = {}) {
  const h = Object.assign({ 'X-Consul-Default-ACL-Policy': 'allow', 'X-Consul-Effective-Consistency': 'leader' },
                          headers);
  if (body === undefined || body === null) {
    res.writeHead(status, h);
    res.end();
    return;
  }
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  h['Content-Type'] = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
  h['Content-Length'] = Buffer.byteLength(text);
  res.writeHead(status, h);
  res.end(text);
}

function kvAnswer(res, key) {
  const idx = keyIndex(key);
  const headers = { 'X-Consul-Index': String(idx), 'X-Consul-KnownLeader': 'true', 'X-Consul-LastContact': '0' };
  if (!kv.has(key)) return send(res, 404, null, headers);
  return send(res, 200, kvEntry(key), headers);
}

function kvGet(req, res, key, query) {
  if (control.failReads > 0) {
    control.failReads--;
    return send(res, control.readStatus, 'injected read failure');
  }
  const index = query.has('index') ? Number(query.get('index')) : 0;
  let waitMs = query.has('wait') ? parseDuration(query.get('wait')) : DEFAULT_WAIT_MS;
  if (Number.isNaN(waitMs)) return send(res, 400, 'Invalid wait time');
  if (waitMs === null) waitMs = DEFAULT_WAIT_MS;
  waitMs = Math.min(waitMs, MAX_WAIT_MS);
  if (!(index > 0) || keyIndex(key) > index) return kvAnswer(res, key);
  // Consul adds up to wait/16 of random jitter so that many watchers do not wake together.
  const jitter = control.jitter ? Math.random() * (waitMs / 16) : 0;
  let done = false;
  const w = {
    key,
    index,
    finish(status) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      waiters = waiters.filter((x) => x !== w);
      if (status) send(res, status, 'injected read failure');
      else kvAnswer(res, key);
    },
  };
  const timer = setTimeout(() => w.finish(0), waitMs + jitter);
  // The response's close, not the request's: the request stream closes as soon as its body was read.
  res.on('close', () => {
    if (!done) {
      done = true;
      clearTimeout(timer);
      waiters = waiters.filter((x) => x !== w);
    }
  });
  waiters.push(w);
}

function kvPut(res, key, body, query) {
  raftIndex++;
  const old = kv.get(key);
  kv.set(key, {
    value: body,
    createIndex: old ? old.createIndex : raftIndex,
    modifyIndex: raftIndex,
    flags: query.has('flags') ? Number(query.get('flags')) : old ? old.flags : 0,
  });
  tombstones.delete(key);
  forcedIndex.delete(key);
  wake(key);
  send(res, 200, true);
}

function kvDelete(res, key) {
  raftIndex++;
  if (kv.has(key)) {
    kv.delete(key);
    tombstones.set(key, raftIndex);
  }
  forcedIndex.delete(key);
  wake(key);
  send(res, 200, true);
}

function checkFromDefinition(service, def, n) {
  const id = def.CheckID || def.CheckId || (n === 0 ? 'service:' + service.ID : 'service:' + service.ID + ':' + (n + 1));
  const ttlMs = parseDuration(def.TTL);
  if (ttlMs === null || Number.isNaN(ttlMs)) return { error: 'only TTL checks are supported by this double' };
  const reapMs = def.DeregisterCriticalServiceAfter ? parseDuration(def.DeregisterCriticalServiceAfter) : null;
  if (Number.isNaN(reapMs)) return { error: 'invalid DeregisterCriticalServiceAfter' };
  const now = Date.now();
  return {
    check: {
      CheckID: id,
      Name: def.Name || "Service '" + service.Service + "' check",
      ServiceID: service.ID,
      ServiceName: service.Service,
      Status: def.Status || 'critical',
      Output: '',
      TTL: def.TTL,
      DeregisterCriticalServiceAfter: def.DeregisterCriticalServiceAfter || '',
      ttlMs,
      reapMs,
      expiresAt: now + ttlMs,
      criticalSince: (def.Status || 'critical') === 'critical' ? now : null,
    },
  };
}

function register(res, body) {
  if (control.failRegisters > 0) {
    control.failRegisters--;
    return send(res, control.registerStatus, 'injected registration failure');
  }
  let def;
  try {
    def = JSON.parse(body.toString('utf8') || '{}');
  } catch (e) {
    return send(res, 400, 'Request decode failed: ' + e.message);
  }
  if (!def.Name) return send(res, 400, 'Missing service name');
  const service = {
    ID: def.ID || def.Name,
    Service: def.Name,
    Tags: def.Tags || [],
    Meta: def.Meta || {},
    Address: def.Address || '',
    Port: def.Port || 0,
  };
  const defs = [];
  if (def.Check) defs.push(def.Check);
  if (Array.isArray(def.Checks)) defs.push(...def.Checks);
  const made = [];
  for (let i = 0; i < defs.length; i++) {
    const r = checkFromDefinition(service, defs[i], i);
    if (r.error) return send(res, 400, r.error);
    made.push(r.check);
  }
  // Re-registration replaces the service and its checks.
  for (const [id, c] of checks) if (c.ServiceID === service.ID) checks.delete(id);
  services.set(service.ID, service);
  for (const c of made) checks.set(c.CheckID, c);
  send(res, 200, null);
}

function deregister(res, id) {
  if (control.hangAgent) return hung.push(res);
  if (!services.has(id)) return send(res, 404, 'Unknown service ID "' + id + '". Ensure that the service ID is passed, not the service name.');
  services.delete(id);
  for (const [cid, c] of checks) if (c.ServiceID === id) checks.delete(cid);
  send(res, 200, null);
}

function pass(res, checkId, query) {
  if (control.hangAgent) return hung.push(res);
  if (control.failPasses > 0) {
    control.failPasses--;
    return send(res, control.passStatus, 'injected check update failure');
  }
  const c = checks.get(checkId);
  if (!c) return send(res, 404, 'Unknown check ID "' + checkId + '". Ensure that the check ID is passed, not the check name.');
  c.Status = 'passing';
  c.Output = query.get('note') || '';
  c.expiresAt = Date.now() + c.ttlMs;
  c.criticalSince = null;
  send(res, 200, null);
}

function publicCheck(c) {
  const { ttlMs, reapMs, expiresAt, criticalSince, ...rest } = c;
  return rest;
}

// TTL expiry and the reaping of services whose check stayed critical too long.
setInterval(() => {
  const now = Date.now();
  for (const c of checks.values()) {
    if (c.Status !== 'critical' && now >= c.expiresAt) {
      c.Status = 'critical';
      c.Output = 'TTL expired';
      c.criticalSince = now;
    }
  }
  for (const c of [...checks.values()]) {
    if (c.Status === 'critical' && c.reapMs !== null && c.criticalSince !== null && now - c.criticalSince > c.reapMs) {
      services.delete(c.ServiceID);
      for (const [cid, x] of checks) if (x.ServiceID === c.ServiceID) checks.delete(cid);
    }
  }
}, 100).unref();

function doControl(res, body) {
  let c;
  try {
    c = JSON.parse(body.toString('utf8') || '{}');
  } catch (e) {
    return send(res, 400, 'bad control: ' + e.message);
  }
  if (c.failReads !== undefined) {
    control.failReads = c.failReads;
    control.readStatus = c.status || 500;
  }
  if (c.failPasses !== undefined) {
    control.failPasses = c.failPasses;
    control.passStatus = c.status || 500;
  }
  if (c.failRegisters !== undefined) {
    control.failRegisters = c.failRegisters;
    control.registerStatus = c.status || 500;
  }
  if (c.jitter !== undefined) control.jitter = !!c.jitter;
  if (c.hangAgent !== undefined) {
    control.hangAgent = !!c.hangAgent;
    // Released: the held requests are dropped without an answer, as an agent that hung would.
    if (!control.hangAgent) for (const r of hung.splice(0)) r.destroy();
  }
  if (c.failBlocked) {
    const blocked = waiters;
    for (const w of blocked) w.finish(c.status || 500);
  }
  if (c.setIndex) {
    forcedIndex.set(c.setIndex.key, c.setIndex.index);
    wake(c.setIndex.key, true);
  }
  send(res, 200, { waiting: waiters.length });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = decodeURIComponent(url.pathname);
    const query = url.searchParams;
    if (!path.startsWith('/_double/')) {
      requestLog.push({ method: req.method, path, query: Object.fromEntries(query), headers: req.headers,
                        body: body.toString('utf8'), time: Date.now() });
      if (requestLog.length > MAX_LOG) requestLog.shift();
      if (requiredToken && req.headers['x-consul-token'] !== requiredToken) {
        return send(res, 403, 'ACL not found');
      }
    }
    try {
      if (path === '/_double/requests') {
        if (req.method === 'DELETE') {
          requestLog = [];
          control = freshControl();
          for (const r of hung.splice(0)) r.destroy();
          return send(res, 200, true);
        }
        return send(res, 200, requestLog);
      }
      if (path === '/_double/control' && req.method === 'POST') return doControl(res, body);
      if (path.startsWith('/v1/kv/')) {
        const key = path.slice('/v1/kv/'.length);
        if (req.method === 'GET') return kvGet(req, res, key, query);
        if (req.method === 'PUT') return kvPut(res, key, body, query);
        if (req.method === 'DELETE') return kvDelete(res, key);
        return send(res, 405, 'method not allowed');
      }
      if (path === '/v1/agent/service/register' && req.method === 'PUT') return register(res, body);
      if (path.startsWith('/v1/agent/service/deregister/') && req.method === 'PUT') {
        return deregister(res, path.slice('/v1/agent/service/deregister/'.length));
      }
      if (path.startsWith('/v1/agent/check/pass/') && req.method === 'PUT') {
        return pass(res, path.slice('/v1/agent/check/pass/'.length), query);
      }
      if (path === '/v1/agent/services' && req.method === 'GET') {
        return send(res, 200, Object.fromEntries([...services].map(([id, s]) => [id, s])));
      }
      if (path === '/v1/agent/checks' && req.method === 'GET') {
        return send(res, 200, Object.fromEntries([...checks].map(([id, c]) => [id, publicCheck(c)])));
      }
      return send(res, 404, 'no handler for ' + path);
    } catch (e) {
      return send(res, 500, String(e && e.stack || e));
    }
  });
});

server.listen(port, '127.0.0.1', () => console.log('consul-double listening on 127.0.0.1:' + port));

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const w of waiters) w.finish(0);
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  });
}
