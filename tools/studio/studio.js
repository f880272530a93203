// tubeflow studio: the page. It talks only to the studio that served it
// (tools/tubeflow/studio.py), which holds the token in a cookie of its own.
"use strict";

const S = {
  table: [], head: [], placementTable: [], runTable: [], features: {}, maxPlacements: 30,
  form: null, file: "", savedText: null, messages: [], units: null, selected: 0,
  runId: null, events: null, liveSet: null, livePublished: null, listing: null, set: null,
};
const DECIMAL = /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/;
const GEOMETRY_FIELDS = /^(TubeLength|ExitAngle|Hole\w*|MapSize|MapCells|AngularWindow\w*|placement \d+ \w+)$/;

// ---------------------------------------------------------------- helpers

async function api(path, body) {
  const init = { credentials: "same-origin", cache: "no-store" };
  if (body !== undefined) {
    Object.assign(init, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  }
  const response = await fetch(path, init);
  const value = await response.json().catch(() => ({ error: response.statusText }));
  if (!response.ok) throw new Error(value.error || response.statusText);
  return value;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) node.append(c);
  return node;
}

const SVGNS = "http://www.w3.org/2000/svg";
function sv(tag, attrs, text) {
  const node = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  if (text !== undefined) node.textContent = text;
  return node;
}

const $ = (id) => document.getElementById(id);
function notice(text) { $("notice").textContent = text; }
function fieldNode(field) { return document.querySelector(`[data-field="${CSS.escape(field)}"]`); }
function number(text) { return DECIMAL.test(String(text)) ? parseFloat(text) : NaN; }
function fmt(v, digits = 4) {
  if (v === null || v === undefined || v === "") return "";
  const x = Number(v);
  if (!Number.isFinite(x)) return String(v);
  if (Number.isInteger(x) && Math.abs(x) >= 1e4 && Math.abs(x) < 1e16) return x.toLocaleString("en-GB").replace(/,/g, "\u2009");
  return Math.abs(x) >= 1e5 || (Math.abs(x) < 1e-3 && x !== 0) ? x.toExponential(digits - 1) : String(+x.toPrecision(digits));
}
function niceStep(range) {
  const raw = range / 5, power = Math.pow(10, Math.floor(Math.log10(raw)));
  return [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw);
}
function lengthUnit() { return S.units ? "mm" : "tube radii"; }
function lengthScale() { return S.units ? S.units.TubeRadius_mm : 1; }

// ---------------------------------------------------------------- the form

function kindText(p) { return p.kind.toLowerCase() + (p.unit ? ", " + p.unit : ""); }

function buildFields() {
  const fieldset = (id, parameters) => {
    const box = $(id);
    for (const p of parameters) {
      const input = p.kind === "Flag"
        ? el("input", { type: "checkbox", id: "f-" + p.name, "data-name": p.name })
        : el("input", { id: "f-" + p.name, "data-name": p.name, spellcheck: "false" });
      box.append(el("div", { class: "field", "data-field": p.name },
        el("label", { for: "f-" + p.name }, p.name), input, el("span", { class: "kind" }, kindText(p)),
        el("span", { class: "meaning" }, p.meaning), el("div", { class: "message" })));
    }
  };
  fieldset("head-fields", S.head);
  fieldset("run-fields", S.runTable);
  const count = fieldNode("ConfigurationCount").querySelector("input");
  count.readOnly = true;
  count.title = "the number of placement rows below";
  document.querySelectorAll("#form input[data-name], #form input[data-header]").forEach((input) => {
    input.addEventListener(input.type === "checkbox" ? "change" : "input", () => fromInput(input));
  });
}

function fromInput(input) {
  const f = S.form;
  if (input.dataset.header) f[input.dataset.header] = input.value;
  else if (input.type === "checkbox") f.values[input.dataset.name] = input.checked ? "1" : "0";
  else f.values[input.dataset.name] = input.value;
  changed();
}

function showForm() {
  const f = S.form;
  $("f-path").value = f.path; $("f-version").value = f.version; $("f-comment").value = f.comment;
  for (const p of S.head.concat(S.runTable)) {
    const input = $("f-" + p.name), text = f.values[p.name] ?? "";
    if (input.type === "checkbox") input.checked = number(text) === 1;
    else input.value = p.name === "ConfigurationCount" ? String(f.placements.length) : text;
  }
  showPlacements();
}

function showPlacements() {
  const f = S.form, body = document.querySelector("#placements tbody");
  body.replaceChildren();
  if (S.selected >= f.placements.length) S.selected = Math.max(0, f.placements.length - 1);
  f.placements.forEach((row, k) => {
    const cells = S.placementTable.map((p, j) => {
      const input = el("input", { value: row[j], spellcheck: "false", "aria-label": `${p.name}${k + 1}`,
        oninput: (e) => { row[j] = e.target.value; changed(); } });
      return el("td", { "data-field": `placement ${k + 1} ${p.name}` }, input);
    });
    const tr = el("tr", { class: k === S.selected ? "selected" : "" }, el("td", {}, String(k + 1)), cells,
      el("td", {},
        el("button", { type: "button", title: "draw its view from the substrate", onclick: () => { S.selected = k; showPlacements(); drawGeometry(); } }, "view"),
        el("button", { type: "button", title: "copy this placement", disabled: f.placements.length >= S.maxPlacements,
          onclick: () => { f.placements.splice(k + 1, 0, row.slice()); showPlacements(); changed(); } }, "copy"),
        el("button", { type: "button", title: "remove this placement",
          onclick: () => { f.placements.splice(k, 1); showPlacements(); changed(); } }, "remove")));
    // The engine's lines about this placement, on a row of their own below it.
    body.append(tr, el("tr", { class: "placement-messages" }, el("td", {}),
      el("td", { colspan: 4, class: "message", "data-messages": `placement ${k + 1}` })));
  });
  $("add-placement").disabled = f.placements.length >= S.maxPlacements;
  $("placement-count").textContent = `(${f.placements.length} of at most ${S.maxPlacements})`;
  $("f-ConfigurationCount").value = String(f.placements.length);
  const view = $("view-placement");
  view.replaceChildren(...f.placements.map((_, k) => el("option", { value: k, selected: k === S.selected }, String(k + 1))));
  showMessages();
}

function changed() {
  $("f-ConfigurationCount").value = String(S.form.placements.length);
  drawGeometry();
  localChecks();
  scheduleCheck();
  $("check-state").textContent = "checking…";
}

// Values that are no number are marked at once; the engine checks the rest.
function localChecks() {
  const f = S.form, local = [];
  for (const p of S.head.concat(S.runTable)) {
    if (p.name === "ConfigurationCount") continue;
    if (!DECIMAL.test(f.values[p.name] ?? "")) local.push({ severity: "error", field: p.name, text: `${p.name}: not a decimal number` });
  }
  f.placements.forEach((row, k) => row.forEach((text, j) => {
    if (!DECIMAL.test(text)) local.push({ severity: "error", field: `placement ${k + 1} ${S.placementTable[j].name}`, text: "not a decimal number" });
  }));
  return local;
}

