// The sender page: this device's camera, encoded to H.264 by the browser, sent to Orvane on the
// page's own WebSocket. It proves the token from the address's fragment, streams only while the
// computer asks for pictures, and never lets latency build up: pictures are dropped, not queued,
// and what is in flight on the link is kept short (link.js).
// Its microphone feeds the computer's microphone while an app there records (microphone.js).

import {
  Demand, Kind, answerChallenge, decodeMessage, encodeLinkReport, encodeMessage, encodeParameterSets, encodeStatus,
  parseChallenge, pictureAckCount,
} from "./wire.js";
import { LinkControl } from "./link.js";
import { sameSets, toAccessUnit } from "./annexb.js";
import { Microphone, audioConstraints } from "./microphone.js";
import { showCameraControls, uprightHint } from "./controls.js";

const text = {
  waiting: "コンピューターとの接続を待っています…",
  connected: "接続しました。会議アプリがカメラを開くのを待っています",
  streaming: "送信中",
  previewing: "プレビューに送信中",
  replaced: "ほかのカメラ（タブレットなど）に切り替わりました",
  noToken: "アドレスに鍵がありません。Orvaneの「セットアップ」にある「ブラウザで使う」のQRコードを読み直してください",
  wrongToken: "鍵が合いません。Orvaneの「セットアップ」にある「ブラウザで使う」のQRコードを読み直してください",
  noEncoder: "このブラウザは映像の圧縮（WebCodecs の VideoEncoder、H.264）に対応していません。最新の Chrome、Edge、Safari で開いてください",
  noCamera: "このブラウザではカメラを使えません",
  cameraDenied: "カメラの使用が許可されていません。ブラウザの設定でこのページにカメラを許可してから、ページを読み込み直してください",
  cameraFailed: "カメラを開けません",
  encoderFailed: "映像の圧縮に失敗しました",
  toFront: "前面カメラに切り替え",
  toBack: "背面カメラに切り替え",
  computer: "接続先：",
};

const statusOn = "カメラ：ON";
const statusOff = "カメラ：OFF";
const statusStopped = "カメラ：止まりました";

const maxQueuedEncodes = 2;
// A backstop only: what is in flight is held far lower by the host's acknowledgements.
const maxBufferedBytes = 192 * 1024;
const bitrates = { start: 2_500_000, max: 4_000_000, min: 250_000 };
const previewEvery = 3; // a preview needs a third of the pictures
const linkLogMillis = 5000;

const page = {
  state: document.getElementById("state"),
  computer: document.getElementById("computer"),
  error: document.getElementById("error"),
  video: document.getElementById("preview"),
  switchButton: document.getElementById("switch"),
  retryButton: document.getElementById("retry"),
  microphone: document.getElementById("microphone"),
  cameraControls: document.getElementById("camera-controls"),
  hint: document.getElementById("hint"),
};

const params = new URLSearchParams(location.search);
const forceVideoReader = params.get("reader") === "video";
// The path of browsers without an Opus encoder, forced.
const forcePcm = params.get("audio") === "pcm";
const token = decodeURIComponent(location.hash.slice(1));

// One string, so that every browser writes the line the same way into its console log.
function log(...args) {
  console.log(`orvane: ${args.join(" ")}`);
}

function showState(line) {
  page.state.textContent = line;
  document.body.dataset.state = line;
}

function showError(line) {
  page.error.textContent = line;
  page.error.hidden = !line;
  if (line) log("error", line);
}

// ---- The connection ---------------------------------------------------------------------------

let socket = null;
let proven = false;
let reconnectDelay = 1000;
let reconnectTimer = 0;
let demand = Demand.idle;

function connect() {
  clearTimeout(reconnectTimer);
  proven = false;
  showState(text.waiting);
  const ws = new WebSocket(`wss://${location.host}/ws`);
  ws.binaryType = "arraybuffer";
  socket = ws;
  ws.onmessage = (event) => {
    if (ws !== socket || !(event.data instanceof ArrayBuffer)) return;
    const bytes = new Uint8Array(event.data);
    if (!proven) {
      proveToken(ws, bytes);
    } else {
      const message = decodeMessage(bytes);
      if (message && message.kind === Kind.pictureAck) {
        const count = pictureAckCount(message);
        if (count !== null) encoding.acknowledged(count);
      } else if (message && message.kind === Kind.demand && message.payload.length === 1) {
        applyDemand(message.payload[0]);
      } else if (message && message.kind === Kind.microphoneDemand && message.payload.length === 1) {
        applyMicrophoneDemand(message.payload[0] === 1);
      }
    }
  };
  ws.onclose = (event) => {
    if (ws !== socket) return;
    socket = null;
    const wasProven = proven;
    proven = false;
    log("closed", event.code, event.reason);
    applyMicrophoneDemand(false);
    applyDemand(Demand.idle, false);
    if (event.code === 1008) {
      showState(text.waiting);
      showError(text.wrongToken);
      return;
    }
    if (event.code === 4001) {
      // Coming back by itself would take the camera back from the tablet that just took it.
      showState(text.replaced);
      page.retryButton.hidden = false;
      return;
    }
    if (wasProven) reconnectDelay = 1000;
    reconnectTimer = setTimeout(connect, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, 15000);
  };
}

