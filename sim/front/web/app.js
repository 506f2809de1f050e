'use strict';
// The handset page: draws what the simulator pushes (Server-Sent Events on
// /api/events) and sends the user's inputs back as small JSON messages.

// ---- The LCD's character set: ASCII 0x20..0x7E as 5x8 dot matrices ----
// Seven rows per glyph, top first, bit 4 the leftmost dot; the eighth row is
// the cursor's.
const FONT = [
  [0x00,0x00,0x00,0x00,0x00,0x00,0x00], [0x04,0x04,0x04,0x04,0x04,0x00,0x04], // space !
  [0x0A,0x0A,0x0A,0x00,0x00,0x00,0x00], [0x0A,0x0A,0x1F,0x0A,0x1F,0x0A,0x0A], // " #
  [0x04,0x0F,0x14,0x0E,0x05,0x1E,0x04], [0x18,0x19,0x02,0x04,0x08,0x13,0x03], // $ %
  [0x0C,0x12,0x14,0x08,0x15,0x12,0x0D], [0x0C,0x04,0x08,0x00,0x00,0x00,0x00], // & '
  [0x02,0x04,0x08,0x08,0x08,0x04,0x02], [0x08,0x04,0x02,0x02,0x02,0x04,0x08], // ( )
  [0x00,0x04,0x15,0x0E,0x15,0x04,0x00], [0x00,0x04,0x04,0x1F,0x04,0x04,0x00], // * +
  [0x00,0x00,0x00,0x00,0x0C,0x04,0x08], [0x00,0x00,0x00,0x1F,0x00,0x00,0x00], // , -
  [0x00,0x00,0x00,0x00,0x00,0x0C,0x0C], [0x00,0x01,0x02,0x04,0x08,0x10,0x00], // . /
  [0x0E,0x11,0x13,0x15,0x19,0x11,0x0E], [0x04,0x0C,0x04,0x04,0x04,0x04,0x0E], // 0 1
  [0x0E,0x11,0x01,0x02,0x04,0x08,0x1F], [0x1F,0x02,0x04,0x02,0x01,0x11,0x0E], // 2 3
  [0x02,0x06,0x0A,0x12,0x1F,0x02,0x02], [0x1F,0x10,0x1E,0x01,0x01,0x11,0x0E], // 4 5
  [0x06,0x08,0x10,0x1E,0x11,0x11,0x0E], [0x1F,0x01,0x02,0x04,0x08,0x08,0x08], // 6 7
  [0x0E,0x11,0x11,0x0E,0x11,0x11,0x0E], [0x0E,0x11,0x11,0x0F,0x01,0x02,0x0C], // 8 9
  [0x00,0x0C,0x0C,0x00,0x0C,0x0C,0x00], [0x00,0x0C,0x0C,0x00,0x0C,0x04,0x08], // : ;
  [0x02,0x04,0x08,0x10,0x08,0x04,0x02], [0x00,0x00,0x1F,0x00,0x1F,0x00,0x00], // < =
  [0x08,0x04,0x02,0x01,0x02,0x04,0x08], [0x0E,0x11,0x01,0x02,0x04,0x00,0x04], // > ?
  [0x0E,0x11,0x01,0x0D,0x15,0x15,0x0E], [0x0E,0x11,0x11,0x11,0x1F,0x11,0x11], // @ A
  [0x1E,0x11,0x11,0x1E,0x11,0x11,0x1E], [0x0E,0x11,0x10,0x10,0x10,0x11,0x0E], // B C
  [0x1C,0x12,0x11,0x11,0x11,0x12,0x1C], [0x1F,0x10,0x10,0x1E,0x10,0x10,0x1F], // D E
  [0x1F,0x10,0x10,0x1E,0x10,0x10,0x10], [0x0E,0x11,0x10,0x17,0x11,0x11,0x0F], // F G
  [0x11,0x11,0x11,0x1F,0x11,0x11,0x11], [0x0E,0x04,0x04,0x04,0x04,0x04,0x0E], // H I
  [0x07,0x02,0x02,0x02,0x02,0x12,0x0C], [0x11,0x12,0x14,0x18,0x14,0x12,0x11], // J K
  [0x10,0x10,0x10,0x10,0x10,0x10,0x1F], [0x11,0x1B,0x15,0x15,0x11,0x11,0x11], // L M
  [0x11,0x11,0x19,0x15,0x13,0x11,0x11], [0x0E,0x11,0x11,0x11,0x11,0x11,0x0E], // N O
  [0x1E,0x11,0x11,0x1E,0x10,0x10,0x10], [0x0E,0x11,0x11,0x11,0x15,0x12,0x0D], // P Q
  [0x1E,0x11,0x11,0x1E,0x14,0x12,0x11], [0x0F,0x10,0x10,0x0E,0x01,0x01,0x1E], // R S
  [0x1F,0x04,0x04,0x04,0x04,0x04,0x04], [0x11,0x11,0x11,0x11,0x11,0x11,0x0E], // T U
  [0x11,0x11,0x11,0x11,0x11,0x0A,0x04], [0x11,0x11,0x11,0x15,0x15,0x15,0x0A], // V W
  [0x11,0x11,0x0A,0x04,0x0A,0x11,0x11], [0x11,0x11,0x11,0x0A,0x04,0x04,0x04], // X Y
  [0x1F,0x01,0x02,0x04,0x08,0x10,0x1F], [0x0E,0x08,0x08,0x08,0x08,0x08,0x0E], // Z [
  [0x00,0x10,0x08,0x04,0x02,0x01,0x00], [0x0E,0x02,0x02,0x02,0x02,0x02,0x0E], // \ ]
  [0x04,0x0A,0x11,0x00,0x00,0x00,0x00], [0x00,0x00,0x00,0x00,0x00,0x00,0x1F], // ^ _
  [0x08,0x04,0x02,0x00,0x00,0x00,0x00], [0x00,0x00,0x0E,0x01,0x0F,0x11,0x0F], // ` a
  [0x10,0x10,0x16,0x19,0x11,0x11,0x1E], [0x00,0x00,0x0E,0x10,0x10,0x11,0x0E], // b c
  [0x01,0x01,0x0D,0x13,0x11,0x11,0x0F], [0x00,0x00,0x0E,0x11,0x1F,0x10,0x0E], // d e
  [0x06,0x09,0x08,0x1C,0x08,0x08,0x08], [0x00,0x0F,0x11,0x11,0x0F,0x01,0x0E], // f g
  [0x10,0x10,0x16,0x19,0x11,0x11,0x11], [0x04,0x00,0x0C,0x04,0x04,0x04,0x0E], // h i
  [0x02,0x00,0x06,0x02,0x02,0x12,0x0C], [0x10,0x10,0x12,0x14,0x18,0x14,0x12], // j k
  [0x0C,0x04,0x04,0x04,0x04,0x04,0x0E], [0x00,0x00,0x1A,0x15,0x15,0x11,0x11], // l m
  [0x00,0x00,0x16,0x19,0x11,0x11,0x11], [0x00,0x00,0x0E,0x11,0x11,0x11,0x0E], // n o
  [0x00,0x00,0x1E,0x11,0x1E,0x10,0x10], [0x00,0x00,0x0D,0x13,0x0F,0x01,0x01], // p q
  [0x00,0x00,0x16,0x19,0x10,0x10,0x10], [0x00,0x00,0x0E,0x10,0x0E,0x01,0x1E], // r s
  [0x08,0x08,0x1C,0x08,0x08,0x09,0x06], [0x00,0x00,0x11,0x11,0x11,0x13,0x0D], // t u
  [0x00,0x00,0x11,0x11,0x11,0x0A,0x04], [0x00,0x00,0x11,0x11,0x15,0x15,0x0A], // v w
  [0x00,0x00,0x11,0x0A,0x04,0x0A,0x11], [0x00,0x00,0x11,0x11,0x0F,0x01,0x0E], // x y
  [0x00,0x00,0x1F,0x02,0x04,0x08,0x1F], [0x02,0x04,0x04,0x08,0x04,0x04,0x02], // z {
  [0x04,0x04,0x04,0x04,0x04,0x04,0x04], [0x08,0x04,0x04,0x02,0x04,0x04,0x08], // | }
  [0x00,0x00,0x08,0x15,0x02,0x00,0x00],                                       // ~
];
const BLANK = [0, 0, 0, 0, 0, 0, 0, 0];
const BLOCK = [0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F];
const BLANK_CODE = 0x91;
const PLACEHOLDER_TEXT = '\u2588';