let checkTimer = null, checkSerial = 0;
function scheduleCheck() {
  clearTimeout(checkTimer);
  checkTimer = setTimeout(check, 350);
}

function formBody(extra) {
  const f = S.form;
  return Object.assign({ file: $("save-name").value || S.file || "parameters.txt", path: f.path, version: f.version,
    comment: f.comment, values: f.values, placements: f.placements }, extra || {});
}

async function check() {
  const local = localChecks();
  if (local.length) {
    S.messages = local;
    $("check-state").textContent = "a value is not a number";
    showMessages();
    return;
  }
  const serial = ++checkSerial;
  try {
    const result = await api("/api/check", formBody({ options: runOptions() }));
    if (serial !== checkSerial) return;
    S.formText = result.text;
    S.messages = result.messages;
    // A comment built from the values follows them, as tubeflow-params builds it; one of the user's stays.
    if (result.built_comment && (S.form.comment === S.builtComment || !S.form.comment.trim())) {
      S.form.comment = result.built_comment;
      $("f-comment").value = result.built_comment;
    }
    if (result.built_comment) S.builtComment = result.built_comment;
    $("check-state").textContent = result.ok ? "tubeflow --check: makes a run" : "tubeflow --check: does not make a run";
  } catch (e) {
    if (serial !== checkSerial) return;
    const m = /^(.*?)=/.exec(e.message);
    S.messages = [{ severity: "error", field: m ? m[1] : null, text: e.message }];
    $("check-state").textContent = "not written";
  }
  showMessages();
}

function showMessages() {
  document.querySelectorAll("#form .message").forEach((m) => m.replaceChildren());
  document.querySelectorAll("#form .error, #form .warning").forEach((n) => n.classList.remove("error", "warning"));
  const general = $("file-messages"), geometry = $("geometry-messages");
  general.replaceChildren(); geometry.replaceChildren();
  for (const m of S.messages) {
    const line = () => el("div", { class: m.severity }, m.text);
    const node = m.field ? fieldNode(m.field) : null;
    const placement = /^placement \d+/.exec(m.field || "");
    const target = node && (node.querySelector(".message") ||
      (placement && document.querySelector(`[data-messages="${placement[0]}"]`)));
    if (target && node.closest("#form")) {
      target.append(line());
      node.classList.add(m.severity);
    } else {
      general.append(line());
    }
    if (m.field && GEOMETRY_FIELDS.test(m.field)) geometry.append(line());
  }
  drawGeometry();
}

async function openFile(name) {
  const result = await api("/api/parameters?file=" + encodeURIComponent(name));
  S.form = result.parameters;
  S.file = result.file;
  S.savedText = result.text;
  S.formText = null;
  // The sample's comment describes the sample: a study started from it gets one built from its values.
  S.builtComment = name ? result.built_comment : result.parameters.comment;
  $("save-name").value = result.file || "parameters.txt";
  $("run-file").textContent = S.file || "(not saved yet)";
  $("study-file").textContent = S.file || "(not saved yet)";
  S.messages = result.check.messages;
  $("check-state").textContent = result.check.ok ? "tubeflow --check: makes a run" : "tubeflow --check: does not make a run";
  showForm();
  notice(name ? `opened ${name}` : "the sample parameters: save them under a name of yours");
}

async function save() {
  const name = $("save-name").value.trim();
  let result;
  try {
    result = await api("/api/save", formBody({ file: name }));
    if (!result.saved && result.exists) {
      if (!window.confirm(`${name} exists and holds other values. Overwrite it?`)) { notice("not saved"); return false; }
      result = await api("/api/save", formBody({ file: name, overwrite: true }));
    }
  } catch (e) {
    notice(`not saved: ${e.message}`);
    $("file-messages").replaceChildren(el("div", { class: "error" }, e.message));
    return false;
  }
  S.file = result.file; S.savedText = result.text;
  $("run-file").textContent = S.file;
  $("study-file").textContent = S.file;
  notice(`saved ${result.file}`);
  await refreshListing();
  return true;
}

// ---------------------------------------------------------------- geometry

// A tube-frame point's position in the substrate frame of a placement (the
// engine's transform, angles in degrees), and the inverse.
function frameOf(g, placement) {
  const [angle, tilt, distance] = placement;
  const t1 = (g.alpha + angle) * Math.PI / 180, t2 = tilt * Math.PI / 180 + Math.PI;
  return { s1: Math.sin(t1), c1: Math.cos(t1), s2: Math.sin(t2), c2: Math.cos(t2), d: distance, L: g.L };
}
function toSubstrate(f, p) {
  const qx = p[0], qy = p[1], qz = p[2] - f.L;
  const rx = f.c1 * qx + f.s1 * qz, ry = qy, rz = f.c1 * qz - f.s1 * qx - f.d;
  return [-(f.c2 * rx + f.s2 * rz), -ry, f.c2 * rz - f.s2 * rx];
}
function toTube(f, s) {
  const u = -s[0], w = s[2];
  const rx = f.c2 * u - f.s2 * w, rz = f.s2 * u + f.c2 * w + f.d, ry = -s[1];
  return [f.c1 * rx - f.s1 * rz, ry, f.s1 * rx + f.c1 * rz + f.L];
}

function geometryValues() {
  const v = S.form.values, n = (name) => number(v[name]);
  const g = { L: n("TubeLength"), alpha: n("ExitAngle"), hole: number(v.HoleEnabled) === 1, zh: n("HolePosition"),
    beta: n("HoleAngle"), rh: n("HoleRadius"), size: n("MapSize"), cells: Math.trunc(n("MapCells")),
    wy: Math.trunc(n("AngularWindowOffsetY")), wx: Math.trunc(n("AngularWindowOffsetX")), ws: Math.trunc(n("AngularWindowSize")),
    placements: S.form.placements.map((row) => row.map(number)) };
  g.ok = [g.L, g.alpha, g.size].every(Number.isFinite) && g.L >= 0 && Math.abs(g.alpha) < 90;
  g.t = Math.tan(g.alpha * Math.PI / 180);
  return g;
}

function cutPlacements() {
  const cut = new Set();
  for (const m of S.messages) {
    const match = /^placement (\d+) Distance$/.exec(m.field || "");
    if (match && m.severity === "warning") cut.add(Number(match[1]) - 1);
  }
  return cut;
}

// A view box of world coordinates onto an SVG: x to the right, y up.
function viewport(svg, box) {
  const W = 520, H = 420, margin = 42;
  const k = Math.min((W - 2 * margin) / (box.x1 - box.x0 || 1), (H - 2 * margin) / (box.y1 - box.y0 || 1));
  const ox = margin + ((W - 2 * margin) - k * (box.x1 - box.x0)) / 2;
  const oy = margin + ((H - 2 * margin) - k * (box.y1 - box.y0)) / 2;
  return { X: (x) => ox + (x - box.x0) * k, Y: (y) => oy + (box.y1 - y) * k, k, box, svg };
}

