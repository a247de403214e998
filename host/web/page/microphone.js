// The phone's microphone as a microphone of the computer. The page holds one audio track for as
// long as the camera or the microphone is wanted, so that no permission prompt comes in the middle
// of a call, and captures only while some app on the computer records: the track is enabled, an
// AudioWorklet hands over packet-sized chunks, and each goes out at once as one Opus packet
// (WebCodecs AudioEncoder) or, where the browser cannot encode Opus, as 16-bit PCM. Nothing is
// queued beyond one packet: a chunk that meets a congested socket is dropped.

import { encodeOpus, encodePcm } from "./wire.js";

const text = {
  on: "マイク：ON",
  off: "マイク：OFF",
  starting: "マイク：準備中…",
  tap: "マイク：画面をタップすると音声の送信が始まります",
  stopped: "マイク：止まりました",
  // Shown on the page when the camera goes on without sound.
  unavailable: {
    refused: "マイク：使えません（許可されていません）。映像だけを送ります",
    absent: "マイク：使えません（見つかりません）。映像だけを送ります",
    failed: "マイク：使えません（開けません）。映像だけを送ります",
  },
  // The same for the computer's log, like the camera's status texts.
  unavailableStatus: {
    refused: "マイク：使えません（許可がありません）",
    absent: "マイク：使えません（見つかりません）",
    failed: "マイク：使えません（開けません）",
  },
};

// The sound as the microphone hears it, like a USB microphone's: the phone plays nothing of the
// call, so it has no echo to cancel, and the conferencing app on the computer suppresses noise
// and sets the level itself; done twice, each pass would fight the other's.
export const audioConstraints = {
  channelCount: { ideal: 1 },
  sampleRate: { ideal: 48000 },
  echoCancellation: false,
  noiseSuppression: false,
  autoGainControl: false,
};

const opusBitrate = 48_000;
// Audio still goes when the pictures already wait (the video encoder drops at 192 KiB); past this
// the link is stalled and sound this late is worth nothing.
const maxBufferedBytes = 512 * 1024;
const maxQueuedEncodes = 2;
const workletPath = "/capture-worklet.js";

// Why a request for the microphone failed, in the words of text.unavailable.
export function microphoneProblem(error) {
  const name = error && error.name;
  if (name === "NotAllowedError" || name === "SecurityError") return "refused";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "absent";
  return "failed";
}

// Opus where WebCodecs can make it at this rate: 20 ms frames, else 10 ms; one chunk of the
// worklet is one frame, so the encoder never holds samples back for the next chunk.
async function chooseFormat(sampleRate, forcePcm) {
  if (!forcePcm && typeof AudioEncoder === "function" && typeof AudioData === "function") {
    for (const frameDuration of [20_000, 10_000]) {
      const config = {
        codec: "opus", sampleRate, numberOfChannels: 1, bitrate: opusBitrate, opus: { frameDuration },
      };
      const { supported } = await AudioEncoder.isConfigSupported(config).catch(() => ({ supported: false }));
      if (supported) return { opus: true, config, chunkFrames: Math.round((sampleRate * frameDuration) / 1e6) };
    }
  }
  return { opus: false, config: null, chunkFrames: Math.round(sampleRate / 50) };
}

function makeContext() {
  try {
    return new AudioContext({ sampleRate: 48000, latencyHint: "interactive" });
  } catch {
    // Some browsers take only the device's own rate.
    return new AudioContext({ latencyHint: "interactive" });
  }
}

// The page's clock (performance.now(), µs) at which the sample of context frame `frame` was
// captured. The context's timeline is tied to performance.now() by getOutputTimestamp(), which
// names when a context time reaches the speaker; the graph rendered that time outputLatency
// earlier, and the microphone's sample of that time was captured the track's input latency
// before that (both as the browser reports them; 0 where it does not). Where getOutputTimestamp
// is missing, not yet running or stale (just after a resume), the context's currentTime against
// performance.now() at the chunk's arrival stands in. The offset between the two clocks is smoothed, so that one late
// message does not shake the times, yet follows a drift of the audio clock within seconds.
class CaptureClock {
  constructor(context, track) {
    this.context = context;
    this.track = track;
    this.offset = null; // ms: performance time minus context time, at the graph's render
  }

  reset() {
    this.offset = null;
  }

  micros(frame) {
    const context = this.context;
    const stamp = typeof context.getOutputTimestamp === "function" ? context.getOutputTimestamp() : null;
    let measured;
    // A context that was suspended may still name the last stamp from before: only a fresh one
    // says how the two clocks stand now.
    if (stamp && stamp.performanceTime > 0 && Math.abs(performance.now() - stamp.performanceTime) < 500) {
      const outputLatency = typeof context.outputLatency === "number" ? context.outputLatency : context.baseLatency || 0;
      measured = stamp.performanceTime - 1000 * (stamp.contextTime + outputLatency);
    } else {
      measured = performance.now() - 1000 * context.currentTime;
    }
    if (this.offset === null || Math.abs(measured - this.offset) > 50) {
      this.offset = measured;
    } else {
      this.offset += (measured - this.offset) / 32;
    }
    const settings = this.track.getSettings ? this.track.getSettings() : {};
    const inputLatency = typeof settings.latency === "number" ? settings.latency : 0;
    return 1000 * (this.offset + (1000 * frame) / context.sampleRate - 1000 * inputLatency);
  }
}

