// The page's link control (host/web/page/link.js) against a simulated link: a camera at 30 pictures
// a second, an encoder that spends what it is told (a key picture eight times a picture's share),
// and a path that serialises at its rate behind an unbounded queue (the phone's TCP buffer and the
// router's queue, which the page cannot see), a one-way delay each way, and the host's
// acknowledgement of each picture. Time is simulated, so every run is the same.
//
// usage: node link_control_test.mjs DIR_WITH_LINK_JS
import assert from "node:assert/strict";
import { pathToFileURL } from "node:url";
import path from "node:path";

const { LinkControl } = await import(pathToFileURL(path.join(process.argv[2], "link.js")).href);

const rates = { start: 2_500_000, max: 4_000_000, min: 250_000 };
const cameraInterval = 1000 / 30;

// rateAt(t): the bottleneck in bit/s at t ms (0: nothing passes). Returns what the host saw.
function simulate({ seconds, rateAt, oneWay }) {
  const control = new LinkControl(rates);
  const arrivals = []; // { captured, arrived, key }
  const acks = []; // { at, count }, in order
  const bitrates = [];
  let linkFreeAt = 0; // when the bottleneck has sent everything queued so far
  let lastKey = -Infinity;
  let count = 0;
  let keyAsked = false;
  let encodedAfterStall = [];

  // Serialises `bytes` from `from` on, at the rate of each moment (1 ms steps).
  const pass = (from, bytes) => {
    let t = Math.max(from, linkFreeAt);
    let left = bytes * 8;
    while (left > 0) {
      left -= rateAt(t) / 1000;
      t += 1;
    }
    linkFreeAt = t;
    return t;
  };

  for (let now = 0; now < seconds * 1000; now += cameraInterval) {
    while (acks.length > 0 && acks[0].at <= now) {
      const ack = acks.shift();
      control.acknowledged(ack.count, ack.at);
    }
    bitrates.push({ at: now, bitrate: control.bitrate, weak: control.weak });
    const { encode, key } = control.offer(now);
    if (!encode) continue;
    keyAsked = keyAsked || key;
    const isKey = key || now - lastKey >= control.keyInterval();
    if (isKey) lastKey = now;
    const share = control.bitrate / 8 / control.frameRate();
    const bytes = Math.round(isKey ? share * 8 : share);
    control.sent(bytes, now);
    count += 1;
    const arrived = pass(now, bytes) + oneWay;
    arrivals.push({ captured: now, arrived, key: isKey, asked: key });
    acks.push({ at: arrived + 2 + oneWay, count });
    if (key) encodedAfterStall.push(now);
  }
  return { arrivals, bitrates, keyAsked, encodedAfterStall };
}