function axes(v, xName, yName) {
  const s = lengthScale(), { box, svg } = v;
  const g = sv("g", { class: "axes" });
  const step = niceStep(Math.max(box.x1 - box.x0, box.y1 - box.y0) * s) / s;
  for (let x = Math.ceil(box.x0 / step) * step; x <= box.x1 + 1e-9; x += step) {
    g.append(sv("line", { x1: v.X(x), x2: v.X(x), y1: v.Y(box.y0), y2: v.Y(box.y1), stroke: "#eef", "stroke-width": 1 }));
    g.append(sv("text", { x: v.X(x), y: v.Y(box.y0) + 14, "text-anchor": "middle", fill: "#556" }, fmt(x * s, 3)));
  }
  for (let y = Math.ceil(box.y0 / step) * step; y <= box.y1 + 1e-9; y += step) {
    g.append(sv("line", { x1: v.X(box.x0), x2: v.X(box.x1), y1: v.Y(y), y2: v.Y(y), stroke: "#eef", "stroke-width": 1 }));
    g.append(sv("text", { x: v.X(box.x0) - 4, y: v.Y(y) + 4, "text-anchor": "end", fill: "#556" }, fmt(y * s, 3)));
  }
  g.append(sv("text", { x: 260, y: 414, "text-anchor": "middle", fill: "#334" }, `${xName} (${lengthUnit()})`));
  g.append(sv("text", { x: 12, y: 210, transform: "rotate(-90 12 210)", "text-anchor": "middle", fill: "#334" }, `${yName} (${lengthUnit()})`));
  svg.append(g);
}

function polyline(v, points, attrs) {
  return sv("polyline", Object.assign({ points: points.map(([x, y]) => `${v.X(x).toFixed(1)},${v.Y(y).toFixed(1)}`).join(" "), fill: "none" }, attrs));
}

function drawGeometry() {
  if (!S.form) return;
  const side = $("side-view"), face = $("substrate-view");
  side.replaceChildren(); face.replaceChildren();
  const g = geometryValues();
  if (!g.ok) {
    for (const svg of [side, face]) svg.append(sv("text", { x: 260, y: 210, "text-anchor": "middle", fill: "#a40000" }, "TubeLength, ExitAngle or MapSize cannot be drawn"));
    return;
  }
  drawSide(side, g);
  drawFromSubstrate(face, g);
}

function substrateEnds(g, placement) {
  const f = frameOf(g, placement);
  return [toTube(f, [-g.size / 2, 0, 0]), toTube(f, [g.size / 2, 0, 0]), toTube(f, [0, 0, 0])];
}

function drawSide(svg, g) {
  const cut = cutPlacements();
  const xs = [-1, 1], zs = [0, g.L + Math.abs(g.t), g.L - Math.abs(g.t)];
  const drawn = g.placements.filter((p) => p.every(Number.isFinite));
  const ends = g.placements.map((p) => (p.every(Number.isFinite) ? substrateEnds(g, p) : null));
  for (const e of ends) if (e) for (const p of e) { xs.push(p[0]); zs.push(p[2]); }
  const box = { x0: Math.min(...xs) - 0.5, x1: Math.max(...xs) + 0.5, y0: Math.min(...zs) - 0.5, y1: Math.max(...zs) + 0.5 };
  const v = viewport(svg, box);
  axes(v, "x", "z along the tube");
  const top = g.L + g.t, low = g.L - g.t;
  svg.append(polyline(v, [[0, box.y0], [0, box.y1]], { stroke: "#999", "stroke-dasharray": "6 3 1 3" }));
  svg.append(polyline(v, [[-1, 0], [1, 0]], { stroke: "#888", "stroke-dasharray": "2 3", "stroke-width": 2 }));
  // The wall at x = +1, with the hole's gap, and the wall at x = -1.
  if (g.hole && [g.zh, g.rh, g.beta].every(Number.isFinite)) {
    const a = Math.max(0, g.zh - g.rh), b = Math.min(top, g.zh + g.rh);
    svg.append(polyline(v, [[1, 0], [1, a]], { stroke: "#111", "stroke-width": 3 }));
    svg.append(polyline(v, [[1, b], [1, top]], { stroke: "#111", "stroke-width": 3 }));
    svg.append(polyline(v, [[1, a], [1, b]], { stroke: "#2a9d3a", "stroke-width": 5, class: "hole" }));
    const tb = Math.tan(g.beta * Math.PI / 180);
    svg.append(polyline(v, [[0, g.zh], [2.2, g.zh + 2.2 * tb]], { stroke: "#2a9d3a", "stroke-dasharray": "5 3" }));
  } else {
    svg.append(polyline(v, [[1, 0], [1, top]], { stroke: "#111", "stroke-width": 3 }));
  }
  svg.append(polyline(v, [[-1, 0], [-1, low]], { stroke: "#111", "stroke-width": 3 }));
  svg.append(polyline(v, [[-1, low], [1, top]], { stroke: "#d62728", "stroke-width": 3, class: "exit-face" }));
  ends.forEach((e, k) => {
    if (!e) return;
    const colour = cut.has(k) ? "#d00000" : k === S.selected ? "#5b2a86" : "#9467bd";
    svg.append(polyline(v, [[0, g.L], [e[2][0], e[2][2]]], { stroke: colour, "stroke-dasharray": "3 3", "stroke-width": 0.8 }));
    svg.append(polyline(v, [[e[0][0], e[0][2]], [e[1][0], e[1][2]]], { stroke: colour, "stroke-width": k === S.selected ? 6 : 4, class: "placement" }));
    svg.append(sv("text", { x: v.X(e[1][0]) + 4, y: v.Y(e[1][2]) - 3, fill: colour, "font-weight": 600 }, String(k + 1) + (cut.has(k) ? " cuts the tube" : "")));
  });
  svg.append(sv("text", { x: 50, y: 16, fill: "#d62728" }, "exit face"));
  svg.append(sv("text", { x: 120, y: 16, fill: "#9467bd" }, "substrates (numbered)"));
  if (g.hole) svg.append(sv("text", { x: 260, y: 16, fill: "#2a9d3a" }, "hole and its axis"));
  if (!drawn.length) svg.append(sv("text", { x: 260, y: 30, "text-anchor": "middle", fill: "#667" }, "no placement"));
}

function regionBounds() {
  const region = $("run-region").value.trim() || $("res-region").value.trim();
  const centre = number($("run-centre").value) || number($("res-centre").value);
  if (region) {
    const r = region.split(",").map(number);
    if (r.length === 4 && r.every(Number.isFinite)) return r;
  }
  return Number.isFinite(centre) && centre > 0 ? [-centre / 2, centre / 2, -centre / 2, centre / 2] : null;
}

