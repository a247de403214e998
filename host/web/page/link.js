// How much the pictures may ask of the link. A phone's Wi-Fi hides seconds of video below the
// WebSocket: in the phone's TCP send buffer and in the router's queue, where bufferedAmount never
// sees it. So the host acknowledges each picture once it has taken it (decoded or dropped), and
// this page measures for itself what the link carries and what is in flight:
//   - a picture is encoded only while what is in flight would drain within about 150 ms on top
//     of the link's own round trip, so delay cannot build up anywhere below the page;
//   - when the round trip grows over its best, or pictures have to be held back, the rate goes
//     down to what the host actually received, and the frame rate after it; while the link
//     stays quick, the rate creeps back up;
//   - after a long stall the next picture is a key picture; nothing old is ever sent in a burst,
//     because nothing is kept to be sent later.
// No DOM here: the module runs in Node.js too, where a simulated link tests it.

const inFlightMillis = 150; // what may wait in the link beyond its round trip
const overdueMillis = 250; // the oldest picture this much over its time: the link has stalled
const congestedDelayMillis = 80; // the round trip this much over its best: too much asked
const quietDelayMillis = 30; // within this of its best: room to grow
const windowMillis = 10_000; // the best round trip and the best rate are those of this long
const secondMillis = 1000;
const decreaseFactor = 0.85;
const increaseFactor = 1.08;
const increaseEveryMillis = 1000;
const quietBeforeIncreaseMillis = 3000;
const keyAfterStallMillis = 1000;
const keyIntervalMillis = 2000;
const weakKeyIntervalMillis = 8000;
// Frame rates for a bitrate: fewer, better pictures when the link is thin.
const frameRates = [
  { from: 1_000_000, fps: 30 },
  { from: 600_000, fps: 20 },
  { from: 0, fps: 15 },
];

// The largest (or smallest) value of the last `span` ms, kept as a monotone queue.
class WindowedExtreme {
  constructor(span, better) {
    this.span = span;
    this.better = better;
    this.entries = [];
  }

  add(at, value) {
    const last = () => this.entries[this.entries.length - 1];
    while (this.entries.length > 0 && !this.better(last().value, value)) this.entries.pop();
    this.entries.push({ at, value });
  }

  value(now) {
    while (this.entries.length > 0 && this.entries[0].at < now - this.span) this.entries.shift();
    return this.entries.length > 0 ? this.entries[0].value : null;
  }

  reset(at, value) {
    this.entries = [];
    if (value !== null) this.add(at, value);
  }
}

export class LinkControl {
  // rates: { start, min, max } in bit/s.
  constructor(rates) {
    this.rates = rates;
    this.bitrate = rates.start;
    this.weak = false;
    this.lastDecrease = -Infinity;
    this.lastIncrease = -Infinity;
    this.reset(0);
  }

  // A new connection: the host counts its pictures from one again. The rate learnt stays.
  reset(now) {
    // Each picture in flight: { count, bytes, at, deliveredBefore, deliveredAt, large, timed }.
    this.pending = [];
    this.inFlightBytes = 0;
    this.sentCount = 0;
    this.deliveredBytes = 0; // in all, on this connection
    this.lastAckAt = now;
    this.secondDelivered = []; // { at, bytes } acknowledged within the last second
    this.since = null; // the first picture sent on this connection
    this.usualBytes = null;
    // Round trips of pictures of about the usual size: a key picture's own time on the link
    // would pass for a queue.
    this.bestRtt = new WindowedExtreme(windowMillis, (kept, added) => kept < added);
    // What the link carried at best lately, in bit/s, measured over each picture's time in flight.
    this.bestRate = new WindowedExtreme(windowMillis, (kept, added) => kept > added);
    this.smoothedRtt = null;
    this.credit = 1;
    this.lastOffer = null;
    this.offers = []; // { at, held } for the camera's pictures of the last second
    this.lastHeld = -Infinity;
    this.stalledSince = null;
  }

  // One picture message of `bytes` has gone to the socket.
  sent(bytes, now) {
    if (this.since === null) this.since = now;
    this.sentCount += 1;
    const usual = this.usualBytes ?? Infinity;
    const large = bytes > 1.5 * usual;
    // A picture that waits behind a large one times the large one too.
    const timed = !large && !this.pending.some((p) => p.large);
    this.pending.push({
      count: this.sentCount, bytes, at: now, deliveredBefore: this.deliveredBytes, deliveredAt: this.lastAckAt,
      large, timed,
    });
    this.inFlightBytes += bytes;
  }

  // The host has handled `count` pictures of this connection. Returns true when the bitrate
  // changed.
  acknowledged(count, now) {
    let newest = null;
    while (this.pending.length > 0 && this.pending[0].count <= count) {
      newest = this.pending.shift();
      this.inFlightBytes -= newest.bytes;
      this.deliveredBytes += newest.bytes;
      this.secondDelivered.push({ at: now, bytes: newest.bytes });
    }
    if (!newest) return false;
    // Everything delivered while this picture was in flight, over that time: what the link
    // carried, or what was sent when the page sent less than it could.
    const span = Math.max(1, now - Math.min(newest.at, newest.deliveredAt));
    this.bestRate.add(now, ((this.deliveredBytes - newest.deliveredBefore) * 8000) / span);
    this.lastAckAt = now;
    const usual = this.usualBytes;
    this.usualBytes = usual === null ? newest.bytes : 0.9 * usual + 0.1 * Math.min(newest.bytes, 2 * usual);
    if (newest.timed) {
      const rtt = now - newest.at;
      this.bestRtt.add(now, rtt);
      this.smoothedRtt = this.smoothedRtt === null ? rtt : 0.75 * this.smoothedRtt + 0.25 * rtt;
    }
    return this.adjust(now);
  }

