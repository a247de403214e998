// VideoEncoder's Annex B output as the wire wants it: parameter sets apart, and each picture's
// NAL units prefixed by their BE32 size.

import { lengthPrefixed } from "./wire.js";

const nalSps = 7;
const nalPps = 8;
const nalAud = 9;

// The NAL units of an Annex B byte stream, without their start codes.
export function splitAnnexB(bytes) {
  const units = [];
  let start = -1;
  let i = 0;
  while (i + 2 < bytes.length) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      if (start >= 0) units.push(trimZeros(bytes, start, i));
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0 && start < bytes.length) units.push(bytes.subarray(start));
  return units.filter((unit) => unit.length > 0);
}

// A 4-byte start code leaves a zero at the end of the unit before it.
function trimZeros(bytes, from, to) {
  while (to > from && bytes[to - 1] === 0) to--;
  return bytes.subarray(from, to);
}

// { parameterSets: [sps..., pps...], accessUnit: Uint8Array } of one encoded picture.
export function toAccessUnit(bytes) {
  const sps = [];
  const pps = [];
  const rest = [];
  for (const unit of splitAnnexB(bytes)) {
    const type = unit[0] & 0x1f;
    if (type === nalSps) sps.push(unit);
    else if (type === nalPps) pps.push(unit);
    else if (type !== nalAud) rest.push(unit);
  }
  return { parameterSets: [...sps, ...pps], accessUnit: lengthPrefixed(rest) };
}

export function sameSets(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i].length !== b[i].length) return false;
    for (let j = 0; j < a[i].length; j++) if (a[i][j] !== b[i][j]) return false;
  }
  return true;
}