// Set R: 0xA0..0xFE are ASCII 0x20..0x7E, 0x91 is blank, anything else has
// no glyph and shows as a block (so a missed clear is seen).
function glyphOf(code) {
  if (code >= 0xA0 && code <= 0xFE) return FONT[code - 0xA0].concat([0]);
  if (code === BLANK_CODE) return BLANK;
  return BLOCK;
}
function charOf(code) {
  if (code >= 0xA0 && code <= 0xFE) return String.fromCharCode(code - 0x80);
  if (code === BLANK_CODE) return ' ';
  return PLACEHOLDER_TEXT;
}

const $ = (id) => document.getElementById(id);
let state = null;
let stateAt = 0;        // performance.now() when `state` arrived
let lcdDrawn = '';      // what the LCD canvases show, to skip redraws

// Virtual time now, estimated between two pushes from the last one and the speed.
function virtualNow() {
  if (!state) return 0;
  if (state.paused || state.ended) return state.t;
  return state.t + (performance.now() - stateAt) * state.speed;
}

// ---- LCD ----
const DOT = 4, GAP = 1, CELL_GAP = 4;
const CELL_W = 5 * (DOT + GAP) - GAP;
function drawLcdLine(canvas, codes, cursorCol, underline, blinkDots, on) {
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  for (let c = 0; c < 16; c++) {
    let rows = on ? glyphOf(codes[c]) : BLANK;
    if (c === cursorCol) {
      rows = rows.slice();
      if (underline) rows[7] = 0x1F;
      if (blinkDots) rows = BLOCK;
    }
    const x0 = c * (CELL_W + CELL_GAP);
    for (let r = 0; r < 8; r++) {
      for (let b = 0; b < 5; b++) {
        const lit = (rows[r] >> (4 - b)) & 1;
        ctx.fillStyle = lit ? '#1e2a12' : 'rgba(30,42,18,0.06)';
        ctx.fillRect(x0 + b * (DOT + GAP), 4 + r * (DOT + GAP), DOT, DOT);
      }
    }
  }
}