function drawFromSubstrate(svg, g) {
  const k = S.selected, placement = g.placements[k];
  if (!placement || !placement.every(Number.isFinite)) {
    svg.append(sv("text", { x: 260, y: 210, "text-anchor": "middle", fill: "#667" }, "no placement to view from"));
    return;
  }
  const f = frameOf(g, placement), ring = [];
  for (let i = 0; i <= 72; i++) ring.push(2 * Math.PI * i / 72);
  const inlet = ring.map((p) => toSubstrate(f, [Math.cos(p), Math.sin(p), 0]));
  const exit = ring.map((p) => toSubstrate(f, [Math.cos(p), Math.sin(p), g.L + Math.cos(p) * g.t]));
  const half = g.size / 2;
  const pts = inlet.concat(exit, [[-half, -half], [half, half]]);
  const box = { x0: Math.min(...pts.map((p) => p[0])) - 0.3, x1: Math.max(...pts.map((p) => p[0])) + 0.3,
    y0: Math.min(...pts.map((p) => p[1])) - 0.3, y1: Math.max(...pts.map((p) => p[1])) + 0.3 };
  const v = viewport(svg, box);
  axes(v, "x of the map", "y of the map");
  svg.append(sv("rect", { x: v.X(-half), y: v.Y(half), width: v.k * g.size, height: v.k * g.size, fill: "#f1ecf7", stroke: "#9467bd", class: "map-square" }));
  if (g.cells > 0 && Number.isFinite(g.ws)) {
    const cell = g.size / g.cells, h = Math.trunc(g.ws / 2), c = g.wx + Math.trunc(g.cells / 2), r = g.wy + Math.trunc(g.cells / 2);
    const x0 = -half + Math.max(c - h, 0) * cell, x1 = -half + Math.min(c + h + 1, g.cells) * cell;
    const y0 = -half + Math.max(r - h, 0) * cell, y1 = -half + Math.min(r + h + 1, g.cells) * cell;
    if (x1 > x0 && y1 > y0) svg.append(sv("rect", { x: v.X(x0), y: v.Y(y1), width: v.k * (x1 - x0), height: v.k * (y1 - y0), fill: "none", stroke: "#e08a00", "stroke-dasharray": "4 2" }));
  }
  const region = regionBounds();
  if (region) svg.append(sv("rect", { x: v.X(region[0]), y: v.Y(region[3]), width: v.k * (region[1] - region[0]), height: v.k * (region[3] - region[2]), fill: "none", stroke: "#1f77b4", "stroke-width": 2, class: "region" }));
  // Generators of the wall, then the rims; what lies at or below the substrate plane in red.
  for (let i = 0; i < 72; i += 6) {
    svg.append(polyline(v, [inlet[i], exit[i]], { stroke: "#bbb", "stroke-width": 0.7 }));
  }
  const below = (p) => p[2] <= 0;
  svg.append(polyline(v, inlet, { stroke: inlet.some(below) ? "#d00000" : "#111", "stroke-width": 2 }));
  svg.append(polyline(v, exit, { stroke: exit.some(below) ? "#d00000" : "#d62728", "stroke-width": 2.5, class: "exit-face" }));
  if (g.hole && [g.zh, g.rh, g.beta].every(Number.isFinite) && g.rh < 1) {
    const cb = Math.cos(g.beta * Math.PI / 180);
    const outline = ring.map((p) => {
      const y = g.rh * Math.cos(p);
      return toSubstrate(f, [Math.sqrt(1 - y * y), y, g.zh + g.rh * Math.sin(p) / cb]);
    });
    svg.append(polyline(v, outline, { stroke: "#2a9d3a", "stroke-width": 2, class: "hole" }));
  }
  svg.append(sv("text", { x: 50, y: 16, fill: "#9467bd" }, `map of placement ${k + 1}`));
  svg.append(sv("text", { x: 170, y: 16, fill: "#e08a00" }, "angular window"));
  if (region) svg.append(sv("text", { x: 270, y: 16, fill: "#1f77b4" }, "region"));
  svg.append(sv("text", { x: 330, y: 16, fill: "#d62728" }, "exit rim"));
  if (cutPlacements().has(k)) svg.append(sv("text", { x: 260, y: 32, "text-anchor": "middle", fill: "#d00000" }, "the substrate plane cuts the tube: see the warning below"));
}

// ---------------------------------------------------------------- maps

const COLOURS = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];
function colour(t) {
  t = Math.min(1, Math.max(0, t)) * (COLOURS.length - 1);
  const i = Math.min(Math.floor(t), COLOURS.length - 2), u = t - i, a = COLOURS[i], b = COLOURS[i + 1];
  return [0, 1, 2].map((j) => Math.round(a[j] + (b[j] - a[j]) * u));
}

// Contours at a quarter, a half and three quarters of the top of the scale,
// over the map smoothed by its 3 x 3 neighbourhood: the edges between cells
// on either side of each level.
function drawContours(ctx, m, top, px) {
  const n = m.cells, at = (r, c) => m.flux[r * n + c] || 0, smooth = new Float64Array(n * n);
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) {
    let sum = 0, count = 0;
    for (let dr = -1; dr <= 1; dr++) for (let dc = -1; dc <= 1; dc++) {
      const rr = r + dr, cc = c + dc;
      if (rr >= 0 && rr < n && cc >= 0 && cc < n) { sum += at(rr, cc); count++; }
    }
    smooth[r * n + c] = sum / count;
  }
  ctx.setLineDash([]); ctx.lineWidth = 1;
  for (const [level, style] of [[0.25, "rgba(255,255,255,0.55)"], [0.5, "rgba(255,255,255,0.8)"], [0.75, "#fff"]]) {
    const v = level * top;
    ctx.strokeStyle = style;
    ctx.beginPath();
    for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) {
      const here = smooth[r * n + c] >= v, y = (n - 1 - r) * px, x = c * px;
      if (c + 1 < n && here !== (smooth[r * n + c + 1] >= v)) { ctx.moveTo(x + px, y); ctx.lineTo(x + px, y + px); }
      if (r + 1 < n && here !== (smooth[(r + 1) * n + c] >= v)) { ctx.moveTo(x, y); ctx.lineTo(x + px, y); }
    }
    ctx.stroke();
  }
}

function mapCanvas(m, top, region, contours) {
  const n = m.cells, px = Math.max(1, Math.floor(220 / n)), canvas = el("canvas", { width: n * px, height: n * px });
  const ctx = canvas.getContext("2d"), image = ctx.createImageData(n * px, n * px);
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) {
    const value = m.flux[r * n + c] || 0, rgb = colour(top > 0 ? value / top : 0);
    for (let dy = 0; dy < px; dy++) for (let dx = 0; dx < px; dx++) {
      const i = (((n - 1 - r) * px + dy) * n * px + c * px + dx) * 4;  // row 0 holds the lowest y
      image.data[i] = rgb[0]; image.data[i + 1] = rgb[1]; image.data[i + 2] = rgb[2]; image.data[i + 3] = 255;
    }
  }
  ctx.putImageData(image, 0, 0);
  if (contours && top > 0) drawContours(ctx, m, top, px);
  if (region) {
    const k = (n * px) / m.size, h = m.size / 2;
    ctx.strokeStyle = "#fff"; ctx.lineWidth = 2; ctx.setLineDash([5, 3]);
    ctx.strokeRect((region[0] + h) * k, (h - region[3]) * k, (region[1] - region[0]) * k, (region[3] - region[2]) * k);
  }
  return canvas;
}

