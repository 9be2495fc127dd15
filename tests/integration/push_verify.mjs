// The browser's and the push service's side of one web push request, with the npm packages
// http_ece (decrypts the aes128gcm body) and jose (verifies the VAPID token). Reads one JSON
// object on stdin, prints the plaintext on stdout, exits non-zero on any failure.
import { createRequire } from "node:module";
import crypto from "node:crypto";

const require = createRequire(process.env.PUSH_NODE_MODULES + "/");
const ece = require("http_ece");
const jose = await import(require.resolve("jose"));

let input = "";
for await (const chunk of process.stdin) input += chunk;
const job = JSON.parse(input);

const ecdh = crypto.createECDH("prime256v1");
ecdh.setPrivateKey(Buffer.from(job.ua_private, "base64url"));
const plain = ece.decrypt(Buffer.from(job.body, "base64"), {
  version: "aes128gcm",
  privateKey: ecdh,
  authSecret: Buffer.from(job.auth, "base64url"),
});

const point = Buffer.from(job.vapid_public, "base64url");
const key = await jose.importJWK({
  kty: "EC", crv: "P-256",
  x: point.subarray(1, 33).toString("base64url"),
  y: point.subarray(33, 65).toString("base64url"),
}, "ES256");
const { payload } = await jose.jwtVerify(job.token, key, { audience: job.audience });
process.stdout.write(JSON.stringify({ plain: plain.toString("utf8"), sub: payload.sub }));