function drawLcd() {
  if (!state) return;
  const lcd = state.lcd;
  const cur = lcd.cursor;
  const blinkDots = !!(cur && cur.blink && (virtualNow() % 1000) < 500);
  const key = JSON.stringify([lcd.codes, lcd.on, lcd.present, cur, blinkDots]);
  if (key === lcdDrawn) return;
  lcdDrawn = key;
  $('lcd-absent').hidden = lcd.present;
  for (let n = 0; n < 2; n++) {
    const onLine = cur && cur.line === n;
    drawLcdLine($('lcd' + n), lcd.codes[n], onLine ? cur.column : -1, onLine && cur.underline,
                onLine && blinkDots, lcd.on && lcd.present);
    const text = (lcd.on && lcd.present) ? lcd.codes[n].map(charOf).join('') : ' '.repeat(16);
    const span = document.querySelector(`[data-lcd-line="${n}"]`);
    if (span.textContent !== text) span.textContent = text;
  }
}

// ---- Sending inputs ----
// One at a time, in order: a release must never overtake its press.
let sending = Promise.resolve();
function post(path, body) {
  sending = sending.then(async () => {
    try {
      const r = await fetch('/api/' + path, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (!r.ok) console.warn(path, r.status, await r.text());
    } catch (e) {
      console.warn(path, e);
    }
  });
  return sending;
}

// ---- Buttons: down presses, up releases; a held button is one press ----
const held = new Map();  // button name -> what holds it ('pointer' / 'key')
function press(name, by) {
  if (held.has(name)) return;
  held.set(name, by);
  markHeld();
  post('button', { button: name, down: true });
}
function release(name) {
  if (!held.has(name)) return;
  held.delete(name);
  markHeld();
  post('button', { button: name, down: false });
}
function releaseAll() { for (const name of [...held.keys()]) release(name); }
function markHeld() {
  const serverHeld = state ? state.buttons.held : [];
  document.querySelectorAll('[data-button]').forEach((el) => {
    const n = el.dataset.button;
    el.classList.toggle('held', held.has(n) || serverHeld.includes(n));
  });
}
// The simulator lets go of a button no page renews (a tab closed mid-press).
setInterval(() => { for (const name of held.keys()) post('button', { button: name, down: true }); }, 1000);

document.querySelectorAll('[data-button]').forEach((el) => {
  const name = el.dataset.button;
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    press(name, 'pointer');
  });
  const up = () => { if (held.get(name) === 'pointer') release(name); };
  el.addEventListener('pointerup', up);
  el.addEventListener('pointercancel', up);
  el.addEventListener('lostpointercapture', up);
  el.addEventListener('contextmenu', (e) => e.preventDefault());
});