async function proveToken(ws, bytes) {
  const challenge = parseChallenge(bytes);
  if (!challenge) {
    ws.close();
    return;
  }
  page.computer.textContent = text.computer + challenge.computerName;
  const answer = await answerChallenge(token, challenge.nonce);
  if (ws !== socket) return;
  ws.send(answer);
  proven = true;
  encoding.connected();
  showError("");
  showState(text.connected);
  log("connected to", challenge.computerName);
}

function socketOpen() {
  return socket !== null && proven && socket.readyState === WebSocket.OPEN;
}

function send(bytes) {
  if (socketOpen()) socket.send(bytes);
}

// ---- Demand -----------------------------------------------------------------------------------

function applyDemand(value, connected = true) {
  const before = demand;
  demand = value === Demand.meeting || value === Demand.preview ? value : Demand.idle;
  log("demand", demand);
  if (demand === Demand.idle) {
    if (connected) showState(text.connected);
    if (camera.running()) {
      camera.stop();
      if (connected) send(encodeStatus(statusOff));
    }
    releaseUnwanted();
    return;
  }
  showState(demand === Demand.meeting ? text.streaming : text.previewing);
  if (before === Demand.idle) {
    encoding.startOfStream();
  }
  holdWakeLock();
  camera.start();
}

// Whether some app on the computer records from the microphone that this page feeds.
function applyMicrophoneDemand(recording) {
  if (recording === microphone.wanted) return;
  log("microphone demand", recording ? 1 : 0);
  microphone.setWanted(recording);
  if (!recording) {
    releaseUnwanted();
    return;
  }
  holdWakeLock();
  // Before the camera ever opened: the microphone alone. A camera that is opening asks for it.
  if (microphone.wantsAsking() && !camera.starting) microphone.askAlone().then(releaseUnwanted);
}

// Neither pictures nor sound wanted: every track goes, and the screen may sleep. While one of
// them is wanted the audio track stays, so that the other's coming back asks nothing.
function releaseUnwanted() {
  if (demand !== Demand.idle || microphone.wanted) return;
  microphone.release();
  releaseWakeLock();
}

// ---- Camera -----------------------------------------------------------------------------------

let facing = "environment";

const camera = {
  stream: null,
  starting: false,
  generation: 0,
  running() {
    return this.stream !== null || this.starting;
  },
  async start() {
    if (this.running()) return;
    this.starting = true;
    const generation = ++this.generation;
    // The first time, the microphone is asked for with the camera: one prompt for both, before
    // any call, never one in the middle of it.
    const withAudio = microphone.wantsAsking();
    if (withAudio) microphone.asking();
    const { stream: opened, failure } = await openCamera(withAudio);
    if (!opened) {
      this.starting = false;
      const denied = failure && (failure.name === "NotAllowedError" || failure.name === "SecurityError");
      showError(denied ? text.cameraDenied : `${text.cameraFailed}（${failure && failure.name}）`);
      send(encodeStatus(`${statusStopped}（${denied ? "許可がありません" : "開けません"}）`));
      // The microphone may still be wanted on its own.
      if (microphone.wanted && microphone.wantsAsking()) microphone.askAlone().then(releaseUnwanted);
      return;
    }
    this.starting = false;
    const [audio] = opened.getAudioTracks();
    if (audio) microphone.received(audio);
    else if (withAudio && microphone.permission === "asking") microphone.refused({ name: "NotFoundError" });
    // The preview and the encoder see the pictures only; the audio track is the microphone's.
    const stream = new MediaStream(opened.getVideoTracks());
    if (generation !== this.generation || demand === Demand.idle) {
      stream.getTracks().forEach((track) => track.stop());
      releaseUnwanted();
      return;
    }
    this.stream = stream;
    const [track] = stream.getVideoTracks();
    track.onended = () => {
      if (this.stream !== stream) return;
      this.stop();
      send(encodeStatus(statusStopped));
    };
    page.video.srcObject = stream;
    page.video.play().catch(() => {});
    showCameraControls(track, page.cameraControls, log);
    const settings = track.getSettings();
    log("camera", settings.width, settings.height, Math.round(settings.frameRate), forceVideoReader ? "video" : "processor");
    send(encodeStatus(statusOn));
    readPictures(stream, track, generation);
  },
  stop() {
    this.generation++;
    this.starting = false;
    if (this.stream) {
      this.stream.getTracks().forEach((track) => track.stop());
      log("camera stopped");
    }
    this.stream = null;
    page.video.srcObject = null;
    showCameraControls(null, page.cameraControls, log);
  },
};

