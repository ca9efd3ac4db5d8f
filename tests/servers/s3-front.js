// A front before s3rver that checks every request's AWS Signature Version 4 the way
// production stores do, with AWS's own signer, and forwards what passes to s3rver.
//
// usage: node s3-front.js LISTEN_PORT S3RVER_PORT ACCESS_KEY SECRET_KEY
//
// The signature is recomputed twice from the request as received: with the canonical URI
// taken from the raw path, and with the canonical URI built from the decoded bucket and key
// encoded again. A store may do either, so a client must make both agree.
"use strict";

const crypto = require("crypto");
const http = require("http");
const { SignatureV4 } = require("@smithy/signature-v4");
const { Sha256 } = require("@aws-crypto/sha256-js");

const [listenPort, storePort, accessKey, secretKey] = process.argv.slice(2);
const REGION = "default";
const SERVICE = "s3";
const MAX_SKEW_MS = 15 * 60 * 1000;

const signer = new SignatureV4({
  credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
  region: REGION,
  service: SERVICE,
  sha256: Sha256,
  // S3 signs the path as it is sent: no normalising, no second encoding.
  uriEscapePath: false,
  applyChecksum: false,
});

class Refusal extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const denied = (code, message) => new Refusal(403, code, message);

// The URI encoding of the signature's canonical request: every byte but A-Z a-z 0-9 - . _ ~.
function uriEncode(text) {
  return Array.from(Buffer.from(text, "utf8"))
    .map((byte) => {
      const c = String.fromCharCode(byte);
      return /[A-Za-z0-9\-._~]/.test(c) ? c : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
    })
    .join("");
}

// The bucket and the key (undefined for bucket requests) a store decodes from the raw path.
function bucketAndKey(rawPath) {
  const rest = rawPath.slice(1);
  const slash = rest.indexOf("/");
  if (slash < 0) return { bucket: decodeURIComponent(rest), key: undefined };
  return { bucket: decodeURIComponent(rest.slice(0, slash)), key: decodeURIComponent(rest.slice(slash + 1)) };
}

function decodedPath({ bucket, key }) {
  const path = "/" + uriEncode(bucket);
  return key === undefined ? path : path + "/" + key.split("/").map(uriEncode).join("/");
}

// s3rver cannot route an empty path segment: a "/" after one goes to it as %2F.
function storePath({ bucket, key }) {
  let path = "/" + uriEncode(bucket);
  if (key === undefined) return path;
  path += "/";
  key.split("/").forEach((segment, i, all) => {
    path += uriEncode(segment);
    if (i + 1 < all.length) path += segment === "" ? "%2F" : "/";
  });
  return path;
}

function parseAuthorization(text) {
  const match = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(
    text || ""
  );
  if (!match) throw denied("AccessDenied", "The request carries no valid AWS4-HMAC-SHA256 authorization.");
  const scope = match[1].split("/");
  if (scope.length !== 5) throw denied("AuthorizationHeaderMalformed", "The credential scope is malformed.");
  const [key, day, region, service, terminator] = scope;
  return { key, day, region, service, terminator, signedHeaders: match[2].split(";"), signature: match[3] };
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || "");
  if (!m) throw denied("AccessDenied", "The request carries no valid x-amz-date.");
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function signatureFor(req, path, signedHeaders, date) {
  const headers = {};
  for (const name of signedHeaders) headers[name] = req.headers[name];
  const request = { method: req.method, protocol: "http:", hostname: "", path, query: {}, headers };
  const signed = await signer.sign(request, { signingDate: date, signableHeaders: new Set(signedHeaders) });
  return /Signature=([0-9a-f]{64})/.exec(signed.headers.authorization)[1];
}

function same(a, b) {
  return a.length === b.length && crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));
}

async function check(req, body) {
  const auth = parseAuthorization(req.headers.authorization);
  if (auth.key !== accessKey) {
    throw denied("InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
  }
  const date = parseAmzDate(req.headers["x-amz-date"]);
  if (Math.abs(Date.now() - date.getTime()) > MAX_SKEW_MS) {
    throw denied("RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
  }
  const day = req.headers["x-amz-date"].slice(0, 8);
  if (auth.day !== day || auth.region !== REGION || auth.service !== SERVICE || auth.terminator !== "aws4_request") {
    throw denied("AuthorizationHeaderMalformed", `The credential scope ${auth.day}/${auth.region}/${auth.service} is wrong.`);
  }
  for (const name of ["host", "x-amz-date", "x-amz-content-sha256"]) {
    if (!auth.signedHeaders.includes(name)) throw denied("AccessDenied", `The header ${name} must be signed.`);
  }
  for (const name of auth.signedHeaders) {
    if (req.headers[name] === undefined) throw denied("AccessDenied", `The signed header ${name} was not sent.`);
  }
  for (const name of Object.keys(req.headers)) {
    if (name.startsWith("x-amz-") && !auth.signedHeaders.includes(name)) {
      throw denied("AccessDenied", "There were headers present in the request which were not signed.");
    }
  }
  const payloadHash = crypto.createHash("sha256").update(body).digest("hex");
  if (req.headers["x-amz-content-sha256"] !== payloadHash) {
    throw new Refusal(400, "XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  const rawPath = req.url.split("?")[0];
  const target = bucketAndKey(rawPath);
  for (const path of [rawPath, decodedPath(target)]) {
    const expected = await signatureFor(req, path, auth.signedHeaders, date);
    if (!same(expected, auth.signature)) {
      throw denied("SignatureDoesNotMatch", `The request signature we calculated does not match the signature you provided (canonical URI ${path}).`);
    }
  }
  return target;
}

function refuse(res, refusal) {
  const xml =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${refusal.code}</Code><Message>${refusal.message.replace(/&/g, "&amp;").replace(/</g, "&lt;")}</Message></Error>`;
  res.writeHead(refusal.status, { "content-type": "application/xml", "content-length": Buffer.byteLength(xml) });
  res.end(xml);
}

function forward(req, res, target, body) {
  const query = req.url.includes("?") ? req.url.slice(req.url.indexOf("?")) : "";
  const headers = { ...req.headers, "content-length": String(body.length) };
  delete headers.expect;
  // A connection of its own for each request: a kept-alive one can be closed by the store,
  // idle too long, just as a request goes out on it, which fails that request.
  const upstream = http.request(
    { host: "127.0.0.1", port: storePort, method: req.method, path: storePath(target) + query, headers, agent: false },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    }
  );
  upstream.on("error", (error) => refuse(res, new Refusal(502, "InternalError", String(error))));
  upstream.end(body);
}

http
  .createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      try {
        forward(req, res, await check(req, body), body);
      } catch (error) {
        refuse(res, error instanceof Refusal ? error : new Refusal(500, "InternalError", String(error)));
      }
    });
  })
  .listen(listenPort, "127.0.0.1");