const KEYS = { ArrowUp: 'UP', ArrowDown: 'DOWN', ArrowLeft: 'LEFT', ArrowRight: 'RIGHT', 1: 'JOY1', 2: 'JOY2' };
window.addEventListener('keydown', (e) => {
  const name = KEYS[e.key];
  if (!name || e.target.tagName === 'SELECT' || e.target.tagName === 'INPUT') return;
  e.preventDefault();
  if (!e.repeat) press(name, 'key');
});
window.addEventListener('keyup', (e) => {
  const name = KEYS[e.key];
  if (name && held.get(name) === 'key') release(name);
});
window.addEventListener('blur', releaseAll);
window.addEventListener('pagehide', releaseAll);

// ---- The stick: 0..4095 on both axes, y up; springs back unless locked ----
// The pad is round and its ring is the full travel. A point of the disc is
// stretched along its radius onto the square: the ring's ends on the axes
// give one axis at an end, its diagonals the corners (both axes at an end).
const stick = $('stick'), knob = $('knob');
let stickPointer = null, stickSent = 0, stickTimer = null, stickWanted = null, stickShown = null;
const toValue = (s) => Math.min(4095, Math.max(0, Math.round((s + 1) / 2 * 4095)));
const toUnit = (v) => v / 4095 * 2 - 1;
function discToSquare(u, v) {
  const m = Math.max(Math.abs(u), Math.abs(v));
  if (m === 0) return [0, 0];
  const k = Math.hypot(u, v) / m;
  return [u * k, v * k];
}
function squareToDisc(s, t) {
  const r = Math.hypot(s, t);
  if (r === 0) return [0, 0];
  const k = Math.max(Math.abs(s), Math.abs(t)) / r;
  return [s * k, t * k];
}
// The knob's travel: its centre stays inside the ring.
function travel() { return (stick.offsetWidth - knob.offsetWidth) / 2 / (stick.offsetWidth / 2); }
function showStick(x, y) {
  stickShown = [x, y];
  const [u, v] = squareToDisc(toUnit(x), toUnit(y));
  const k = travel();
  knob.style.left = (50 + u * k * 50) + '%';
  knob.style.top = (50 - v * k * 50) + '%';
  $('stick-x').textContent = x;
  $('stick-y').textContent = y;
}
function sendStick(x, y) {
  stickWanted = [x, y];
  showStick(x, y);
  // At most one message every 30 ms while dragging; the last one always goes.
  const wait = 30 - (performance.now() - stickSent);
  if (stickTimer) return;
  stickTimer = setTimeout(() => {
    stickTimer = null;
    stickSent = performance.now();
    post('joystick', { x: stickWanted[0], y: stickWanted[1] });
  }, Math.max(0, wait));
}
// Pointer position as a point of the knob's disc (1 at the end of its travel; not clamped).
function pointerDisc(e) {
  const r = stick.getBoundingClientRect();
  const k = travel() * r.width / 2;
  return [(e.clientX - r.left - r.width / 2) / k, -(e.clientY - r.top - r.height / 2) / k];
}
// Grabbed by the knob, the stick moves with the pointer from where it is;
// pressed elsewhere on the pad, it jumps there.
let grab = [0, 0];
function stickAt(e) {
  const [pu, pv] = pointerDisc(e);
  let u = pu + grab[0], v = pv + grab[1];
  const r = Math.hypot(u, v);
  if (r > 1) { u /= r; v /= r; }
  const [s, t] = discToSquare(u, v);
  return [toValue(s), toValue(t)];
}
stick.addEventListener('pointerdown', (e) => {
  e.preventDefault();
  stickPointer = e.pointerId;
  stick.setPointerCapture(e.pointerId);
  const [pu, pv] = pointerDisc(e);
  const [kx, ky] = stickShown || [2048, 2048];
  const [ku, kv] = squareToDisc(toUnit(kx), toUnit(ky));
  const knobRadius = knob.offsetWidth / 2 / (travel() * stick.offsetWidth / 2);
  grab = Math.hypot(pu - ku, pv - kv) <= knobRadius ? [ku - pu, kv - pv] : [0, 0];
  sendStick(...stickAt(e));
});
stick.addEventListener('pointermove', (e) => {
  if (e.pointerId === stickPointer) sendStick(...stickAt(e));
});
const stickUp = (e) => {
  if (e.pointerId !== stickPointer) return;
  stickPointer = null;
  if (!$('stick-lock').checked) sendStick(2048, 2048);
};
stick.addEventListener('pointerup', stickUp);
stick.addEventListener('pointercancel', stickUp);
$('stick-lock').addEventListener('change', (e) => {
  if (!e.target.checked && stickPointer === null) sendStick(2048, 2048);
});