// { stream, failure }: the camera, with the microphone when `withAudio`. Refused or missing, it
// may be the microphone alone that failed: then the camera is asked for without it, and the
// microphone learns why it is left out.
async function openCamera(withAudio) {
  const video = {
    facingMode: { ideal: facing },
    width: { ideal: 1280 },
    height: { ideal: 720 },
    frameRate: { ideal: 30 },
    // Asks to move the camera too, where the browser guards zoom behind that permission.
    zoom: true,
  };
  let first;
  try {
    return { stream: await navigator.mediaDevices.getUserMedia({ audio: withAudio ? audioConstraints : false, video }) };
  } catch (error) {
    if (!withAudio) return { stream: null, failure: error };
    first = error;
  }
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: false, video });
    microphone.refused(first);
    return { stream };
  } catch (error) {
    microphone.notAsked();
    return { stream: null, failure: error };
  }
}

// MediaStreamTrackProcessor where the browser has it; else each picture of a <video> element.
function readPictures(stream, track, generation) {
  const current = () => generation === camera.generation;
  if (!forceVideoReader && typeof MediaStreamTrackProcessor === "function") {
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    (async () => {
      while (current()) {
        const { value, done } = await reader.read();
        if (done) break;
        encoding.offer(value);
      }
      reader.cancel().catch(() => {});
    })();
    return;
  }
  const video = page.video;
  const next = () => {
    if (!current()) return;
    video.requestVideoFrameCallback(() => {
      if (!current()) return;
      // Just after the camera is opened again the element may name a picture it cannot hand out
      // yet (InvalidStateError): that one is skipped, and reading goes on with the next.
      try {
        if (video.videoWidth > 0) {
          encoding.offer(new VideoFrame(video, { timestamp: Math.round(performance.now() * 1000) }));
        }
      } catch (error) {
        if (error.name !== "InvalidStateError") throw error;
      }
      next();
    });
  };
  next();
}

// ---- Encoding ---------------------------------------------------------------------------------

function codecsFor(width, height) {
  const level = width * height > 1280 * 720 ? "28" : "1F";
  return [`avc1.42E0${level}`, `avc1.4D40${level}`, `avc1.6400${level}`];
}