function within(arrivals, from, to) {
  return arrivals.filter((a) => a.captured >= from && a.captured < to);
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function delays(arrivals) {
  return arrivals.map((a) => a.arrived - a.captured);
}

// What the page must hold, for steady links of several rates: the delay never builds, it stays
// within the budget once the rate has settled, and as many pictures as the rate allows arrive.
const steady = [
  { name: "1200 kbit/s, 40 ms", rate: 1_200_000, oneWay: 40, minPictures: 15, weak: true },
  { name: "600 kbit/s, 40 ms", rate: 600_000, oneWay: 40, minPictures: 10, weak: true },
  // Near the start rate the rate may settle on either side of the mark.
  { name: "3000 kbit/s, 20 ms", rate: 3_000_000, oneWay: 20, minPictures: 25, weak: null },
  { name: "a perfect link", rate: 100_000_000, oneWay: 1, minPictures: 29.5, weak: false },
];
for (const c of steady) {
  const { arrivals, bitrates } = simulate({ seconds: 75, rateAt: () => c.rate, oneWay: c.oneWay });
  const early = delays(within(arrivals, 15_000, 25_000));
  const late = delays(within(arrivals, 65_000, 75_000));
  const settled = delays(within(arrivals, 15_000, 75_000));
  const built = percentile(late, 50) - percentile(early, 50);
  assert.ok(Math.abs(built) < 150, `${c.name}: the delay moved by ${built} ms`);
  const spread = percentile(settled, 95) - percentile(settled, 5);
  assert.ok(spread <= 400, `${c.name}: spread ${spread} ms`);
  assert.ok(Math.max(...settled) < 1000, `${c.name}: a picture took ${Math.max(...settled)} ms`);
  const perSecond = within(arrivals, 15_000, 75_000).length / 60;
  assert.ok(perSecond >= c.minPictures, `${c.name}: ${perSecond} pictures a second`);
  const last = bitrates[bitrates.length - 1];
  // Probing upward and falling back, it may end a little above the link, never far.
  assert.ok(last.bitrate <= Math.max(1.15 * c.rate, rates.start), `${c.name}: asks ${last.bitrate} of ${c.rate}`);
  if (c.weak !== null) assert.equal(last.weak, c.weak, `${c.name}: weak`);
  if (c.rate >= rates.max * 2) {
    // Nothing to hold back on a link that carries all: never below the start, every picture sent.
    assert.ok(bitrates.every((b) => b.bitrate >= rates.start && !b.weak), `${c.name}: lowered`);
    assert.ok(arrivals.length >= 75 * 30 - 2, `${c.name}: ${arrivals.length} pictures`);
  }
  console.log(`${c.name}: ${perSecond.toFixed(1)} pictures/s, delay p50 ${percentile(settled, 50)} ms, ` +
    `spread ${spread} ms, built ${built} ms, rate ${last.bitrate}`);
}

// A link that drops from 3000 to 600 kbit/s for 20 s and comes back: the delay is back within
// the budget a few seconds after the drop, and the rate climbs again once the link allows it.
{
  const rateAt = (t) => (t >= 25_000 && t < 45_000 ? 600_000 : 3_000_000);
  const { arrivals, bitrates } = simulate({ seconds: 90, rateAt, oneWay: 20 });
  const lowSettled = delays(within(arrivals, 30_000, 45_000));
  assert.ok(Math.max(...lowSettled) < 500, `drop: ${Math.max(...lowSettled)} ms after 5 s at the low rate`);
  const recovered = bitrates.filter((b) => b.at >= 85_000);
  assert.ok(recovered.every((b) => b.bitrate >= 2_000_000), `drop: the rate stayed at ${recovered[0].bitrate}`);
  assert.ok(bitrates.some((b) => b.at >= 25_000 && b.at < 45_000 && b.weak), "drop: never weak");
  assert.equal(recovered[recovered.length - 1].weak, false, "drop: still weak");
  const worst = Math.max(...delays(within(arrivals, 25_000, 90_000)));
  console.log(`drop to 600 and back: worst delay ${worst} ms, rate at the end ${bitrates[bitrates.length - 1].bitrate}`);
}

// A link that passes nothing for three seconds: nothing piles up behind it (what the budget
// allows, a third of a second's pictures at most), and the first picture after it is a key picture.
{
  const rateAt = (t) => (t >= 20_000 && t < 23_000 ? 0 : 1_500_000);
  const { arrivals, encodedAfterStall } = simulate({ seconds: 40, rateAt, oneWay: 20 });
  const sentDuringStall = arrivals.filter((a) => a.captured >= 20_000 && a.captured < 23_000).length;
  assert.ok(sentDuringStall <= 10, `stall: ${sentDuringStall} pictures sent into it`);
  const firstAfter = arrivals.find((a) => a.captured >= 23_000);
  assert.ok(firstAfter.key && firstAfter.asked, "stall: the first picture after it is not a key picture");
  assert.ok(encodedAfterStall.length >= 1);
  const after = delays(within(arrivals, 26_000, 40_000));
  assert.ok(Math.max(...after) < 600, `stall: ${Math.max(...after)} ms after it`);
  console.log(`stall of 3 s: ${sentDuringStall} pictures sent into it, worst after ${Math.max(...after)} ms`);
}

console.log("link control: ok");