function drawMaps(box, set, ownScale, region, contours) {
  box.replaceChildren();
  if (!set.maps.length) { box.append(el("div", { class: "dim" }, "no map yet")); return; }
  const peaks = set.maps.map((m) => Math.max(0, ...m.flux.map((x) => x || 0)));
  const shared = Math.max(...peaks);
  const s = lengthScale();
  set.maps.forEach((m, i) => {
    const p = set.params.Configurations[m.placement - 1] || {};
    const top = ownScale ? peaks[i] : shared;
    box.append(el("div", { class: "map", "data-placement": m.placement },
      el("div", { class: "title" }, `Placement ${m.placement}: angle ${fmt(p.PlacementAngle)}°, tilt ${fmt(p.TiltAngle)}°, distance ${fmt(p.Distance * s)} ${lengthUnit()}`),
      mapCanvas(m, top, region, contours),
      el("div", { class: "dim" }, `flux coefficient 0 (dark) to ${fmt(top, 3)} (bright)${contours ? ", contours at 1/4, 1/2, 3/4 of it" : ""}; map ${fmt(m.size * s)} ${lengthUnit()} a side, y up; landed ${fmt(m.landed, 6)}`)));
  });
}

function drawProfiles(box, set) {
  if (S.profileChart) { S.profileChart.destroy(); S.profileChart = null; }
  box.replaceChildren();
  if (!set.maps.length) return;
  if (window.Chart) return drawProfilesChart(box, set);
  const svg = sv("svg", { viewBox: "0 0 620 260", width: 620, height: 260, role: "img", "aria-label": "profiles" });
  const series = set.maps.map((m) => {
    const n = m.cells, r = Math.floor(n / 2), cell = m.size / n;
    return Array.from({ length: n }, (_, c) => [-m.size / 2 + (c + 0.5) * cell, m.flux[r * n + c] || 0]);
  });
  const all = series.flat(), top = Math.max(1e-12, ...all.map((p) => p[1]));
  const x0 = Math.min(...all.map((p) => p[0])), x1 = Math.max(...all.map((p) => p[0]));
  const X = (x) => 50 + (x - x0) / (x1 - x0 || 1) * 540, Y = (y) => 230 - y / top * 200;
  const palette = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];
  svg.append(sv("line", { x1: 50, x2: 590, y1: 230, y2: 230, stroke: "#556" }));
  svg.append(sv("line", { x1: 50, x2: 50, y1: 30, y2: 230, stroke: "#556" }));
  svg.append(sv("text", { x: 46, y: 34, "text-anchor": "end" }, fmt(top, 3)));
  svg.append(sv("text", { x: 46, y: 234, "text-anchor": "end" }, "0"));
  svg.append(sv("text", { x: 50, y: 250 }, fmt(x0 * lengthScale(), 3)));
  svg.append(sv("text", { x: 590, y: 250, "text-anchor": "end" }, fmt(x1 * lengthScale(), 3)));
  svg.append(sv("text", { x: 320, y: 250, "text-anchor": "middle" }, `x of the map (${lengthUnit()}): the middle row's flux coefficient`));
  series.forEach((points, i) => {
    const c = palette[i % palette.length];
    svg.append(sv("polyline", { points: points.map(([x, y]) => `${X(x).toFixed(1)},${Y(y).toFixed(1)}`).join(" "), fill: "none", stroke: c, "stroke-width": 1.5 }));
    svg.append(sv("text", { x: 60 + 80 * (i % 7), y: 18 + 12 * Math.floor(i / 7), fill: c }, `placement ${set.maps[i].placement}`));
  });
  box.append(el("h3", {}, "Profiles"), svg);
}

// The middle row of every placement's map, drawn by the charting library: one line a placement.
function drawProfilesChart(box, set) {
  const palette = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];
  const datasets = set.maps.map((m, i) => {
    const n = m.cells, r = Math.floor(n / 2), cell = m.size / n;
    return { label: `placement ${m.placement}`, showLine: true, pointRadius: 0, borderWidth: 1.5,
      borderColor: palette[i % palette.length], backgroundColor: palette[i % palette.length],
      data: Array.from({ length: n }, (_, c) => ({ x: (-m.size / 2 + (c + 0.5) * cell) * lengthScale(), y: m.flux[r * n + c] || 0 })) };
  });
  const canvas = el("canvas", { id: "profiles-chart", width: 720, height: 300 });
  box.append(el("h3", {}, "Profiles"), el("div", { class: "chart-box profiles" }, canvas));
  S.profileChart = new Chart(canvas, {
    type: "scatter", data: { datasets },
    options: { animation: false, responsive: false,
      scales: { x: { title: { display: true, text: `x of the map (${lengthUnit()})` } },
        y: { min: 0, title: { display: true, text: "flux coefficient of the middle row" } } } },
  });
}

// ---------------------------------------------------------------- runs

function runOptions() {
  const mode = $("run-mode").value;
  return { mode, threads: $("run-threads").value.trim(), copies: mode === "parallel" ? $("run-copies").value.trim() : "",
    total: $("run-total").value.trim(), target_error: $("run-target").value.trim(),
    centre: $("run-centre").value.trim(), region: $("run-region").value.trim(),
    checkpoint_every: S.features.checkpoint && mode === "parallel" ? $("run-checkpoint").value.trim() : "" };
}

async function startRun() {
  $("run-messages").replaceChildren();
  if (!(await save())) { $("run-messages").append(el("div", { class: "error" }, "the parameter file was not saved, so no run was started")); return; }
  try {
    const state = await api("/api/start", { file: S.file, options: runOptions() });
    follow(state.id);
    notice(`run ${state.id} started`);
    refreshRuns();
  } catch (e) {
    $("run-messages").append(el("div", { class: "error" }, e.message));
  }
}

async function stopRun() {
  if (!S.runId) return;
  try { await api("/api/stop", { id: S.runId }); notice("stopping: the run writes every file of its whole molecules"); }
  catch (e) { notice(e.message); }
}

function follow(id) {
  if (S.events) S.events.close();
  S.runId = id;
  S.livePublished = null;
  S.liveSet = null;
  $("live-maps").replaceChildren();
  $("live-set").textContent = "";
  $("live-note").textContent = S.features.checkpoint ? "" : "(drawn when the set is published: at the end of a run or a stop)";
  S.events = new EventSource("/api/events?id=" + encodeURIComponent(id));
  S.events.onmessage = (event) => showRun(JSON.parse(event.data));
  S.events.onerror = () => { if (S.events) S.events.close(); S.events = null; };
}

function showRun(state) {
  $("run-command").textContent = state.argv.join(" ");
  const progress = state.progress || "";
  const percents = [...progress.matchAll(/^(\d+) %/gm)].map((m) => Number(m[1]));
  const done = state.running ? (percents.length ? percents[percents.length - 1] : 0) : (state.status === 0 ? 100 : (percents.pop() || 0));
  $("progress-bar").style.width = done + "%";
  const words = state.running ? `running: ${done} %` : state.status === null ? "ended" :
    state.status === 0 ? "done" : state.status === 130 || state.status === 143 ? `stopped (exit ${state.status}): every file written, continue it any time` : `ended with exit status ${state.status}`;
  $("progress-text").textContent = `${state.id}: ${words}`;
  $("run-progress").textContent = progress;
  $("run-stdout").textContent = state.stdout;
  $("run-stderr").textContent = state.stderr;
  $("run-end").textContent = state.end.join("\n");
  $("run-stop").disabled = !state.running;
  $("run-start").disabled = state.running;
  $("run-continue").disabled = state.running;
  if (!state.running && state.status !== 0 && state.status !== 130 && state.status !== 143) {
    $("run-messages").replaceChildren(...state.stderr.split("\n").filter((l) => l.trim() && !l.startsWith("Warning")).map((l) => el("div", { class: "error" }, l)));
  }
  $("live-set").textContent = state.set;
  if (state.published !== S.livePublished) {
    S.livePublished = state.published;
    if (state.published) loadLive(state.set);
  }
  if (!state.running) { refreshListing(); refreshRuns(); }
}