  // The round trip of an empty link, as well as the last seconds tell.
  baseRtt(now) {
    return this.bestRtt.value(now);
  }

  // What the host received in the last second, in bit/s; null until a second has been seen.
  deliveryRate(now) {
    while (this.secondDelivered.length > 0 && this.secondDelivered[0].at < now - secondMillis) {
      this.secondDelivered.shift();
    }
    if (this.since === null || now - this.since < secondMillis) return null;
    return this.secondDelivered.reduce((sum, entry) => sum + entry.bytes, 0) * 8;
  }

  // Between key pictures. Over TCP nothing is lost, so a key picture only helps a decoder that
  // starts afresh; on a thin link each one costs a third of a second of it, so they come seldom.
  keyInterval() {
    return this.weak ? weakKeyIntervalMillis : keyIntervalMillis;
  }

  // One line of what the control sees, for the browser's console.
  describe(now) {
    const rtt = (value) => (value === null ? "-" : Math.round(value));
    const rate = (value) => (value === null ? "-" : Math.round(value / 1000));
    return `rtt ${rtt(this.smoothedRtt)} base ${rtt(this.baseRtt(now))} in-flight ${this.pending.length}/` +
      `${this.inFlightBytes} delivered ${rate(this.deliveryRate(now))} best ${rate(this.bestRate.value(now))} ` +
      `kbit/s, asks ${rate(this.bitrate)} kbit/s at ${this.frameRate()} a second`;
  }

  frameRate() {
    return frameRates.find((step) => this.bitrate >= step.from).fps;
  }

  // Whether to encode the camera's next picture. { encode, key }: key asks for a key picture,
  // since the host has had nothing for a while.
  offer(now) {
    const elapsed = this.lastOffer === null ? secondMillis : now - this.lastOffer;
    this.lastOffer = now;
    this.credit = Math.min(1, this.credit + (elapsed * this.frameRate()) / 1000);
    this.offers.push({ at: now, held: false });
    while (this.offers[0].at < now - secondMillis) this.offers.shift();
    const full = this.full(now);
    if (full) {
      if (this.stalledSince === null) this.stalledSince = now;
      // Waiting for a key picture to pass is the key picture's cost, not news of the link.
      if (full === "link") {
        this.offers[this.offers.length - 1].held = true;
        this.lastHeld = now;
      }
      return { encode: false, key: false };
    }
    // Somewhat less than a whole picture's credit will do: a camera's pictures come a little
    // early or late, and 2 of every 3 must pass at 20 a second.
    if (this.credit < 0.6) return { encode: false, key: false };
    this.credit -= 1;
    const key = this.stalledSince !== null && now - this.stalledSince >= keyAfterStallMillis;
    this.stalledSince = null;
    return { encode: true, key };
  }

  // Too much in flight to add a picture: it would not drain within the budget at what the link
  // carried lately, or the oldest is long overdue (the link slowed down, or stopped). "link"
  // when pictures of the usual size alone are too much; "key" when a large one makes it so.
  full(now) {
    if (this.pending.length === 0) return false;
    const base = this.baseRtt(now) ?? 0;
    const rate = Math.max(this.bestRate.value(now) ?? this.bitrate, this.rates.min);
    const budget = base + inFlightMillis;
    const oldest = this.pending[0];
    const overdue = now - oldest.at - (oldest.bytes * 8000) / rate;
    if (overdue > base + overdueMillis) return "link";
    if ((this.inFlightBytes * 8000) / rate <= budget) return false;
    const usualBytes = this.pending.reduce((sum, p) => sum + (p.large ? 0 : p.bytes), 0);
    return (usualBytes * 8000) / rate > budget ? "link" : "key";
  }

  adjust(now) {
    const base = this.baseRtt(now);
    if (base === null || this.smoothedRtt === null) return false;
    const queued = this.smoothedRtt - base;
    const before = this.bitrate;
    // Pictures held back because the link is full say what a growing round trip says: the rate
    // asked is more than the link carries.
    const held = this.offers.filter((offer) => offer.held).length;
    if (queued > congestedDelayMillis || held >= 2) {
      // Once per round trip at most, so that each step is seen before the next.
      if (now - this.lastDecrease < this.smoothedRtt + 100) return false;
      // Down to what the host received (in the stream's first second, which says little yet,
      // a step).
      const delivered = this.deliveryRate(now);
      const target = Math.min(this.bitrate * decreaseFactor, delivered === null ? Infinity : delivered * 0.9);
      this.bitrate = Math.round(Math.max(this.rates.min, target));
      this.lastDecrease = now;
      // The link is slower than it was: its best rate of the last seconds no longer holds.
      if (queued > congestedDelayMillis) this.bestRate.reset(now, delivered);
    } else if (queued < quietDelayMillis) {
      if (now - this.lastDecrease < quietBeforeIncreaseMillis || now - this.lastIncrease < increaseEveryMillis ||
          now - this.lastHeld < quietBeforeIncreaseMillis) {
        return false;
      }
      // A still scene sends less than it may, which says nothing about whether more would pass:
      // then the rate goes no further than half again what the link has been seen to carry.
      const delivered = this.deliveryRate(now);
      if (delivered === null) return false;
      const ceiling = delivered < this.bitrate * 0.7 ? 1.5 * (this.bestRate.value(now) ?? 0) : Infinity;
      const raised = Math.min(this.rates.max, ceiling, this.bitrate * increaseFactor);
      if (raised <= this.bitrate) return false;
      this.bitrate = Math.round(raised);
      this.lastIncrease = now;
    }
    if (this.bitrate < this.rates.start * 0.8) this.weak = true;
    else if (this.bitrate >= this.rates.start * 0.95) this.weak = false;
    return this.bitrate !== before;
  }
}
