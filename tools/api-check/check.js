#!/usr/bin/env node
// Checks the live API description as a client developer would use it:
//   1. fetches /api.json and validates it with @apidevtools/swagger-parser;
//   2. lints it with Redocly's recommended rules: no error, and no warning other than those named in
//      ALLOWED_WARNINGS (each reasoned in the README);
//   3. generates a typed client (openapi-typescript), compiles a program that uses it through openapi-fetch
//      with tsc --strict, and runs it against the service: an upload with a login token and one through the
//      gateway header, reading data.fileURL with its type; a program reading fileURL at the top level
//      must not compile;
//   4. validates every answer that the upload tests recorded (one JSON line each) against the schema the
//      description documents for that status.
// Usage: check.js WORKDIR   with OSS_API_URL (http://127.0.0.1:PORT), OSS_API_TOKEN (a login token),
// OSS_API_USER_INFO (the gateway header's JSON), OSS_TEST_REPLY_LOG (the recorded answers).
'use strict';

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const ALLOWED_WARNINGS = new Set([]);

const work = process.argv[2];
const base = process.env.OSS_API_URL;
if (!work || !base) {
  console.error('usage: OSS_API_URL=http://host:port check.js WORKDIR');
  process.exit(2);
}
fs.mkdirSync(work, { recursive: true });
const here = __dirname;
const bin = (name) => path.join(here, 'node_modules', '.bin', name);
let failures = 0;
function fail(what) {
  failures++;
  console.error(`FAIL: ${what}`);
}
// ok, stdout and both streams together.
function run(cmd, args, opts = {}) {
  try {
    const stdout = execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    return { ok: true, stdout, out: stdout };
  } catch (e) {
    return { ok: false, stdout: e.stdout || '', out: `${e.stdout || ''}${e.stderr || ''}` };
  }
}

// An OpenAPI 3.0 schema as JSON Schema for ajv: `nullable: true` becomes "this, or null".
function jsonSchema(s) {
  if (Array.isArray(s)) return s.map(jsonSchema);
  if (s === null || typeof s !== 'object') return s;
  const out = {};
  for (const [k, v] of Object.entries(s)) if (k !== 'nullable') out[k] = jsonSchema(v);
  return s.nullable === true ? { anyOf: [out, { type: 'null' }] } : out;
}

