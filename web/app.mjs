// SPDX-License-Identifier: MIT
// The page: picks a file, has a worker convert it, offers the result.
// Every input is taken when Convert is pressed; changing one while a
// conversion runs cancels it, so a file offered is always what the page
// says it is: the chosen file, at the count shown.
const $ = (id) => document.getElementById(id);
const form = $('form'), file = $('file'), frames = $('frames'), name = $('name');
const button = $('convert'), cancel_button = $('cancel'), status = $('status');
const progress = $('progress'), download = $('download'), downloadLine = $('download-line');

const LOAD_TIMEOUT_MS = 20000;
const BUILD_HINT = 'If you serve the page yourself, run web/build.sh to build the converter, then reload.';

let worker = null;
let ready = false;  // a converter loaded: a fresh worker after a cancel takes jobs at once
let load_timer = 0;
let chosen = null;
let job = null;     // the conversion running: { id, file, frames }
let last_id = 0;
let result = null;  // the conversion offered: { file, frames, used, blob, url }
let named_by_hand = false;  // the user typed a name: keep it

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle('error', error);
}

// scene.stg at 24 frames: scene-24.stg.
function suggested_name(count) {
  if (!chosen) return '';
  const dot = chosen.name.lastIndexOf('.');
  const stem = dot > 0 ? chosen.name.slice(0, dot) : chosen.name;
  const ending = dot > 0 ? chosen.name.slice(dot) : '';
  return `${stem}-${count}${ending}`;
}

function suggest_name() {
  if (!named_by_hand) name.value = suggested_name(result ? result.used : frames.value.trim());
}

function update_button() {
  button.disabled = !(ready && chosen);
}

function start_worker() {
  worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
  worker.onmessage = ({ data }) => on_message(data);
  worker.onerror = (event) => {
    event.preventDefault?.();
    if (!ready) {
      load_failed(event.message || 'its script could not be loaded');
    } else if (job) {
      stop_job();
      say(`The conversion failed: ${event.message || 'the converter stopped'}. Convert again.`, true);
    }
  };
  clearTimeout(load_timer);
  load_timer = setTimeout(() => {
    if (!ready) load_failed(`it did not start within ${LOAD_TIMEOUT_MS / 1000} seconds`);
  }, LOAD_TIMEOUT_MS);
}

function load_failed(why) {
  clearTimeout(load_timer);
  stop_job();
  ready = false;
  update_button();
  say(`The converter did not load: ${why}. ${BUILD_HINT}`, true);
}

// Ends the running conversion, if any, with its worker; a fresh one loads.
function stop_job() {
  progress.hidden = true;
  cancel_button.hidden = true;
  if (!job) return false;
  job = null;
  worker.terminate();
  start_worker();
  return true;
}

function clear_result() {
  downloadLine.hidden = true;
  $('result').hidden = true;
  if (result) URL.revokeObjectURL(result.url);
  result = null;
}

function prompt() {
  if (!ready) return;
  say(chosen ? `${chosen.name}, ${chosen.size} bytes. Set the frames and convert.`
    : 'Ready: choose a staging file.');
}

function choose(picked) {
  const stopped = stop_job();
  chosen = picked ?? null;
  named_by_hand = false;
  clear_result();
  suggest_name();
  update_button();
  prompt();
  if (stopped && chosen) say(`Cancelled: another file was chosen. ${status.textContent}`);
}

const MARKS = ['reversed', 'restarts', 'capped'];

// The entries shown, with what may surprise in them, and a summary.
function show_entries(rows, count) {
  const body = $('entries');
  body.replaceChildren();
  const marked = { reversed: 0, restarts: 0, capped: 0 };
  for (const entry of rows) {
    const row = body.insertRow();
    for (const value of [entry.line, entry.actor, entry.oldStart, entry.oldEnd, entry.newStart, entry.newEnd]) {
      row.insertCell().textContent = String(value);
    }
    const marks = MARKS.filter((mark) => entry[mark]);
    for (const mark of marks) marked[mark] += 1;
    row.insertCell().textContent = marks.join(', ');
    if (marks.length > 0) row.classList.add('marked');
  }
  const which = count === 0 ? 'The file has no FRAMES entries.'
    : count > rows.length ? `The first ${rows.length} of ${count} entries.`
    : `${count} ${count === 1 ? 'entry' : 'entries'}.`;
  const marks = MARKS.filter((mark) => marked[mark] > 0).map((mark) => `${marked[mark]} ${mark}`);
  const among = count > rows.length ? 'Marked among them' : 'Marked';
  $('summary').textContent = marks.length === 0 ? which : `${which} ${among}: ${marks.join(', ')}.`;
  $('result').hidden = false;
}

