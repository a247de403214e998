// The messages of the host's WebSocket (drawn beside their parser in host/web/page_protocol.h).

// 0 to 4 are the tablet's wire; 5 to 9 exist only on this page's socket.
export const Kind = Object.freeze({
  params: 0, frame: 1, status: 2, demand: 3, previewFrame: 4, audioOpus: 5, audioPcm: 6, microphoneDemand: 7,
  pictureAck: 8, linkReport: 9,
});
export const Demand = Object.freeze({ idle: 0, meeting: 1, preview: 2 });

const magic = [0x4f, 0x56, 0x53, 0x50]; // "OVSP"
const version = 1;
const nonceBytes = 32;

// One wire message: [length BE32][kind][payload], length = 1 + payload size.
export function encodeMessage(kind, payload) {
  const out = new Uint8Array(5 + payload.byteLength);
  new DataView(out.buffer).setUint32(0, 1 + payload.byteLength);
  out[4] = kind;
  out.set(payload, 5);
  return out;
}

// A message from the host: { kind, payload }, or null when it is not one whole message.
export function decodeMessage(bytes) {
  if (bytes.byteLength < 5) return null;
  const length = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0);
  if (length !== bytes.byteLength - 4) return null;
  return { kind: bytes[4], payload: bytes.subarray(5) };
}

// Each part as [n BE32][n bytes], in order: the records of a params payload, and the NAL units
// of an access unit alike.
export function lengthPrefixed(parts) {
  const size = parts.reduce((sum, part) => sum + 4 + part.byteLength, 0);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const part of parts) {
    view.setUint32(at, part.byteLength);
    out.set(part, at + 4);
    at += 4 + part.byteLength;
  }
  return out;
}

// The params payload: each parameter set as one record.
export function encodeParameterSets(sets) {
  return lengthPrefixed(sets);
}

// The host's challenge: { nonce, computerName }, or null.
export function parseChallenge(bytes) {
  if (bytes.byteLength < 5 + nonceBytes) return null;
  for (let i = 0; i < 4; i++) if (bytes[i] !== magic[i]) return null;
  if (bytes[4] !== version) return null;
  return {
    nonce: bytes.slice(5, 5 + nonceBytes),
    computerName: new TextDecoder().decode(bytes.subarray(5 + nonceBytes)),
  };
}

// HMAC-SHA256 with the token's text as the key: the token itself never leaves the page.
export async function answerChallenge(token, nonce) {
  const key = await crypto.subtle.importKey(
    "raw", new TextEncoder().encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, nonce));
  const out = new Uint8Array(5 + mac.byteLength);
  out.set(magic, 0);
  out[4] = version;
  out.set(mac, 5);
  return out;
}

// The count of pictures an acknowledgement says the host has handled, or null.
export function pictureAckCount(message) {
  if (message.kind !== Kind.pictureAck || message.payload.length !== 4) return null;
  return new DataView(message.payload.buffer, message.payload.byteOffset).getUint32(0);
}

// Whether the page sends below its starting rate because of the link, and its rate now.
export function encodeLinkReport(weak, bitrate) {
  const payload = new Uint8Array(5);
  payload[0] = weak ? 1 : 0;
  new DataView(payload.buffer).setUint32(1, Math.max(0, Math.min(0xffffffff, Math.round(bitrate))));
  return encodeMessage(Kind.linkReport, payload);
}

export function encodeStatus(text) {
  return encodeMessage(Kind.status, new TextEncoder().encode(text));
}

// One Opus packet: [captureMicros, signed BE64][packet].
export function encodeOpus(captureMicros, packet) {
  const payload = new Uint8Array(8 + packet.byteLength);
  new DataView(payload.buffer).setBigInt64(0, BigInt(Math.round(captureMicros)));
  payload.set(packet, 8);
  return encodeMessage(Kind.audioOpus, payload);
}

// Float samples as 16-bit PCM: [captureMicros BE64][sampleRate BE32][s16le mono samples].
export function encodePcm(captureMicros, sampleRate, samples) {
  const payload = new Uint8Array(12 + 2 * samples.length);
  const view = new DataView(payload.buffer);
  view.setBigInt64(0, BigInt(Math.round(captureMicros)));
  view.setUint32(8, sampleRate);
  for (let i = 0; i < samples.length; i++) {
    const sample = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(12 + 2 * i, Math.round(sample * 32767), true);
  }
  return encodeMessage(Kind.audioPcm, payload);
}