export class Microphone {
  // hooks: send(bytes), connected(), bufferedAmount(), status(text) for the computer's log,
  // log(...) for the console; line: the element that shows the microphone's state.
  constructor(hooks, line, { forcePcm = false } = {}) {
    this.hooks = hooks;
    this.line = line;
    this.forcePcm = forcePcm;
    this.track = null;
    // unasked, asking, granted, or why it cannot be used (refused, absent, failed).
    this.permission = "unasked";
    this.wanted = false;
    this.capturing = false;
    this.announced = false;
    this.generation = 0;
    this.context = null;
    this.loaded = null;
    this.format = null;
    this.source = null;
    this.node = null;
    this.nodeTrack = null;
    this.encoder = null;
    this.encoderConfig = null;
    // The capture times of the chunks inside the encoder, oldest first (see encoded()).
    this.inEncoder = [];
    this.clock = null;
    this.waitingForTap = false;
    this.show(text.off);
  }

  show(line) {
    this.line.textContent = line;
    this.line.dataset.on = String(line === text.on);
  }

  // Whether a request for the camera should ask for the microphone too: there is no track and
  // no request for one is under way or was refused.
  wantsAsking() {
    return !this.track && (this.permission === "unasked" || this.permission === "granted");
  }

  // A request for the camera asks for the microphone too; until it ends, nothing else asks.
  asking() {
    this.permission = "asking";
  }

  // That request failed for the camera's sake: the microphone's answer is still unknown.
  notAsked() {
    if (this.permission === "asking") this.permission = "unasked";
  }

  // The outcome of a request that asked for the microphone (with the camera or alone).
  received(track) {
    this.permission = "granted";
    this.track = track;
    track.enabled = false;
    track.onended = () => {
      if (this.track !== track) return;
      const was = this.capturing;
      this.release();
      this.show(text.stopped);
      if (was) this.hooks.status(text.stopped);
    };
    const settings = track.getSettings ? track.getSettings() : {};
    this.hooks.log("microphone track", settings.sampleRate || "?", settings.channelCount || "?");
    this.update();
  }

  // The microphone could not be had; the camera goes on without it.
  refused(error) {
    this.permission = microphoneProblem(error);
    this.hooks.log("microphone unavailable", error && error.name);
    this.show(text.unavailable[this.permission]);
    if (this.wanted) this.hooks.status(text.unavailableStatus[this.permission]);
  }