async function loadLive(set) {
  try {
    const data = await api("/api/set?set=" + encodeURIComponent(set));
    $("live-set").textContent = set;
    const t = data.counters;
    $("live-note").textContent = `(${fmt(t.TR, 6)} transmitted of ${fmt(t.MolNum, 6)} entered)`;
    drawMaps($("live-maps"), data, false, regionBounds());
  } catch (e) { $("live-note").textContent = e.message; }
}

async function refreshRuns() {
  const state = await api("/api/state");
  S.listing = state;
  const body = document.querySelector("#run-list tbody");
  body.replaceChildren(...state.runs.slice().reverse().map((r) => el("tr", {},
    el("td", {}, r.id), el("td", {}, r.set), el("td", {}, r.argv.join(" ")),
    el("td", {}, r.running ? "running" : r.status === null ? "ended" : `exit ${r.status}`),
    el("td", {}, el("button", { type: "button", onclick: () => ((r.kind || "run") === "run" ? follow(r.id) : (followStudy(r.id), showTab("study"))) }, "follow")))));
  const running = state.runs.filter((r) => r.running && (r.kind || "run") === "run");
  if (!S.runId && running.length) follow(running[running.length - 1].id);
}

// ---------------------------------------------------------------- results

async function loadSet() {
  const name = $("set-list").value;
  $("res-messages").replaceChildren();
  if (!name) return;
  try {
    S.set = await api("/api/set?set=" + encodeURIComponent(name));
  } catch (e) {
    $("res-messages").append(el("div", { class: "error" }, e.message));
    return;
  }
  const t = S.set.counters;
  if (!S.reported || S.reported !== name) {
    $("res-tube").textContent = `${S.set.comment}: ${fmt(t.TR, 8)} transmitted of ${fmt(t.MolNum, 8)} entered (Compare the placements for the coefficients with their errors)`;
  }
  drawMaps($("res-maps"), S.set, $("res-own-scale").checked, regionBounds(), $("res-contours").checked);
  drawProfiles($("res-profiles"), S.set);
  showFiles();
  const log = S.set.runlog;
  $("res-runlog").querySelector("pre").textContent = log ? log.map((r) => Object.values(r).join("\t")).join("\n") : "no Runs.txt";
}

function showFiles() {
  const set = S.set;
  $("res-files").replaceChildren(...set.files.map((f) => el("a", {
    href: "/api/file?download=1&file=" + encodeURIComponent(set.set + "/" + f), download: f, class: "download" }, f)).flatMap((a) => [a, " "]));
}

function columns() {
  const w = S.unitWords || {};
  return [["placement", "N"], ["PlacementAngle", "angle (°)"], ["TiltAngle", "tilt (°)"], ["Distance", `distance (${lengthUnit()})`],
    ["map_fraction", "on the map"], ["mean_flux", "mean flux coefficient"], ["peak_flux", "peak flux coefficient"],
    ["uniformity", "uniformity"], ["flux_density", `mean flux (${w.flux})`], ["deposition_rate", `mean deposition (${w.deposition})`]];
}

async function report() {
  const name = $("set-list").value;
  $("res-messages").replaceChildren(el("div", { class: "dim" }, "tubeflow-report is reading the set…"));
  let r;
  try {
    r = await api("/api/report", { set: name, centre: $("res-centre").value, region: $("res-region").value,
      rank: $("res-rank").value, units: $("res-units").value });
  } catch (e) { $("res-messages").replaceChildren(el("div", { class: "error" }, e.message)); return; }
  $("res-messages").replaceChildren(...r.stderr.split("\n").filter((l) => l.trim()).map((l) => el("div", { class: r.status ? "error" : "warning" }, l)));
  $("res-text").querySelector("pre").textContent = r.stdout;
  if (r.status !== 0) return;
  const lines = r.stdout.split("\n");
  // The tube's coefficients with their errors, and in physical units, as the report gives them.
  const block = (first) => {
    const i = lines.findIndex((l) => l.startsWith(first));
    if (i < 0) return [];
    const j = lines.findIndex((l, k) => k > i && !l.trim());
    return lines.slice(i, j < 0 ? undefined : j);
  };
  const tube = block("Molecules entered");
  const physical = tube.some((l) => l.startsWith("In physical units (")) ? [] : [""].concat(block("In physical units ("));
  $("res-tube").textContent = tube.concat(physical).join("\n");
  const start = lines.findIndex((l) => l.startsWith("Ranked by"));
  const verdict = [];
  for (let i = start; i >= 0 && i < lines.length && lines[i].trim(); i++) verdict.push(lines[i]);
  $("res-verdict").replaceChildren(...verdict.map((l) => el("div", {}, l)));
  const order = start >= 0 ? (lines[start].split(":")[1] || "").split(",").map((x) => x.trim()) : [];
  const rows = r.rows.slice().sort((a, b) => order.indexOf(a.placement) - order.indexOf(b.placement));
  const shown = columns().filter(([key]) => rows.length && key in rows[0]);
  const scaled = (key, text) => (key === "Distance" || key === "Distance_se") && text !== "" ? Number(text) * lengthScale() : text;
  const table = $("res-table");
  table.replaceChildren(el("tr", {}, shown.map(([, label]) => el("th", {}, label))),
    ...rows.map((row, i) => el("tr", { class: i === 0 ? "best" : "" }, shown.map(([key]) =>
      el("td", {}, fmt(scaled(key, row[key]), 5) + (row[key + "_se"] ? " ± " + fmt(row[key + "_se"], 2) : ""))))));
  const frame = $("res-frame");
  frame.hidden = false;
  frame.src = "/api/file?file=" + encodeURIComponent(name + "/report.html");
  S.reported = name;
  await loadSet();
}

// ---------------------------------------------------------------- sweeps and searches

function studyOptions(kind) {
  const v = (id) => $(id).value.trim();
  if (kind === "sweep") {
    return { set: v("sweep-values") ? [`${v("sweep-name")}=${v("sweep-values")}`] : [], angle: v("sweep-angle"),
      tilt: v("sweep-tilt"), distance: v("sweep-distance"), target_error: v("sweep-target"), copies: v("sweep-copies"),
      centre: v("sweep-centre") };
  }
  return { angle: v("opt-angle"), tilt: v("opt-tilt"), distance: v("opt-distance"), criterion: v("opt-criterion"),
    centre: v("opt-centre"), min_flux: v("opt-min-flux"), min_deposition_rate: v("opt-min-rate"), units: v("opt-units"),
    rounds: v("opt-rounds"), target_error: v("opt-target") };
}