const encoding = {
  encoder: null,
  config: null,
  link: new LinkControl(bitrates),
  lastLinkLog: 0,
  lastKey: 0,
  forceKey: true,
  sentSets: null,
  pictures: 0,
  configuring: false,

  // A new connection or a new start: the host needs params and a key picture first.
  startOfStream() {
    this.sentSets = null;
    this.forceKey = true;
  },

  // A proven connection: its pictures are counted afresh, and a host that just met this page
  // learns at once that the link holds it back.
  connected() {
    this.link.reset(performance.now());
    this.startOfStream();
    if (this.link.weak) send(encodeLinkReport(true, this.link.bitrate));
  },

  // The host has handled `count` pictures of this connection.
  acknowledged(count) {
    const now = performance.now();
    const wasWeak = this.link.weak;
    if (this.link.acknowledged(count, now)) this.setBitrate(this.link.bitrate);
    if (now - this.lastLinkLog >= linkLogMillis) {
      this.lastLinkLog = now;
      log("link", this.link.describe(now));
    }
    if (this.link.weak !== wasWeak) {
      log("link", this.link.weak ? "weak" : "good", this.link.bitrate);
      send(encodeLinkReport(this.link.weak, this.link.bitrate));
    }
  },

  async configure(width, height) {
    this.configuring = true;
    for (const codec of codecsFor(width, height)) {
      const config = {
        codec, width, height, bitrate: this.link.bitrate, framerate: 30, latencyMode: "realtime",
        bitrateMode: "variable", avc: { format: "annexb" },
      };
      const { supported } = await VideoEncoder.isConfigSupported(config).catch(() => ({ supported: false }));
      if (!supported) continue;
      if (!this.encoder || this.encoder.state === "closed") {
        this.encoder = new VideoEncoder({
          output: (chunk) => this.output(chunk),
          error: (error) => {
            showError(`${text.encoderFailed}（${error.message}）`);
            this.encoder = null;
            this.config = null;
          },
        });
      }
      this.encoder.configure(config);
      this.config = config;
      this.forceKey = true;
      this.configuring = false;
      log("encoder", codec, width, height, this.link.bitrate);
      return;
    }
    this.configuring = false;
    showError(text.noEncoder);
  },

  offer(frame) {
    const now = performance.now();
    const streaming = demand !== Demand.idle && proven && socket;
    this.pictures++;
    if (!streaming || this.configuring || (demand === Demand.preview && this.pictures % previewEvery !== 0)) {
      frame.close();
      return;
    }
    const width = frame.displayWidth & ~1;
    const height = frame.displayHeight & ~1;
    if (!this.encoder || !this.config || this.config.width !== width || this.config.height !== height) {
      frame.close();
      this.configure(width, height);
      return;
    }
    // A phone that cannot encode as fast as its camera takes fewer pictures; that says nothing
    // about the link.
    if (this.encoder.encodeQueueSize > maxQueuedEncodes || socket.bufferedAmount > maxBufferedBytes) {
      frame.close();
      return;
    }
    const { encode, key } = this.link.offer(now);
    if (!encode) {
      frame.close();
      return;
    }
    if (key) this.forceKey = true;
    const keyFrame = this.forceKey || now - this.lastKey >= this.link.keyInterval();
    if (keyFrame) {
      this.forceKey = false;
      this.lastKey = now;
    }
    this.encoder.encode(frame, { keyFrame });
    frame.close();
  },

  // The encoder takes a new rate in place; a key picture would only cost the link more.
  setBitrate(value) {
    if (!this.encoder || !this.config || this.encoder.state !== "configured") return;
    this.config = { ...this.config, bitrate: value };
    this.encoder.configure(this.config);
    log("bitrate", value, this.link.frameRate());
  },

  output(chunk) {
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    const { parameterSets, accessUnit } = toAccessUnit(bytes);
    if (parameterSets.length >= 2 && !sameSets(parameterSets, this.sentSets)) {
      send(encodeMessage(Kind.params, encodeParameterSets(parameterSets)));
      this.sentSets = parameterSets;
    }
    if (!this.sentSets) {
      this.forceKey = true; // nothing the host could decode yet
      return;
    }
    if (demand === Demand.idle || accessUnit.length === 0 || !socketOpen()) return;
    const message = encodeMessage(demand === Demand.meeting ? Kind.frame : Kind.previewFrame, accessUnit);
    send(message);
    this.link.sent(message.byteLength, performance.now());
  },
};

// ---- Screen Wake Lock -------------------------------------------------------------------------

// One request at a time; a lock that arrives after the demand went idle is let go at once, and
// the release of an old lock never clears a newer one.
const wake = { lock: null, asking: false, wanted: false };

function holdWakeLock() {
  wake.wanted = true;
  if (wake.lock || wake.asking || !("wakeLock" in navigator) || document.visibilityState !== "visible") return;
  wake.asking = true;
  navigator.wakeLock.request("screen").catch(() => null).then((lock) => {
    wake.asking = false;
    if (!lock) return;
    if (!wake.wanted) {
      lock.release().catch(() => {});
      return;
    }
    wake.lock = lock;
    lock.addEventListener("release", () => {
      if (wake.lock === lock) wake.lock = null;
    });
  });
}

function releaseWakeLock() {
  wake.wanted = false;
  if (wake.lock) wake.lock.release().catch(() => {});
  wake.lock = null;
}

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && (demand !== Demand.idle || microphone.wanted)) holdWakeLock();
});

// ---- Microphone -------------------------------------------------------------------------------

const microphone = new Microphone({
  send,
  connected: socketOpen,
  bufferedAmount: () => (socket ? socket.bufferedAmount : 0),
  status: (line) => send(encodeStatus(line)),
  log,
}, page.microphone, { forcePcm });

// ---- Start ------------------------------------------------------------------------------------

uprightHint(page.video, page.hint, log);

page.switchButton.textContent = text.toFront;
page.switchButton.addEventListener("click", () => {
  facing = facing === "environment" ? "user" : "environment";
  page.switchButton.textContent = facing === "environment" ? text.toFront : text.toBack;
  if (camera.running()) {
    camera.stop();
    encoding.forceKey = true;
    camera.start();
  }
});
page.retryButton.addEventListener("click", () => {
  page.retryButton.hidden = true;
  reconnectDelay = 1000;
  connect();
});

function start() {
  showState(text.waiting);
  if (!token) {
    showError(text.noToken);
    return;
  }
  if (typeof VideoEncoder !== "function" || typeof VideoFrame !== "function") {
    showError(text.noEncoder);
    return;
  }
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    showError(text.noCamera);
    return;
  }
  connect();
}

start();
