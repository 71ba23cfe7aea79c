'use strict';
// Reads hex-encoded resource heads, one a line, from standard input and writes for each the essence
// of the MIME type computed for a resource with no supplied type (sniff-scriptable, as an upload
// without a trusted type is treated).
const { computedMIMEType } = require('whatwg-mimetype');

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const lines = Buffer.concat(chunks).toString('latin1').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const out = [];
  for (const line of lines) {
    const bytes = new Uint8Array(Buffer.from(line.trim(), 'hex'));
    out.push(computedMIMEType(bytes).essence);
  }
  process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
});