async function startStudy(kind) {
  $("study-messages").replaceChildren();
  if (!(await save())) { $("study-messages").append(el("div", { class: "error" }, "the parameter file was not saved, so nothing was started")); return; }
  try {
    const state = await api("/api/study", { kind, file: S.file, out: $(kind === "sweep" ? "sweep-out" : "opt-out").value, options: studyOptions(kind) });
    followStudy(state.id);
  } catch (e) { $("study-messages").append(el("div", { class: "error" }, e.message)); }
}

function followStudy(id) {
  if (S.studyEvents) S.studyEvents.close();
  S.studyId = id;
  S.studyEvents = new EventSource("/api/events?id=" + encodeURIComponent(id));
  S.studyEvents.onmessage = (event) => showStudy(JSON.parse(event.data));
  S.studyEvents.onerror = () => { if (S.studyEvents) S.studyEvents.close(); S.studyEvents = null; };
}

function showStudy(state) {
  $("study-command").textContent = state.argv.join(" ");
  $("study-state").textContent = `${state.id}: ` + (state.running ? "running" : state.status === 0 ? "done" :
    state.status === null ? "ended" : `ended with exit status ${state.status}`);
  $("study-stop").disabled = !state.running;
  $("study-stdout").textContent = state.stdout;
  $("study-stderr").textContent = state.stderr.split("\r").pop();
  const groups = candidateGroups(state);
  if (groups.length) {
    // The search names its best candidate; until it does, the most uniform is ringed.
    const named = /Best candidate: PlacementAngle (\S+), TiltAngle (\S+), Distance (\S+?) /.exec(state.stdout);
    drawCandidates($("study-candidates"), groups, named ? named.slice(1, 4).map(Number) : null);
  }
  if (!state.running) {
    const file = (name) => "/api/file?file=" + encodeURIComponent(name) + "&t=" + Date.now();
    const shown = [];
    if (state.kind === "sweep" && state.status === 0) shown.push(el("img", { src: file(state.set + "/summary.png"), alt: "the sweep's summary", class: "figure" }));
    // The search names the report of its last round among its lines.
    const reports = (state.stdout.match(/\S+\/report\.html/g) || []);
    if (reports.length) shown.push(el("iframe", { src: file(reports[reports.length - 1]), title: "the report of the last round", class: "study-report" }));
    $("study-figures").replaceChildren(...shown);
    refreshListing();
  }
}

// The candidates as their runs finish: a search's rounds that have ended (from each round's summary), then
// of the round still going each run that has finished; a sweep's runs, each as it finishes.
function candidateGroups(state) {
  const groups = (state.rounds || []).map((r) => ({ label: `round ${r.round}`, rows: r.rows }));
  const ended = new Set((state.rounds || []).map((r) => r.round));
  for (const run of state.finished || []) {
    let label = run.run;
    if (state.kind === "optimise") {
      const round = /^round-(\d+)/.exec(run.run);
      if (!round || ended.has(Number(round[1]))) continue;
      label = `round ${round[1]}, runs finished so far`;
    }
    const group = groups.find((g) => g.label === label);
    if (group) group.rows = group.rows.concat(run.rows);
    else groups.push({ label, rows: run.rows });
  }
  return groups.filter((g) => g.rows.length);
}

// The charting library, served by the studio from the machine's copy; without it the plots are tables.
function loadChartLibrary() {
  return new Promise((resolve) => {
    const script = el("script", { src: "lib/chart.js" });
    script.onload = script.onerror = () => resolve();
    document.head.append(script);
  });
}

// Draws each point's standard errors as bars across it, in the colour of its set.
const errorBars = {
  id: "errorBars",
  afterDatasetsDraw(chart) {
    const { ctx, chartArea: area, scales: { x, y } } = chart;
    ctx.save();
    ctx.beginPath();
    ctx.rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
    ctx.clip();
    chart.data.datasets.forEach((set, i) => {
      if (!set.errors || !chart.isDatasetVisible(i)) return;
      ctx.strokeStyle = set.borderColor;
      ctx.lineWidth = 1;
      set.data.forEach((p) => {
        ctx.beginPath();
        ctx.moveTo(x.getPixelForValue(p.x - p.xSe), y.getPixelForValue(p.y));
        ctx.lineTo(x.getPixelForValue(p.x + p.xSe), y.getPixelForValue(p.y));
        ctx.moveTo(x.getPixelForValue(p.x), y.getPixelForValue(p.y - p.ySe));
        ctx.lineTo(x.getPixelForValue(p.x), y.getPixelForValue(p.y + p.ySe));
        ctx.stroke();
      });
    });
    ctx.restore();
  },
};

// Every candidate on a plot of its uniformity against the mean flux coefficient, with their standard errors.
// The uniformity drawn is the one the tools rank by: the smooth flux's where the report has it, else the
// cells', so that the ringed best is the lowest point of its kind. Without the charting library, a table.
function drawCandidates(box, groups, named) {
  if (S.candidateChart) { S.candidateChart.destroy(); S.candidateChart = null; }
  box.replaceChildren();
  const all = groups.flatMap((g, i) => g.rows.map((row) => Object.assign({ group: i }, row)));
  const smooth = all.length > 0 && all.every((p) => Number.isFinite(p.smooth_uniformity));
  const u = (p) => (smooth ? p.smooth_uniformity : p.uniformity);
  const se = (v) => (Number.isFinite(v) ? v : 0);
  const uSe = (p) => se(smooth ? p.smooth_uniformity_se : p.uniformity_se);
  const points = all.filter((p) => Number.isFinite(p.mean_flux) && Number.isFinite(u(p)));
  if (!points.length) return;
  const best = (named && points.find((p) => p.PlacementAngle === named[0] && p.TiltAngle === named[1] && p.Distance === named[2]))
    || points.reduce((a, b) => (u(b) < u(a) ? b : a));
  const words = smooth ? "smooth uniformity" : "uniformity of the cells";
  const where = (p) => `angle ${fmt(p.PlacementAngle)}°, tilt ${fmt(p.TiltAngle)}°, distance ${fmt(p.Distance)}`;
  box.append(el("h3", {}, "The candidates as their runs finish (standard errors as bars; the best ringed)"));
  if (!window.Chart) {
    box.append(el("p", { class: "warning", id: "chart-missing" }, `The chart library ${S.chartLibrary} is not installed (tools/install-dependencies installs libjs-chart.js): the candidates as a table.`));
    const head = el("tr", {}, ...["set", "angle", "tilt", "distance", words, "±", "mean flux", "±"].map((t) => el("th", {}, t)));
    const rows = points.map((p) => el("tr", { class: p === best ? "best" : "" }, ...[groups[p.group].label, fmt(p.PlacementAngle), fmt(p.TiltAngle), fmt(p.Distance),
      fmt(u(p)), fmt(uSe(p), 2), fmt(p.mean_flux), fmt(se(p.mean_flux_se), 2)].map((t) => el("td", {}, t))));
    box.append(el("table", { class: "candidates" }, head, ...rows));
    return;
  }
  const palette = ["#6baed6", "#3182bd", "#08519c", "#e6550d", "#a63603", "#31a354", "#756bb1", "#636363"];
  const datasets = groups.map((g, i) => ({
    label: g.label, errors: true, backgroundColor: palette[i % palette.length], borderColor: palette[i % palette.length], pointRadius: 4,
    data: points.filter((p) => p.group === i).map((p) => ({ x: p.mean_flux, y: u(p), xSe: se(p.mean_flux_se), ySe: uSe(p), p })),
  }));
  datasets.push({ label: "the best", data: [{ x: best.mean_flux, y: u(best), p: best }], pointRadius: 9, pointBorderWidth: 2,
    borderColor: "#d62728", backgroundColor: "rgba(0,0,0,0)" });
  const canvas = el("canvas", { id: "candidates-chart", width: 720, height: 380 });
  box.append(el("div", { class: "chart-box" }, canvas));
  S.candidateChart = new Chart(canvas, {
    type: "scatter", data: { datasets }, plugins: [errorBars],
    options: {
      animation: false, responsive: false,
      // The axes hold the error bars too.
      scales: { x: { suggestedMin: Math.min(...points.map((p) => p.mean_flux - se(p.mean_flux_se))),
        suggestedMax: Math.max(...points.map((p) => p.mean_flux + se(p.mean_flux_se))),
        title: { display: true, text: "mean flux coefficient over the region" } },
      y: { suggestedMin: Math.min(0, ...points.map((p) => u(p) - uSe(p))), suggestedMax: Math.max(...points.map((p) => u(p) + uSe(p))),
        title: { display: true, text: `${words} (lower is more uniform)` } } },
      plugins: { tooltip: { callbacks: { label: (item) => { const p = item.raw.p; return `${groups[p.group].label}: ${where(p)}; ${words} ${fmt(u(p))} ± ${fmt(uSe(p), 2)}, mean flux ${fmt(p.mean_flux)} ± ${fmt(se(p.mean_flux_se), 2)}`; } } } },
    },
  });
}

