// Upload servers that operators often run instead of this service, writing to the same S3 gateway, for
// the benchmark's peer table (scripts/bench.sh, section "s3"):
//   node server.js multer PORT [WORKERS]   express + multer + multer-s3: POST /file/uploadFile with the
//                                           form's part "file"; WORKERS > 1 runs a cluster of that many
//                                           worker processes on the one port
//   node server.js tus PORT                 @tus/server + @tus/s3-store at /files (creation, and
//                                           creation-with-upload: the file in the POST that makes it)
// Settings (environment): S3_ENDPOINT (host:port), S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION, S3_BUCKET
// (made when missing), PART_SIZE (bytes of a multipart upload's parts, default 8 MiB).
// Listens on 127.0.0.1 only; prints "listening" once every process serves.
'use strict';

const cluster = require('node:cluster');
const crypto = require('node:crypto');
const http = require('node:http');
const path = require('node:path');
const { S3Client, CreateBucketCommand } = require('@aws-sdk/client-s3');

const [mode, portText, workersText] = process.argv.slice(2);
const port = Number(portText);
const workers = Number(workersText || 1);
if (!['multer', 'tus'].includes(mode) || !(port > 0 && port < 65536) || !(workers >= 1 && workers <= 64)) {
  console.error('usage: server.js multer PORT [WORKERS] | tus PORT');
  process.exit(2);
}
const env = (name) => {
  const v = process.env[name];
  if (!v) {
    console.error(`${name} is not set`);
    process.exit(2);
  }
  return v;
};
const bucket = env('S3_BUCKET');
const partSize = Number(process.env.PART_SIZE || 8 * 1024 * 1024);
const s3Config = {
  endpoint: `http://${env('S3_ENDPOINT')}`,
  region: process.env.S3_REGION || 'us-east-1',
  credentials: { accessKeyId: env('S3_ACCESS_KEY'), secretAccessKey: env('S3_SECRET_KEY') },
  forcePathStyle: true,
  // Newer SDKs add trailing checksums by default, which this gateway may refuse.
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
};

async function ensureBucket(s3) {
  try {
    await s3.send(new CreateBucketCommand({ Bucket: bucket }));
  } catch (e) {
    if (e.name !== 'BucketAlreadyOwnedByYou' && e.name !== 'BucketAlreadyExists') throw e;
  }
}

function multerApp() {
  const express = require('express');
  const multer = require('multer');
  const multerS3 = require('multer-s3');
  const s3 = new S3Client(s3Config);
  const upload = multer({
    storage: multerS3({
      s3,
      bucket,
      contentType: multerS3.AUTO_CONTENT_TYPE,
      key: (req, file, cb) => {
        const day = new Date().toISOString().slice(0, 10);
        cb(null, `${day}/${crypto.randomUUID().replaceAll('-', '')}${path.extname(file.originalname)}`);
      },
    }),
  });
  const app = express();
  app.post('/file/uploadFile', upload.single('file'), (req, res) => {
    if (!req.file) return res.status(400).json({ code: 1, message: 'no file' });
    res.json({
      code: 0,
      data: { fileURL: `/${req.file.key}`, fileAddressPrefix: `/${bucket}`, fileSize: req.file.size },
    });
  });
  app.use((err, req, res, next) => {
    void next;
    res.status(500).json({ code: 1, message: String(err && err.message) });
  });
  return app;
}

async function tusApp() {
  const { Server } = require('@tus/server');
  const { S3Store } = require('@tus/s3-store');
  const server = new Server({
    path: '/files',
    datastore: new S3Store({ partSize, s3ClientConfig: { ...s3Config, bucket } }),
  });
  return (req, res) => server.handle(req, res);
}

async function serve() {
  const handler = mode === 'multer' ? multerApp() : await tusApp();
  const srv = http.createServer(handler);
  srv.keepAliveTimeout = 65000;
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(port, '127.0.0.1', resolve);
  });
}

async function main() {
  if (cluster.isPrimary) await ensureBucket(new S3Client(s3Config));
  if (workers > 1 && cluster.isPrimary) {
    let up = 0;
    for (let i = 0; i < workers; i++) {
      cluster.fork().on('message', (m) => {
        if (m === 'up' && ++up === workers) console.log(`listening on 127.0.0.1:${port} (${workers} workers)`);
      });
    }
    cluster.on('exit', (w, code, signal) => {
      console.error(`worker ${w.process.pid} ended (${signal || code})`);
      process.exit(1);
    });
    for (const sig of ['SIGTERM', 'SIGINT']) {
      process.on(sig, () => {
        for (const w of Object.values(cluster.workers)) w.process.kill('SIGTERM');
        process.exit(0);
      });
    }
    return;
  }
  await serve();
  if (cluster.isWorker) process.send('up');
  else console.log(`listening on 127.0.0.1:${port}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