// ---- Recording (--record): stopped here, then saved ----
$('record-stop').addEventListener('click', async () => {
  await post('record', { stop: true });
  $('record-download').click();
});

// ---- Card, robot, speed, pause ----
$('card-insert').addEventListener('click', () => post('card', { inserted: !state.card.inserted }));
$('card-protect').addEventListener('change', (e) => { post('card', { protected: e.target.checked }); e.target.blur(); });
$('robot-power').addEventListener('click', () => post('robot', { on: !state.robot.on }));
// Once chosen, the arrow keys go back to the handset.
$('speed').addEventListener('change', (e) => { post('sim', { speed: Number(e.target.value) }); e.target.blur(); });
$('pause').addEventListener('click', () => post('sim', { paused: !state.paused }));

// ---- The far end ----
// What the page says when the handset cannot be worked: the simulator gone,
// paused or stopped. The display dims and the controls rest until it is back.
let linkUp = false;
function showStill() {
  let why = '';
  if (!linkUp) why = 'The simulator is not running (it has stopped or cannot be reached). ' +
                     'This page comes back by itself when it runs again.';
  else if (state && state.ended) why = 'The simulator has stopped: virtual time stands still' +
                                       (state.script ? ' (script ' + state.script + ').' : '.');
  else if (state && state.paused) why = 'Paused: virtual time stands still. Resume to work the handset.';
  const b = $('banner');
  b.hidden = !why;
  b.textContent = why;
  b.className = linkUp && state && state.paused && !state.ended ? 'paused' : '';
  document.body.classList.toggle('still', !!why);
  document.querySelectorAll('#handset button, #handset input, #far-end button, header select').forEach((el) => {
    el.disabled = !!why || (el.id === 'card-insert' && state && !state.card.has_image) ||
                  (el.id === 'robot-power' && state && !state.robot.simulated);
  });
  $('pause').disabled = !linkUp || !!(state && state.ended);
  $('record-stop').disabled = !linkUp;
  if (why) releaseAll();
}