async function main() {
  const res = await fetch(`${base}/api.json`);
  const text = await res.text();
  const specFile = path.join(work, 'api.json');
  fs.writeFileSync(specFile, text);
  const doc = JSON.parse(text);

  // 1. swagger-parser: validates (and dereferences a copy of) the document.
  const SwaggerParser = require('@apidevtools/swagger-parser');
  let deref;
  try {
    await SwaggerParser.validate(JSON.parse(text));
    deref = await SwaggerParser.dereference(JSON.parse(text));
    console.log('swagger-parser: valid');
  } catch (e) {
    fail(`swagger-parser: ${e.message}`);
  }

  // 2. Redocly, recommended rules.
  fs.writeFileSync(path.join(work, 'redocly.yaml'), 'extends:\n  - recommended\n');
  const lint = run(bin('redocly'), ['lint', specFile, '--format', 'json'], { cwd: work, env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' } });
  let problems = [];
  try {
    problems = JSON.parse(lint.stdout).problems || [];
  } catch (e) {
    fail(`redocly gave no report: ${lint.out.slice(0, 2000)}`);
  }
  for (const p of problems) {
    const where = (p.location || []).map((l) => l.pointer).join(' ');
    const line = `redocly ${p.severity} ${p.ruleId}: ${p.message} ${where}`;
    if (p.severity === 'error' || !ALLOWED_WARNINGS.has(p.ruleId)) fail(line);
    else console.log(`${line} (named in the README)`);
  }
  console.log(`redocly: ${problems.length} problem(s)`);

  // 3. A typed client generated from the description, compiled strictly and run.
  const types = path.join(work, 'api.d.ts');
  const gen = run(bin('openapi-typescript'), [specFile, '-o', types]);
  if (!gen.ok) fail(`openapi-typescript: ${gen.out}`);
  fs.copyFileSync(path.join(here, 'client.ts'), path.join(work, 'client.ts'));
  fs.copyFileSync(path.join(here, 'wrong.ts'), path.join(work, 'wrong.ts'));
  const tsc = (file) =>
    run(bin('tsc'), ['--strict', '--noEmitOnError', '--target', 'es2022', '--module', 'commonjs', '--moduleResolution', 'node',
      '--skipLibCheck', '--types', 'node', '--typeRoots', path.join(here, 'node_modules', '@types'), '--outDir', path.join(work, 'out'), file],
    { cwd: work, env: { ...process.env, NODE_PATH: path.join(here, 'node_modules') } });
  // The compiled program resolves openapi-fetch from the tool's node_modules.
  fs.rmSync(path.join(work, 'node_modules'), { force: true, recursive: true });
  fs.symlinkSync(path.join(here, 'node_modules'), path.join(work, 'node_modules'));
  const good = tsc('client.ts');
  if (!good.ok) fail(`the generated client does not compile: ${good.out}`);
  const wrong = tsc('wrong.ts');
  if (wrong.ok) fail('reading fileURL at the top level of the answer compiled');
  else if (!/fileURL/.test(wrong.out)) fail(`wrong.ts failed for another reason: ${wrong.out}`);
  else console.log('compile-fail case: refused as it must be');
  if (good.ok) {
    const out = run(process.execPath, [path.join(work, 'out', 'client.js')], { env: process.env });
    if (!out.ok) fail(`the generated client failed against the service: ${out.out}`);
    else process.stdout.write(out.out);
  }

  // 4. Every recorded answer of the upload route against its documented schema.
  if (deref) failures += checkReplies(deref);
}

function checkReplies(deref) {
  const Ajv = require('ajv');
  const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
  const op = deref.paths['/file/uploadFile'].post;
  const logFile = process.env.OSS_TEST_REPLY_LOG;
  if (!logFile || !fs.existsSync(logFile)) {
    console.error('FAIL: no recorded answers (OSS_TEST_REPLY_LOG)');
    return 1;
  }
  const validators = {};
  let bad = 0;
  let checked = 0;
  const codes = new Set();
  for (const line of fs.readFileSync(logFile, 'utf8').split('\n')) {
    if (!line) continue;
    const r = JSON.parse(line);
    // 0: no answer came; 1xx: an interim answer before the real one.
    if (r.path !== '/file/uploadFile' || r.method !== 'POST' || r.status < 200) continue;
    checked++;
    const documented = op.responses[String(r.status)];
    if (!documented) {
      bad++;
      console.error(`FAIL: status ${r.status} is not documented: ${r.body.slice(0, 200)}`);
      continue;
    }
    const media = (r.contentType || '').split(';')[0].trim();
    const content = documented.content && documented.content[media];
    if (!content) {
      bad++;
      console.error(`FAIL: status ${r.status} with ${media} is not documented`);
      continue;
    }
    if (media !== 'application/json') continue;
    const key = `${r.status}`;
    validators[key] = validators[key] || ajv.compile(jsonSchema(content.schema));
    let body;
    try {
      body = JSON.parse(r.body);
    } catch (e) {
      bad++;
      console.error(`FAIL: status ${r.status} is not JSON: ${r.body.slice(0, 200)}`);
      continue;
    }
    if (!validators[key](body)) {
      bad++;
      console.error(`FAIL: answer does not match the documented schema: ${r.body.slice(0, 300)}: ${ajv.errorsText(validators[key].errors)}`);
      continue;
    }
    codes.add(body.code === 0 ? 'success' : 'refusal');
  }
  console.log(`recorded answers: ${checked} checked against the description, ${bad} off it`);
  if (!codes.has('success') || !codes.has('refusal')) {
    console.error(`FAIL: the recorded answers hold no ${codes.has('success') ? 'refusal' : 'success'}`);
    bad++;
  }
  return bad;
}

main()
  .catch((e) => fail(e.stack || String(e)))
  .finally(() => {
    console.log(failures === 0 ? 'api-check: ok' : `api-check: ${failures} failure(s)`);
    process.exit(failures === 0 ? 0 : 1);
  });
