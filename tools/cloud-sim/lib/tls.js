'use strict';
// The server certificate: either given as files, or issued for 127.0.0.1,
// localhost and *.velk.test by the test CA in $VELK_TEST_PKI (ca.pem, ca.key)
// with the openssl command-line tool.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

function issueFromPki(pkiDir) {
  const caCert = path.join(pkiDir, 'ca.pem');
  const caKey = path.join(pkiDir, 'ca.key');
  if (!fs.existsSync(caCert) || !fs.existsSync(caKey)) {
    throw new Error(`no ca.pem and ca.key in ${pkiDir}`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cloud-sim-tls-'));
  const key = path.join(dir, 'leaf.key');
  const csr = path.join(dir, 'leaf.csr');
  const cert = path.join(dir, 'leaf.pem');
  const ext = path.join(dir, 'leaf.ext');
  fs.writeFileSync(ext, [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.velk.test',
    '',
  ].join('\n'));
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  run(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', csr, '-subj', '/CN=cloud-sim']);
  run(['x509', '-req', '-in', csr, '-CA', caCert, '-CAkey', caKey, '-CAcreateserial',
    '-CAserial', path.join(dir, 'ca.srl'), '-days', '2', '-sha256', '-extfile', ext, '-out', cert]);
  const out = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return out;
}

function loadCredentials(opts) {
  if (opts.cert && opts.key) {
    return { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) };
  }
  const pki = process.env.VELK_TEST_PKI;
  if (!pki) throw new Error('give --cert and --key, or set VELK_TEST_PKI');
  return issueFromPki(pki);
}

module.exports = { loadCredentials };