function showState() {
  const s = state;
  $('engine').textContent = s.engine === 'host port' ? 'host port' : s.engine;
  if (s.record) {
    $('record').hidden = false;
    $('record-text').textContent = s.record.active ? '● recording to ' + s.record.file : 'recorded: ' + s.record.file;
    $('record-stop').hidden = !s.record.active;
    $('record-download').hidden = s.record.active;
  }
  $('clock').textContent = 't ' + (s.t / 1000).toFixed(1) + ' s';
  const sp = $('speed');
  if (document.activeElement !== sp) {
    const v = String(s.speed);
    if (![...sp.options].some((o) => o.value === v)) sp.add(new Option('x' + v, v));
    sp.value = v;
  }
  $('pause').textContent = s.paused ? 'Resume' : 'Pause';
  $('pause').setAttribute('aria-pressed', String(s.paused));
  $('script').textContent = (s.script ? 'script: ' + s.script : '') + (s.ended ? '  (time stopped)' : '');
  const failure = $('script-failure');
  failure.hidden = !s.script_failure;
  failure.textContent = s.script_failure || '';
  $('drive-setting').textContent = s.drive_setting;
  if (stickPointer === null && !stickTimer) showStick(s.joystick.x, s.joystick.y);

  const c = s.card;
  $('card-insert').textContent = c.inserted ? 'Remove card' : 'Insert card';

  $('card-protect').checked = c.protected;
  $('card-name').textContent = c.has_image ? (c.inserted ? 'card: ' : 'slot empty; card: ') + c.name : 'no card';

  const r = s.radio;
  $('radio').textContent = r.line ? r.line.join('  ·  ')
    : 'Radio module: ' + r.state + (r.present ? (r.synchronised ? ', synchronised' : ', not synchronised') +
      ', channel ' + r.channel : '');
  const ro = s.robot;
  $('robot').textContent = ro.simulated
    ? `Robot ${ro.on ? 'on' : 'off'}, channel ${ro.channel}, version ${ro.version}, mode ${ro.mode} (${ro.mode_name})`
    : 'Robot: real, at the end of --radio-port';
  $('robot-power').textContent = ro.on ? 'Robot off' : 'Robot on';

  for (const reg of ro.registers) {
    const cell = document.querySelector(`[data-robot-register="${reg.reg}"]`);
    const text = reg.value === null ? '-' : String(reg.value);
    if (cell.textContent !== text) cell.textContent = text;
    cell.nextElementSibling.textContent = reg.writes;
  }
  showStill();
  $('boot').textContent = 'Bootloader: ' + (ro.bootloader ? 'active' : 'not running') +
    ';  flash holds ' + (ro.valid_program ? 'a valid program' : 'no valid program');
  const f = s.flashing;
  $('flash-bar').value = f.percent === null ? 0 : f.percent;
  $('flash-text').textContent = (f.percent === null ? (f.active ? 'in the bootloader' : '-') : f.percent + ' % of the file') +
    (f.active && f.block_total ? `, block ${f.block_done}/${f.block_total} bytes` : '');
  markHeld();
}

// ---- The gait: registers 1 to 6 as a walking robot, and their last 30 s ----
const REG_COLOURS = ['#ffb347', '#7fd3ff', '#ff6f6f', '#bbbbbb', '#9be37a', '#d89bff'];
const REG_NAMES = ['R1 body frequency', 'R2 steering', 'R3 body amplitude', 'R4 fixed 127', 'R5 legs frequency',
                   'R6 legs amplitude'];
$('legend').innerHTML = REG_NAMES.map((n, i) => `<span style="color:${REG_COLOURS[i]}">&#9632; ${n}</span>`).join('');
const FREQ_PER_HZ = 148.39879841804503;  // register value per hertz
const AMPL_PER_DEG = 4.2058;             // register value per degree
const ELEMENTS = 9;
let pose = { x: 0, y: 0, heading: -Math.PI / 2, phaseBody: 0, phaseLegs: 0, vt: null };

function regValue(n) {
  const r = state && state.robot.registers[n - 1];
  return r && r.value !== null ? r.value : null;
}
function walking() {
  if (!state || !state.robot.simulated || !state.robot.on || state.robot.mode !== 5) return false;
  return (regValue(1) || 0) > 0 && (regValue(3) || 0) > 0;
}

function advancePose(vt) {
  if (pose.vt === null) pose.vt = vt;
  const dt = Math.min(0.25, Math.max(0, (vt - pose.vt) / 1000));
  pose.vt = vt;
  if (!walking()) return false;
  const fb = regValue(1) / FREQ_PER_HZ, fl = (regValue(5) || 0) / FREQ_PER_HZ;
  const ab = regValue(3) / AMPL_PER_DEG;
  const steer = ((regValue(2) === null ? 136 : regValue(2)) - 136) / 112;  // +1 hard left, -1 hard right
  pose.phaseBody += 2 * Math.PI * fb * dt;
  pose.phaseLegs += 2 * Math.PI * fl * dt;
  const speed = 12 * fb * (ab / 30);            // body lengths of drawing per second
  pose.heading -= steer * 0.8 * fb * dt;        // turning rate follows the stepping rate
  pose.x += Math.cos(pose.heading) * speed * dt;
  pose.y += Math.sin(pose.heading) * speed * dt;
  return true;
}