  // The microphone is wanted before the camera ever asked: it is asked for alone.
  async askAlone() {
    if (!this.wantsAsking()) return;
    this.permission = "asking";
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: audioConstraints, video: false });
    } catch (error) {
      this.refused(error);
      return;
    }
    this.received(stream.getAudioTracks()[0]);
  }

  // The computer's word: some app records (true) or none does.
  setWanted(wanted) {
    this.wanted = wanted;
    if (wanted && !this.track && this.permission !== "unasked" && this.permission !== "asking" &&
        this.permission !== "granted") {
      this.hooks.status(text.unavailableStatus[this.permission]);
    }
    this.update();
  }

  update() {
    const capture = this.wanted && this.track !== null && this.hooks.connected();
    if (capture && !this.capturing) this.startCapture();
    if (!capture && this.capturing) this.stopCapture();
  }

  // Neither the camera nor the microphone is wanted: the track goes, and with it the browser's
  // recording indicator.
  release() {
    if (this.capturing) this.stopCapture();
    if (this.track) {
      this.track.onended = null;
      this.track.stop();
      this.hooks.log("microphone released");
    }
    this.track = null;
    this.disconnect();
  }

  async startCapture() {
    this.capturing = true;
    this.announced = false;
    const generation = ++this.generation;
    const track = this.track;
    track.enabled = true;
    this.show(text.starting);
    try {
      await this.prepare(track);
    } catch (error) {
      if (generation !== this.generation) return;
      this.hooks.log("microphone capture failed", error && error.name, error && error.message);
      this.capturing = false;
      track.enabled = false;
      // The next capture tries with a context of its own.
      this.disconnect();
      if (this.context) this.context.close().catch(() => {});
      this.context = null;
      this.loaded = null;
      this.format = null;
      this.show(text.unavailable.failed);
      this.hooks.status(text.unavailableStatus.failed);
      return;
    }
    if (generation !== this.generation) return;
    this.node.port.postMessage("restart");
    this.clock.reset();
    // Where the browser wants a touch first, resume() stays pending until one comes: after a
    // second without sound the page asks for it.
    this.context.resume().catch(() => {});
    setTimeout(() => {
      if (generation === this.generation && this.context.state !== "running") this.awaitTap();
    }, 1000);
  }

  stopCapture() {
    this.generation++;
    const announced = this.announced;
    this.capturing = false;
    this.announced = false;
    if (this.track) this.track.enabled = false;
    // Frames still inside the encoder belong to the capture that ended.
    if (this.encoder && this.encoder.state === "configured") this.encoder.reset();
    this.inEncoder = [];
    if (this.context && this.context.state === "running") this.context.suspend().catch(() => {});
    if (this.permission === "granted" || this.permission === "unasked") this.show(text.off);
    if (announced && this.hooks.connected()) this.hooks.status(text.off);
    this.hooks.log("microphone off");
  }

  // Browsers that start audio only after a touch: the first one starts it.
  awaitTap() {
    if (this.waitingForTap) return;
    this.waitingForTap = true;
    this.show(text.tap);
    this.hooks.log("microphone waits for a touch", this.context.state);
    const resume = () => {
      this.waitingForTap = false;
      document.removeEventListener("pointerdown", resume);
      if (this.capturing && this.context) this.context.resume().catch(() => {});
    };
    document.addEventListener("pointerdown", resume);
  }

  async prepare(track) {
    if (!this.context) {
      this.context = makeContext();
      if (!this.context.audioWorklet) throw new Error("no AudioWorklet");
      // The system may stop the sound for its own reasons (a phone call, another app): a touch
      // brings it back.
      this.context.onstatechange = () => {
        if (this.capturing && this.context.state !== "running") this.awaitTap();
      };
      this.loaded = this.context.audioWorklet.addModule(workletPath);
    }
    await this.loaded;
    if (!this.format) {
      this.format = await chooseFormat(this.context.sampleRate, this.forcePcm);
      this.hooks.log("audio", this.format.opus ? "opus" : "pcm", this.context.sampleRate, this.format.chunkFrames);
    }
    if (this.nodeTrack !== track) {
      this.disconnect();
      this.source = this.context.createMediaStreamSource(new MediaStream([track]));
      this.node = new AudioWorkletNode(this.context, "orvane-capture", {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        processorOptions: { chunkFrames: this.format.chunkFrames },
      });
      this.node.port.onmessage = (event) => this.chunk(event.data);
      this.source.connect(this.node);
      // Its output is silence; connected, the node is pulled by every browser.
      this.node.connect(this.context.destination);
      this.nodeTrack = track;
      this.clock = new CaptureClock(this.context, track);
    }
    if (this.format.opus) this.configureEncoder();
  }

  configureEncoder() {
    if (!this.encoder || this.encoder.state === "closed") {
      this.encoder = new AudioEncoder({
        output: (chunk) => this.encoded(chunk),
        error: (error) => {
          // Plain samples from now on: more bytes, but sound.
          this.hooks.log("audio encoder failed", error.message);
          this.encoder = null;
          this.inEncoder = [];
          this.format = { opus: false, config: null, chunkFrames: this.format.chunkFrames };
        },
      });
    }
    if (this.encoder.state !== "configured" || this.encoderConfig !== this.format.config) {
      this.encoder.configure(this.format.config);
      this.encoderConfig = this.format.config;
    }
  }

  disconnect() {
    if (this.source) this.source.disconnect();
    if (this.node) {
      this.node.port.onmessage = null;
      this.node.disconnect();
    }
    this.source = null;
    this.node = null;
    this.nodeTrack = null;
  }

  chunk({ frame, samples }) {
    if (!this.capturing || !this.hooks.connected()) return;
    if (!this.announced) {
      this.announced = true;
      this.waitingForTap = false;
      this.show(text.on);
      this.hooks.status(text.on);
      this.hooks.log("microphone on");
    }
    const micros = this.clock.micros(frame);
    if (this.hooks.bufferedAmount() > maxBufferedBytes) return;
    if (!this.format.opus) {
      this.hooks.send(encodePcm(micros, this.context.sampleRate, samples));
      return;
    }
    if (!this.encoder || this.encoder.state !== "configured" || this.encoder.encodeQueueSize > maxQueuedEncodes) return;
    const data = new AudioData({
      format: "f32-planar",
      sampleRate: this.context.sampleRate,
      numberOfFrames: samples.length,
      numberOfChannels: 1,
      timestamp: Math.round(micros),
      data: samples,
    });
    this.inEncoder.push(micros);
    this.encoder.encode(data);
    data.close();
  }

  // One chunk is one Opus frame, so each packet comes out for the chunk that went in at the same
  // place in line. Its capture time is that chunk's: the packet's own timestamp will not do, as
  // Chromium counts it on from the first chunk's by the frames encoded, which hides both the
  // gaps where chunks were dropped and the drift of the audio clock that the host corrects.
  encoded(chunk) {
    const micros = this.inEncoder.length > 0 ? this.inEncoder.shift() : chunk.timestamp;
    if (!this.capturing) return;
    const packet = new Uint8Array(chunk.byteLength);
    chunk.copyTo(packet);
    this.hooks.send(encodeOpus(micros, packet));
  }
}