// ---------------------------------------------------------------- listing and start

async function refreshListing() {
  const state = await api("/api/state");
  S.listing = state;
  const fill = (select, names, first) => {
    const keep = select.value;
    select.replaceChildren(...(first ? [el("option", { value: "" }, first)] : []), ...names.map((n) => el("option", { value: n }, n)));
    if ([...select.options].some((o) => o.value === keep)) select.value = keep;
  };
  fill($("file-list"), state.files, "the sample parameters");
  fill($("set-list"), state.sets, null);
  fill($("units-file"), state.units, "tube radii");
  fill($("res-units"), state.units, "none");
  fill($("opt-units"), state.units, "none");
}

function showTab(name) {
  document.querySelectorAll("form").forEach((f) => f.addEventListener("submit", (e) => e.preventDefault()));
  document.querySelectorAll(".tab").forEach((t) => t.classList.toggle("active", t.dataset.tab === name));
  document.querySelectorAll(".tab-page").forEach((p) => { p.hidden = p.id !== "tab-" + name; });
  if (name === "results" && !S.set) loadSet();
}

async function start() {
  const state = await api("/api/state");
  S.table = state.table; S.features = state.features; S.maxPlacements = state.max_placements;
  S.chartLibrary = state.chart_library;
  if (S.features.chart) await loadChartLibrary();
  S.unitWords = state.unit_words;
  S.head = S.table.filter((p) => p.block === "Head");
  S.placementTable = S.table.filter((p) => p.block === "Placement");
  S.runTable = S.table.filter((p) => p.block === "Run");
  $("root").textContent = state.root;
  $("checkpoint-option").hidden = !S.features.checkpoint;
  buildFields();
  $("sweep-name").replaceChildren(...S.runTable.concat(S.head).filter((p) => p.name !== "ConfigurationCount")
    .map((p) => el("option", { value: p.name }, p.name)));
  $("sweep-name").value = "TubeLength";
  await refreshListing();
  const first = state.files.includes("SimulationParameters/parameters.txt") ? "SimulationParameters/parameters.txt" : (state.files[0] || "");
  $("file-list").value = first;
  await openFile(first);
  await refreshRuns();

  document.querySelectorAll("form").forEach((f) => f.addEventListener("submit", (e) => e.preventDefault()));
  document.querySelectorAll(".tab").forEach((t) => t.addEventListener("click", () => showTab(t.dataset.tab)));
  $("open-file").addEventListener("click", () => {
    // Values changed and not saved are not dropped without a word.
    if (S.formText && S.formText !== S.savedText && !window.confirm("The form holds values that are not saved. Open another file all the same?")) return;
    openFile($("file-list").value).catch((e) => { $("file-messages").replaceChildren(el("div", { class: "error" }, e.message)); notice(e.message); });
  });
  $("save-file").addEventListener("click", save);
  $("add-placement").addEventListener("click", () => {
    const f = S.form;
    f.placements.push(f.placements.length ? f.placements[f.placements.length - 1].slice() : ["0", "0", "3"]);
    S.selected = f.placements.length - 1;
    showPlacements(); changed();
  });
  $("view-placement").addEventListener("change", (e) => { S.selected = Number(e.target.value); showPlacements(); });
  // One units file for the drawings, the maps and the report: chosen on either page.
  const chooseUnits = async (name) => {
    S.units = null; $("units-note").textContent = "";
    $("units-file").value = name; $("res-units").value = name;
    if (name) {
      try { S.units = await api("/api/units?file=" + encodeURIComponent(name)); $("units-note").textContent = `tube radius ${fmt(S.units.TubeRadius_mm)} mm`; }
      catch (err) { $("units-note").textContent = err.message; $("res-messages").replaceChildren(el("div", { class: "error" }, err.message)); }
    }
    drawGeometry();
    if (S.set) loadSet();
  };
  $("units-file").addEventListener("change", (e) => chooseUnits(e.target.value));
  $("res-units").addEventListener("change", (e) => chooseUnits(e.target.value));
  $("run-start").addEventListener("click", startRun);
  $("run-continue").addEventListener("click", startRun);
  $("run-stop").addEventListener("click", stopRun);
  $("run-mode").addEventListener("change", () => {
    document.querySelectorAll("#run-form .parallel").forEach((n) => { n.hidden = $("run-mode").value !== "parallel" || (n.id === "checkpoint-option" && !S.features.checkpoint); });
    scheduleCheck();
  });
  for (const id of ["run-centre", "run-region"]) $(id).addEventListener("input", drawGeometry);
  $("set-list").addEventListener("change", () => { $("res-frame").hidden = true; S.reported = null; $("res-table").replaceChildren(); $("res-verdict").replaceChildren(); loadSet(); });
  $("res-own-scale").addEventListener("change", loadSet);
  $("res-contours").addEventListener("change", loadSet);
  for (const id of ["res-centre", "res-region"]) $(id).addEventListener("change", loadSet);
  $("res-report").addEventListener("click", report);
  $("sweep-start").addEventListener("click", () => startStudy("sweep"));
  $("opt-start").addEventListener("click", () => startStudy("optimise"));
  $("study-stop").addEventListener("click", async () => {
    try { await api("/api/stop", { id: S.studyId }); } catch (e) { notice(e.message); }
  });
}

window.addEventListener("DOMContentLoaded", () => start().catch((e) => notice("the studio did not answer: " + e.message)));