function drawGait() {
  const cv = $('gait'), ctx = cv.getContext('2d');
  const W = cv.width, H = cv.height;
  ctx.clearRect(0, 0, W, H);
  // The ground moves under the robot, which stays in the middle.
  ctx.save();
  ctx.translate(W / 2, H / 2);
  ctx.strokeStyle = 'rgba(255,255,255,0.07)';
  const grid = 30;
  const ox = ((-pose.x % grid) + grid) % grid, oy = ((-pose.y % grid) + grid) % grid;
  for (let gx = -W; gx <= W; gx += grid) { ctx.beginPath(); ctx.moveTo(gx + ox, -H); ctx.lineTo(gx + ox, H); ctx.stroke(); }
  for (let gy = -H; gy <= H; gy += grid) { ctx.beginPath(); ctx.moveTo(-W, gy + oy); ctx.lineTo(W, gy + oy); ctx.stroke(); }
  ctx.rotate(pose.heading + Math.PI / 2);  // heading up the screen
  const move = walking();
  const ab = move ? regValue(3) / AMPL_PER_DEG * Math.PI / 180 : 0;
  const al = move ? (regValue(6) || 0) / AMPL_PER_DEG * Math.PI / 180 : 0;
  const seg = 16;
  // A travelling wave from head to tail: each element lags the one before it.
  let x = 0, y = -seg * ELEMENTS / 2, angle = 0;
  const joints = [[x, y, 0]];
  for (let i = 0; i < ELEMENTS; i++) {
    const a = move ? ab * Math.sin(pose.phaseBody - i * 2 * Math.PI / ELEMENTS) / 2 : 0;
    angle = a;
    x += Math.sin(angle) * seg;
    y += Math.cos(angle) * seg;
    joints.push([x, y, angle]);
  }
  for (let i = 0; i < ELEMENTS; i++) {
    const [x0, y0, a] = joints[i], [x1, y1] = joints[i + 1];
    const mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    // A pair of legs on every other element, swinging in anti-phase.
    if (i % 2 === 0) {
      const swing = move ? al * Math.sin(pose.phaseLegs - i * Math.PI / 2) : 0;
      for (const side of [-1, 1]) {
        const la = a + side * swing;
        ctx.strokeStyle = '#c7b37a';
        ctx.lineWidth = 3;
        ctx.beginPath();
        ctx.moveTo(mx, my);
        ctx.lineTo(mx + side * Math.cos(la) * 14, my - side * Math.sin(la) * 14);
        ctx.stroke();
      }
    }
    ctx.strokeStyle = i === 0 ? '#f2e3b3' : '#e0c070';
    ctx.lineWidth = 10;
    ctx.lineCap = 'round';
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
  }
  ctx.restore();
  ctx.fillStyle = '#cfd8cf';
  ctx.font = '12px sans-serif';
  const label = !state ? '' : move
    ? `body ${(regValue(1) / FREQ_PER_HZ).toFixed(2)} Hz ±${(regValue(3) / AMPL_PER_DEG).toFixed(0)}°, ` +
      `legs ${((regValue(5) || 0) / FREQ_PER_HZ).toFixed(2)} Hz ±${((regValue(6) || 0) / AMPL_PER_DEG).toFixed(0)}°`
    : 'standing still';
  ctx.fillText(label, 8, H - 8);
}