function name_download() {
  download.download = name.value.trim() || suggested_name(result.used);
  download.textContent = `Download ${download.download}`;
}

function on_message(data) {
  if (data.ready) {
    clearTimeout(load_timer);
    if (ready) return;
    ready = true;
    update_button();
    prompt();
    return;
  }
  if (data.failed) {
    load_failed(data.failed);
    return;
  }
  if (!job || data.id !== job.id) return;  // a conversion that was let go
  if (data.progress !== undefined) {
    progress.max = data.total;
    progress.value = data.progress;
    say(`Converting… ${Math.floor((100 * data.progress) / Math.max(1, data.total))}%`);
    return;
  }
  const done = job;
  job = null;
  progress.hidden = true;
  cancel_button.hidden = true;
  if (done.file !== chosen || done.frames !== frames.value) {  // never a stale file
    say('The file or the count changed during the conversion: convert again.');
    return;
  }
  if (data.status !== 0) {
    let text = data.message;
    if (data.status === 3) text += "\nThe file's header states 0 frames, so there is nothing to rescale from.";
    say(text, true);
    return;
  }
  result = { file: done.file, frames: done.frames, used: data.frames, blob: data.blob,
    url: URL.createObjectURL(data.blob) };
  suggest_name();
  download.href = result.url;
  name_download();
  downloadLine.hidden = false;
  say(`Converted to ${data.frames} frames: ${data.size} bytes.`);
  show_entries(data.rows, data.entryCount);
  download.focus();
}

file.addEventListener('change', () => choose(file.files[0]));
frames.addEventListener('input', () => {
  const stopped = stop_job();
  clear_result();
  suggest_name();
  prompt();
  if (stopped) say(`Cancelled: the frame count changed. Convert again.`);
});
name.addEventListener('input', () => {
  named_by_hand = true;
  if (result) name_download();
});

// A drop anywhere on the page chooses its file; the browser never opens it.
let drags = 0;
window.addEventListener('dragenter', (event) => {
  event.preventDefault();
  drags += 1;
  document.body.classList.add('over');
});
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('dragleave', () => {
  drags = Math.max(0, drags - 1);
  if (drags === 0) document.body.classList.remove('over');
});
window.addEventListener('drop', (event) => {
  event.preventDefault();
  drags = 0;
  document.body.classList.remove('over');
  const dropped = event.dataTransfer?.files ?? [];
  if (dropped.length !== 1) {
    const kept = chosen ? ` ${chosen.name} stays chosen.` : '';
    say(dropped.length === 0 ? `The drop held no file: drop one staging file.${kept}`
      : `The drop held ${dropped.length} files: drop one at a time.${kept}`, true);
    return;
  }
  file.files = event.dataTransfer.files;  // the file input shows the file dropped
  choose(dropped[0]);
});

form.addEventListener('submit', (event) => {
  event.preventDefault();
  if (!chosen || !ready) return;
  stop_job();
  clear_result();
  job = { id: ++last_id, file: chosen, frames: frames.value };
  progress.max = Math.max(1, chosen.size);
  progress.value = 0;
  progress.hidden = false;
  cancel_button.hidden = false;
  say('Converting…');
  worker.postMessage({ id: job.id, file: job.file, frames: job.frames });
});

cancel_button.addEventListener('click', () => {
  stop_job();
  say('Cancelled. Convert again when you like.');
});

start_worker();
// Once visited, the page loads and converts with no network.
navigator.serviceWorker?.register('sw.js').catch(() => {});
