// What the phone's camera offers beyond the picture: zoom, the light and the focus mode, each
// shown only where the track's getCapabilities() names it. And a word once per page load when
// the picture stands upright, which the computer can only show with bars beside it.

const text = {
  zoom: "ズーム",
  torch: "ライト",
  torchOn: "ライト：ON",
  torchOff: "ライト：OFF",
  focus: "ピント",
  focusModes: { continuous: "自動（動きに合わせる）", "single-shot": "一度だけ合わせる", manual: "固定" },
  upright: "横向きにすると画面いっぱいに映ります",
};

const hintMillis = 6000;

// One change at a time: a slider moved quickly applies its newest value once the change before
// it is done, rather than queueing every step.
function applier(track, log) {
  let busy = false;
  let next = null;
  const run = async () => {
    busy = true;
    while (next) {
      const constraint = next;
      next = null;
      try {
        await track.applyConstraints({ advanced: [constraint] });
      } catch (error) {
        log("camera control refused", JSON.stringify(constraint), error && error.name);
      }
    }
    busy = false;
  };
  return (constraint) => {
    next = { ...next, ...constraint };
    if (!busy) run();
  };
}

function labelled(label, control) {
  const row = document.createElement("label");
  row.className = "control";
  const name = document.createElement("span");
  name.textContent = label;
  row.append(name, control);
  return row;
}

// Fills `box` with the controls `track` offers; empty and hidden when it offers none.
export function showCameraControls(track, box, log) {
  box.replaceChildren();
  box.hidden = true;
  if (!track || typeof track.getCapabilities !== "function") return;
  const capabilities = track.getCapabilities();
  const settings = track.getSettings();
  const apply = applier(track, log);
  const offered = [];

  const zoom = capabilities.zoom;
  if (zoom && typeof zoom.min === "number" && typeof zoom.max === "number" && zoom.max > zoom.min) {
    const slider = document.createElement("input");
    slider.type = "range";
    slider.id = "zoom";
    slider.min = String(zoom.min);
    slider.max = String(zoom.max);
    slider.step = String(zoom.step > 0 ? zoom.step : (zoom.max - zoom.min) / 100);
    slider.value = String(typeof settings.zoom === "number" ? settings.zoom : zoom.min);
    slider.addEventListener("input", () => apply({ zoom: Number(slider.value) }));
    box.append(labelled(text.zoom, slider));
    offered.push("zoom");
  }

  // Some browsers name the light as a boolean, some as the list of values it may take.
  const torch = capabilities.torch;
  if (torch === true || (Array.isArray(torch) && torch.includes(true))) {
    const button = document.createElement("button");
    button.type = "button";
    button.id = "torch";
    let on = settings.torch === true;
    const show = () => {
      button.textContent = on ? text.torchOn : text.torchOff;
      button.setAttribute("aria-pressed", String(on));
    };
    show();
    button.addEventListener("click", () => {
      on = !on;
      show();
      apply({ torch: on });
    });
    box.append(labelled(text.torch, button));
    offered.push("torch");
  }

  const modes = Array.isArray(capabilities.focusMode)
    ? capabilities.focusMode.filter((mode) => mode in text.focusModes)
    : [];
  if (modes.length > 1) {
    const select = document.createElement("select");
    select.id = "focus";
    for (const mode of modes) {
      const option = document.createElement("option");
      option.value = mode;
      option.textContent = text.focusModes[mode];
      select.append(option);
    }
    if (modes.includes(settings.focusMode)) select.value = settings.focusMode;
    select.addEventListener("change", () => apply({ focusMode: select.value }));
    box.append(labelled(text.focus, select));
    offered.push("focus");
  }

  box.hidden = offered.length === 0;
  log("controls", offered.join(",") || "none");
}

// The hint about turning the phone: shown once per page load, the first time the picture stands
// upright, and gone after a few seconds or as soon as the picture lies.
export function uprightHint(video, hint, log) {
  let shown = false;
  let timer = 0;
  const hide = () => {
    clearTimeout(timer);
    hint.hidden = true;
  };
  const check = () => {
    const upright = video.videoHeight > video.videoWidth;
    if (!upright) {
      if (!hint.hidden) hide();
      return;
    }
    if (shown) return;
    shown = true;
    hint.textContent = text.upright;
    hint.hidden = false;
    log("hint upright");
    timer = setTimeout(hide, hintMillis);
  };
  video.addEventListener("resize", check);
  video.addEventListener("loadedmetadata", check);
  // Turning the phone is what the hint asks for: it goes at once, whatever the picture says yet.
  if (screen.orientation) screen.orientation.addEventListener("change", hide);
  window.addEventListener("orientationchange", hide);
}