// The chart: values on a margin of their own at the left, time below.
const CHART_LEFT = 36, CHART_BOTTOM = 18, CHART_TOP = 8, CHART_RIGHT = 8;
function drawChart(vt) {
  const cv = $('chart'), ctx = cv.getContext('2d');
  const W = cv.width, H = cv.height;
  const x0 = CHART_LEFT, x1 = W - CHART_RIGHT, y0 = CHART_TOP, y1 = H - CHART_BOTTOM;
  ctx.clearRect(0, 0, W, H);
  ctx.font = '12px sans-serif';
  ctx.fillStyle = '#9aa6b2';
  ctx.strokeStyle = 'rgba(255,255,255,0.12)';
  const py = (v) => y1 - v / 255 * (y1 - y0);
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (const v of [0, 64, 128, 192, 255]) {
    ctx.beginPath(); ctx.moveTo(x0, py(v)); ctx.lineTo(x1, py(v)); ctx.stroke();
    ctx.fillText(String(v), x0 - 6, py(v));
  }
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';
  ctx.fillText('30 s ago', x0, H - 4);
  ctx.textAlign = 'right';
  ctx.fillText('now', x1, H - 4);
  ctx.textAlign = 'left';
  if (!state) return;
  const win = state.chart.window_ms, t0 = vt - win;
  const px = (t) => x0 + Math.min(1, Math.max(0, (t - t0) / win)) * (x1 - x0);
  ctx.save();
  ctx.beginPath();
  ctx.rect(x0, y0 - 2, x1 - x0, y1 - y0 + 4);
  ctx.clip();
  state.chart.regs.forEach((pts, i) => {
    if (!pts.length) return;
    ctx.strokeStyle = REG_COLOURS[i];
    ctx.lineWidth = 2;
    ctx.beginPath();
    // A trace starts at its first value: nothing is drawn before it.
    let prev = null;
    for (const [t, v] of pts) {
      const x = px(t);
      if (prev === null) ctx.moveTo(x, py(v)); else { ctx.lineTo(x, py(prev)); ctx.lineTo(x, py(v)); }
      prev = v;
    }
    ctx.lineTo(px(vt), py(prev));
    ctx.stroke();
  });
  ctx.restore();
}

// One frame: the LCD when it changed (or its cursor blinks), the robot while it walks.
let lastChart = 0, lastGaitStill = false;
function frame() {
  const vt = virtualNow();
  drawLcd();
  const moved = advancePose(vt);
  if (moved || !lastGaitStill) {
    drawGait();
    lastGaitStill = !moved;
  }
  const now = performance.now();
  if (now - lastChart > 250) {
    drawChart(vt);
    lastChart = now;
  }
  requestAnimationFrame(frame);
}

// ---- The console: the last 500 lines ----
const MAX_LINES = 500;
let consoleLines = [], consolePartial = '';
function takeConsole(d) {
  consoleLines = consoleLines.concat(d.lines);
  if (consoleLines.length > MAX_LINES) consoleLines = consoleLines.slice(consoleLines.length - MAX_LINES);
  consolePartial = d.partial;
  const pre = $('console');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = consoleLines.join('\n') + (consolePartial ? '\n' + consolePartial : '');
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

// ---- The stream from the simulator ----
// The simulator pushes its state at least once a second; a stream that
// stays silent longer, or fails, means it has gone.
let lastMessage = 0;
function setLink(up) {
  if (up === linkUp && $('link').textContent !== 'connecting…') return;
  linkUp = up;
  $('link').textContent = up ? 'connected' : 'simulator not running';
  $('link').className = up ? 'up' : 'down';
  showStill();
}
function connect() {
  const es = new EventSource('/api/events');
  es.addEventListener('open', () => {
    // A new stream starts with the whole tail of the console.
    consoleLines = [];
    lastMessage = performance.now();
  });
  es.addEventListener('error', () => setLink(false));
  setInterval(() => {
    if (linkUp && performance.now() - lastMessage > 2500) setLink(false);
  }, 250);
  es.addEventListener('state', (e) => {
    lastMessage = performance.now();
    state = JSON.parse(e.data);
    stateAt = performance.now();
    if (pose.vt === null || pose.vt > state.t) pose.vt = state.t;
    setLink(true);
    showState();
    drawLcd();
  });
  es.addEventListener('console', (e) => {
    lastMessage = performance.now();
    takeConsole(JSON.parse(e.data));
  });
}
connect();
requestAnimationFrame(frame);
