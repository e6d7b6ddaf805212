// SPDX-License-Identifier: MIT
// The page: picks files, has workers convert them and preview their
// entries, offers the results. Every input is taken when Convert is
// pressed, and each file is read afresh then; changing the files or the
// count while a conversion runs cancels it, so a file offered is always
// what the page says it is: the chosen file, at the count shown.
//
// Each Convert's results are held by the worker that made them, and
// freed with it (its blob: URLs revoked, its Blobs gone) when they are
// replaced or cleared; a file written where the user picked is held by no
// one. A second worker previews the table and a third looks at each file
// chosen, so neither waits for a conversion.
import { compileCore } from './travolen.mjs';
import { uniqueNames } from './zip.mjs';

const $ = (id) => document.getElementById(id);
const form = $('form'), file_input = $('file'), frames = $('frames'), name = $('name');
const button = $('convert'), show_button = $('show'), cancel_button = $('cancel'), status = $('status');
const progress = $('progress'), download = $('download'), downloadLine = $('download-line');
const list = $('files'), direct = $('direct');

const LOAD_TIMEOUT_MS = 20000;
const BUILD_HINT = 'If you serve the page yourself, run web/build.sh to build the converter, then reload.';
const PAGE_ROWS = 100;
const KEPT_COUNT = 'travolen.frames';
const saving = typeof window.showSaveFilePicker === 'function';

let last_id = 0;
const next_id = () => ++last_id;

// ---- workers ---------------------------------------------------------

// The core, compiled once for every worker, so that they share the code
// the engine makes faster as the core runs; null when it could not be,
// and each worker then loads its own, and says why it cannot.
const compiled_core = compileCore().catch(() => null);

// A worker of worker.mjs: requests answered by id, one at a time, and
// `stop` to end it and all it holds.
class Runner {
  constructor(on_progress = () => {}) {
    this.worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
    compiled_core.then((core) => this.worker.postMessage({ type: 'core', core }));
    this.waiting = new Map();
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`it did not start within ${LOAD_TIMEOUT_MS / 1000} seconds`)),
        LOAD_TIMEOUT_MS);
      this.worker.onmessage = ({ data }) => {
        if (data.ready) {
          clearTimeout(timer);
          resolve();
        } else if (data.failed) {
          clearTimeout(timer);
          reject(new Error(data.failed));
        } else if (data.progress !== undefined) {
          on_progress(data);
        } else {
          this.waiting.get(data.id)?.resolve(data);
          this.waiting.delete(data.id);
        }
      };
      this.worker.onerror = (event) => {
        event.preventDefault?.();
        const error = new Error(event.message || 'the converter stopped');
        clearTimeout(timer);
        reject(error);
        for (const { reject: fail } of this.waiting.values()) fail(error);
        this.waiting.clear();
      };
    });
    this.ready.catch(() => {});
  }

  request(message) {
    return new Promise((resolve, reject) => {
      this.waiting.set(message.id, { resolve, reject });
      this.worker.postMessage(message);
    });
  }

  post(message) {
    this.worker.postMessage(message);
  }

  stop() {
    this.worker.terminate();
    const stopped = Object.assign(new Error('stopped'), { stopped: true });
    for (const { reject } of this.waiting.values()) reject(stopped);
    this.waiting.clear();
  }
}

let ready = false;
let spare = null;   // a loaded worker for the next Convert
let holder = null;  // the worker that holds the results offered
let tabler = null, looker = null;

function start_spare() {
  spare = new Runner(on_progress);
  return spare.ready;
}

// A worker free for a new request: `old` itself when it is idle.
function fresh_runner(old) {
  if (old && old.waiting.size === 0) return old;
  old?.stop();
  return new Runner();
}

// ---- what the page says ----------------------------------------------

// The status: what to do first, then the tool's own words, if any.
function say(text, { error = false, tool = '' } = {}) {
  status.replaceChildren(text);
  if (tool) {
    const said = document.createElement('span');
    said.className = 'tool';
    said.textContent = `The tool says: ${tool}`;
    status.append('\n', said);
  }
  status.classList.toggle('error', error);
}

// 1.5 KB, 64.0 MB, 2.50 GB: sizes as people read them (1 KB = 1000 bytes).
export function size_text(bytes) {
  if (bytes < 1000) return `${bytes} ${bytes === 1 ? 'byte' : 'bytes'}`;
  for (const [unit, scale] of [['GB', 1e9], ['MB', 1e6], ['KB', 1e3]]) {
    if (bytes >= scale) {
      const value = bytes / scale;
      return `${value < 10 ? value.toFixed(2) : value < 100 ? value.toFixed(1) : value.toFixed(0)} ${unit}`;
    }
  }
  return `${bytes} bytes`;
}

const count_text = (n, one, many = `${one}s`) => `${n.toLocaleString('en')} ${n === 1 ? one : many}`;

// The tool's message, led by what to do about it.
function explain(answer, item) {
  const message = answer.message;
  if (answer.unreadable) {
    return { text: `${item.name} could not be read: it changed on disk or went away since it was chosen. `
      + 'Choose it again to convert it as it is now.', tool: message };
  }
  if (answer.status === 3) {
    return { text: "The file's header states 0 frames, so there is nothing to rescale from: put the scene's "
      + 'frame count after the first word of its second line (as in MAXFRAMES 60), then convert again.',
    tool: message.replace(/\n+$/, '') };
  }
  if (/not Imagine Staging Language/.test(message)) {
    return { text: `${item.name} is not an Imagine staging file in ASCII: its first word must be STAGE.`,
      tool: message };
  }
  if (/numbers (less|greater) than/.test(message)) {
    return { text: 'Type a whole number of frames from 2 to 32767.', tool: message };
  }
  return { text: message || 'The conversion failed.', tool: '' };
}

// ---- the files chosen ----------------------------------------------

// A chosen file: { name, file, handle (when the browser gives one, to
// read the file afresh), li, facts, state, link, result }.
let items = [];
let named_by_hand = false;  // the user typed a name: keep it

function stem_and_ending(file_name) {
  const dot = file_name.lastIndexOf('.');
  return dot > 0 ? [file_name.slice(0, dot), file_name.slice(dot)] : [file_name, ''];
}

// scene.stg at 24 frames: scene-24.stg.
function converted_name(item, count) {
  const [stem, ending] = stem_and_ending(item.name);
  return `${stem}-${count}${ending}`;
}

function zip_name(count) {
  return `staging-${count}.zip`;
}

function suggested_name(count) {
  if (items.length === 0) return '';
  return items.length === 1 ? converted_name(items[0], count) : zip_name(count);
}

function suggest_name() {
  if (!named_by_hand) name.value = suggested_name(offered?.used ?? (frames.value.trim() || '24'));
  $('name-hint').textContent = items.length > 1 ? 'The name of the zip that Download all gives.'
    : "The converted file's name.";
}

function update_buttons() {
  button.disabled = !(ready && items.length > 0);
  show_button.disabled = !(ready && items.length > 0);
  button.setAttribute('aria-disabled', String(run !== null));
  $('direct-line').hidden = !saving;
  direct.disabled = items.length > 1;
}

function describe(item) {
  const facts = [size_text(item.file.size)];
  if (item.look) {
    if (item.look.status === 0) {
      facts.push(count_text(item.look.summary.oldTotal, 'frame'), count_text(item.look.summary.entries, 'entry', 'entries'));
    } else {
      facts.push(explain(item.look, item).text);
    }
  } else {
    facts.push('reading…');
  }
  item.facts.textContent = facts.join(' · ');
}

function make_line(item) {
  item.li = document.createElement('li');
  const title = document.createElement('span');
  title.className = 'file-name';
  title.textContent = item.name;
  item.facts = document.createElement('span');
  item.facts.className = 'file-facts';
  item.state = document.createElement('span');
  item.state.className = 'file-state';
  item.link = document.createElement('a');
  item.link.className = 'file-download';
  item.link.hidden = true;
  item.li.append(title, item.facts, item.state, item.link);
  describe(item);
  return item.li;
}

// Its frame count and its entries, from a look at the whole file.
async function look_at(item) {
  const answer = await looker.request({ id: next_id(), type: 'preview', file: item.file,
    frames: usable_count(frames.value) ?? '24', limit: 0, whole: true }).catch(() => null);
  if (!answer || !items.includes(item)) return;
  item.look = answer;
  describe(item);
}

function usable_count(text) {
  return /^\s*[+-]?\d/.test(text) ? text : null;
}

function prompt() {
  if (!ready) return;
  if (items.length === 0) {
    say('Ready: choose a staging file, or several.');
  } else if (items.length === 1) {
    say(`${items[0].name}, ${size_text(items[0].file.size)}. Set the frames and convert.`);
  } else {
    say(`${items.length} files chosen. Set the frames and convert them all.`);
  }
}

// Takes the files chosen or dropped: [{ file, handle }].
function choose(picked) {
  const stopped = stop_run();
  clear_results();
  looker = fresh_runner(looker);
  items = picked.map(({ file, handle }) => ({ name: file.name, file, handle, look: null, result: null }));
  list.replaceChildren(...items.map(make_line));
  list.hidden = items.length === 0;
  table_files();
  suggest_name();
  update_buttons();
  prompt();
  if (stopped) say(`Cancelled: other files were chosen. ${status.textContent}`);
  for (const item of items) look_at(item);
}

// The file as it is now: read afresh through its handle, where there is
// one; `changed` when it is not what was read before.
async function fresh(item) {
  if (!item.handle) return { file: item.file, changed: false };
  try {
    const now = await item.handle.getFile();
    const changed = now.size !== item.file.size || now.lastModified !== item.file.lastModified;
    item.file = now;
    if (changed) {
      item.look = null;
      describe(item);
      look_at(item);
    }
    return { file: now, changed };
  } catch {
    return { file: item.file, changed: false };
  }
}

// ---- converting ------------------------------------------------------

let run = null;      // the Convert under way: { id, frames, current, cancelled }
let offered = null;  // what the last Convert offers: { frames, used, zip }

function clear_results() {
  downloadLine.hidden = true;
  download.removeAttribute('href');
  offered = null;
  for (const item of items) {
    item.result = null;
    item.link.hidden = true;
    item.link.removeAttribute('href');
    item.state.textContent = '';
    item.state.classList.remove('error');
  }
  holder?.stop();  // its URLs are revoked and its Blobs freed with it
  holder = null;
  clear_table();
}

// Ends the Convert under way, if any, and all it made; true if there was one.
function stop_run() {
  progress.hidden = true;
  cancel_button.hidden = true;
  if (!run) return false;
  run = null;
  update_buttons();
  return true;
}

// For each conversion under way: called once it has read its whole file,
// or ended without.
const reads_done = new Map();

let announced = -1;
function on_progress({ id, progress: at, total, readAll }) {
  if (readAll) {
    reads_done.get(id)?.();
    return;
  }
  if (!run || id !== run.current?.id) return;
  const done = run.before + at;
  progress.max = Math.max(1, run.total);
  progress.value = done;
  // The status is read out: it moves in steps of a tenth.
  const tenth = Math.floor((10 * done) / Math.max(1, run.total));
  if (tenth !== announced) {
    announced = tenth;
    const which = run.count > 1 ? ` ${run.index + 1} of ${run.count}, ${run.current.item.name}` : '';
    say(`Converting${which}… ${tenth * 10}%`);
  }
}

function show_result(item, answer) {
  item.result = answer;
  item.state.classList.toggle('error', answer.status !== 0);
  if (answer.status !== 0) {
    const { text, tool } = explain(answer, item);
    item.state.textContent = tool ? `${text} (${tool.replace(/\n/g, ' ')})` : text;
    return;
  }
  const where = answer.saved ? ', written to the file picked' : '';
  item.state.textContent = `Converted to ${answer.frames} frames: ${size_text(answer.size)}${where}.`
    + (answer.changedNote ? ` ${answer.changedNote}` : '') + notes_text(answer);
  if (answer.url) {
    item.link.href = answer.url;
    item.link.download = converted_name(item, answer.frames);
    item.link.textContent = `Download ${item.link.download}`;
    item.link.hidden = items.length === 1;
  }
}

// The tool's notes beside a conversion, a line each.
function notes_text(answer) {
  return (answer.notes ?? []).map((note) => `\n${note}`).join('');
}

function name_download() {
  if (!offered) return;
  download.download = name.value.trim() || suggested_name(offered.used);
  download.textContent = items.length > 1 ? `Download all (${download.download})` : `Download ${download.download}`;
}

async function convert_all(typed, save) {
  const this_run = run = { id: next_id(), frames: typed, count: items.length, index: 0, before: 0,
    total: items.reduce((sum, item) => sum + item.file.size, 0), current: null, cancelled: false };
  announced = -1;
  holder = spare;
  start_spare().catch(() => {});
  // For the page's benchmark: from Convert to the result offered.
  performance.mark('travolen-convert-start');
  const several = items.length > 1;
  const changed = [];
  for (const [index, item] of items.entries()) {
    if (run !== this_run || this_run.cancelled) break;
    this_run.index = index;
    const now = await fresh(item);
    if (run !== this_run || this_run.cancelled) break;
    if (now.changed) changed.push(item.name);
    this_run.current = { id: next_id(), item };
    const read_all = new Promise((resolve) => reads_done.set(this_run.current.id, resolve));
    // The whole file's table is counted beside its conversion, once the
    // conversion has read the file: the browser reads a file only so fast,
    // and the two reading at once took each other's turns.
    if (index === 0) show_table(item, typed, 0, { whole: true, file: now.file, during: true, after: read_all });
    item.state.textContent = 'Converting…';
    let answer;
    try {
      answer = await holder.request({ id: this_run.current.id, type: 'convert', file: now.file, frames: typed,
        crc: several, save: index === 0 ? save : null });
    } catch (error) {
      if (run !== this_run) return;
      answer = { status: 1, message: `The conversion failed: ${error.message || 'the converter stopped'}. Convert again.` };
    } finally {
      reads_done.get(this_run.current.id)?.();
      reads_done.delete(this_run.current.id);
    }
    if (run !== this_run) return;  // let go: what it made went with its worker
    if (answer.cancelled) break;
    if (now.changed) answer.changedNote = 'It had changed on disk since it was chosen: this is the file as it is now.';
    show_result(item, answer);
    this_run.before += item.file.size;
  }
  if (run !== this_run) return;
  const cancelled = this_run.cancelled;
  run = null;
  progress.hidden = true;
  cancel_button.hidden = true;
  update_buttons();
  finish(typed, cancelled, changed);
}

function finish(typed, cancelled, changed) {
  if (frames.value !== typed) {  // never a stale file
    clear_results();
    say('The count changed during the conversion: convert again.');
    return;
  }
  const converted = items.filter((item) => item.result?.status === 0);
  const failed = items.filter((item) => item.result && item.result.status !== 0);
  if (converted.length === 0 && !cancelled && failed.length === 1 && items.length === 1) {
    const { text, tool } = explain(failed[0].result, failed[0]);
    say(text, { error: true, tool });
    return;
  }
  if (converted.length > 0) {
    const used = converted[0].result.frames;
    offered = { frames: typed, used };
    suggest_name();
    if (items.length === 1) {
      const answer = converted[0].result;
      if (answer.url) {
        download.href = answer.url;
        name_download();
        downloadLine.hidden = false;
      }
    } else {
      make_zip(converted, used);
    }
    performance.measure('travolen: convert', 'travolen-convert-start');
  }
  const changed_text = changed.length > 0
    ? ` ${changed.join(', ')} had changed on disk since chosen: converted as ${changed.length === 1 ? 'it is' : 'they are'} now.` : '';
  if (cancelled) {
    say(converted.length > 0 ? `Cancelled: ${count_text(converted.length, 'file')} converted before it are kept.`
      : 'Cancelled. Convert again when you like.');
    button.focus();
  } else if (items.length === 1) {
    const answer = converted[0].result;
    const where = answer.saved ? ', written to the file you picked' : '';
    say(`Converted to ${answer.frames} frames: ${size_text(answer.size)}${where}.${changed_text}${notes_text(answer)}`);
    if (!answer.saved) download.focus();
  } else {
    const failures = failed.length > 0 ? `, ${failed.length} failed (see each file)` : '';
    say(`Converted ${converted.length} of ${items.length} files to ${converted[0]?.result.frames ?? typed} frames${failures}.${changed_text}`,
      { error: converted.length === 0 });
  }
}

async function make_zip(converted, used) {
  const keeper = holder;
  const names = uniqueNames(converted.map((item) => converted_name(item, used)));
  const answer = await keeper.request({ id: next_id(), type: 'zip',
    files: converted.map((item, i) => ({ of: item.result.id, name: names[i] })) }).catch(() => null);
  if (!answer || holder !== keeper) return;
  download.href = answer.url;
  name_download();
  downloadLine.hidden = false;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!ready || items.length === 0) return;
  if (run) {
    say('A conversion is running: Cancel (or Escape) stops it, or wait for it to end.');
    return;
  }
  const typed = frames.value;
  if (!usable_count(typed)) {
    say('Type the number of frames: a whole number from 2 to 32767.', { error: true });
    frames.focus();
    return;
  }
  try {
    localStorage.setItem(KEPT_COUNT, typed.trim());
  } catch { /* storage refused: the count is not kept */ }
  stop_run();
  clear_results();
  let save = null;
  if (saving && direct.checked && items.length === 1) {
    try {
      save = await window.showSaveFilePicker({ suggestedName: name.value.trim() || suggested_name(typed.trim()) });
    } catch {
      say('No file was picked to write to: nothing was converted.');
      return;
    }
  }
  progress.max = 1;
  progress.value = 0;
  progress.hidden = false;
  cancel_button.hidden = false;
  say('Converting…');
  convert_all(typed, save);
  update_buttons();
});

function cancel() {
  if (!run) return;
  const this_run = run;
  this_run.cancelled = true;
  if (items.every((item) => !item.result)) {
    // Nothing kept yet: the worker goes, with what it was making.
    stop_run();
    holder?.stop();
    holder = null;
    clear_table();
    say('Cancelled. Convert again when you like.');
  } else {
    // The files converted so far stay: the worker stops at its next read.
    holder.post({ type: 'cancel', id: this_run.current?.id });
    progress.hidden = true;
    cancel_button.hidden = true;
    say('Cancelling…');
  }
  button.focus();
}

cancel_button.addEventListener('click', cancel);
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && run) {
    event.preventDefault();
    cancel();
  }
});

// ---- the table -------------------------------------------------------

// The table shown: { item, file, frames, from, markedOnly, summary }.
let table = null;

const MARKS = [['reversed', 'reversed'], ['restarts', 'restarts'], ['capped', 'capped'], ['late', 'late'],
  ['early', 'early'], ['pastTotal', 'past the total'], ['lookalike', 'not an entry']];

function clear_table() {
  tabler = fresh_runner(tabler);
  table = null;
  $('result').hidden = true;
}

function table_files() {
  const select = $('table-file');
  select.replaceChildren(...items.map((item, i) => new Option(item.name, String(i))));
  $('table-of').hidden = items.length < 2;
}

// Shows rows of the table of `item` at the count `typed`, from row
// `from`; a `whole` look counts the marks of the whole file first. It
// begins once `after` settles.
async function show_table(item, typed, from, { whole = false, file = item.file, during = false,
  after = null } = {}) {
  tabler = fresh_runner(tabler);
  const markedOnly = $('marked-only').checked;
  const same = table && table.item === item && table.file === file && table.frames === typed
    && table.markedOnly === markedOnly;
  if (!same) whole = true;
  const keep = same ? table.summary : null;
  table = { item, file, frames: typed, from, markedOnly, summary: keep };
  if (whole) $('summary').textContent = 'Counting the entries and their marks…';
  const asked = table;
  await after;
  if (table !== asked) return;  // another look was asked for meanwhile
  const answer = await tabler.request({ id: next_id(), type: 'preview', file, frames: typed, from,
    limit: PAGE_ROWS, markedOnly, whole }).catch(() => null);
  if (!answer || table?.item !== item || table.from !== from || table.frames !== typed) return;
  if (answer.status !== 0) {
    $('result').hidden = true;
    if (!run && !offered) {
      const { text, tool } = explain(answer, item);
      say(text, { error: true, tool });
    }
    return;
  }
  if (whole) table.summary = answer.summary;
  render_table(answer.rows);
  // For the page's benchmark: from Convert to the whole file's counts shown.
  if (whole && during) performance.measure('travolen: table', 'travolen-convert-start');
}

function render_table(rows) {
  const { summary, from, markedOnly, item } = table;
  const body = $('entries');
  body.replaceChildren();
  for (const entry of rows) {
    const row = body.insertRow();
    const cells = [[entry.line, 'line'], [entry.actor, 'actor'], [entry.oldStart, 'old'], [entry.oldEnd, 'old'],
      [entry.newStart, ''], [entry.newEnd, '']];
    for (const [value, kind] of cells) {
      const cell = row.insertCell();
      cell.textContent = String(value);
      if (kind) cell.className = kind;
      if (kind === 'actor') cell.title = String(value);
    }
    const marks = MARKS.filter(([key]) => entry[key]).map(([, text]) => text);
    const cell = row.insertCell();
    cell.className = 'marks';
    cell.textContent = marks.join(', ');
    if (marks.length > 0) row.classList.add('marked');
  }
  const count = summary.entries;
  const which = count === 0 ? 'The file has no FRAMES entries.' : `${count_text(count, 'entry', 'entries')}.`;
  const marked = [[summary.reversed, 'reversed', 'reversed'], [summary.restarts, 'restart', 'restarts'],
    [summary.capped, 'capped', 'capped'], [summary.late, 'late', 'late'], [summary.early, 'early', 'early']]
    .filter(([n]) => n > 0).map(([n, one, many]) => count_text(n, one, many));
  const words = summary.lookalikes > 0
    ? ` ${count_text(summary.lookalikes, 'word', 'words')} like FRAMES ${summary.lookalikes === 1 ? 'is' : 'are'} not an entry.` : '';
  $('summary').textContent = `${item.name} at ${summary.newTotal} frames (from ${summary.oldTotal}): ${which}`
    + `${marked.length > 0 ? ` Marked: ${marked.join(', ')}.` : ''}${words}`;
  const total = markedOnly ? marked_rows(summary) : summary.entries + summary.lookalikes;
  $('place').textContent = total === 0 ? (markedOnly ? 'No marked rows.' : 'No rows.')
    : `Rows ${(from + 1).toLocaleString('en')}–${(from + rows.length).toLocaleString('en')} of ${total.toLocaleString('en')}`;
  $('previous').disabled = from === 0;
  $('next').disabled = from + rows.length >= total;
  table.total = total;
  $('result').hidden = false;
}

// How many rows carry a mark: known once the marked rows were counted.
function marked_rows(summary) {
  return summary.rows;
}

function turn(to) {
  if (!table) return;
  const from = Math.max(0, Math.min(to, Math.max(0, (table.total ?? 1) - 1)));
  show_table(table.item, table.frames, from, { file: table.file });
}

$('previous').addEventListener('click', () => turn(table.from - PAGE_ROWS));
$('next').addEventListener('click', () => turn(table.from + PAGE_ROWS));
$('goto-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const row = Number.parseInt($('goto').value, 10);
  if (Number.isFinite(row)) turn(row - 1);
});
$('marked-only').addEventListener('change', () => {
  if (table) show_table(table.item, table.frames, 0, { whole: true, file: table.file });
});
$('table-file').addEventListener('change', async () => {
  const item = items[Number($('table-file').value)];
  if (!item) return;
  const count = offered ? offered.frames : frames.value;
  show_table(item, count, 0, { whole: true, file: (await fresh(item)).file });
});

show_button.addEventListener('click', async () => {
  if (items.length === 0) return;
  const typed = frames.value;
  if (!usable_count(typed)) {
    say('Type the number of frames: a whole number from 2 to 32767.', { error: true });
    frames.focus();
    return;
  }
  const item = items[Number($('table-file').value) || 0];
  show_table(item, typed, 0, { whole: true, file: (await fresh(item)).file });
});

// ---- inputs ----------------------------------------------------------

file_input.addEventListener('change', () => {
  const files = [...file_input.files];
  // Emptied, so that choosing the same file again (saved anew) is a change.
  file_input.value = '';
  if (files.length > 0) choose(files.map((file) => ({ file })));
});

// Where the browser gives handles, the files are picked through them, so
// that each Convert reads them as they are then.
if (typeof window.showOpenFilePicker === 'function') {
  file_input.addEventListener('click', async (event) => {
    event.preventDefault();
    let handles;
    try {
      handles = await window.showOpenFilePicker({ multiple: true });
    } catch {
      return;  // nothing picked
    }
    const picked = [];
    for (const handle of handles) picked.push({ file: await handle.getFile(), handle });
    if (picked.length > 0) choose(picked);
  });
}

frames.addEventListener('input', () => {
  const stopped = stop_run();
  clear_results();
  suggest_name();
  prompt();
  if (stopped) say('Cancelled: the frame count changed. Convert again.');
});
name.addEventListener('input', () => {
  named_by_hand = name.value.trim() !== '';
  if (offered) name_download();
});

// A drop anywhere on the page chooses its files; the browser never opens them.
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
window.addEventListener('drop', async (event) => {
  event.preventDefault();
  drags = 0;
  document.body.classList.remove('over');
  const data = event.dataTransfer;
  const files = [...(data?.files ?? [])];
  // The handles are asked for at once: the drop's items last only for this event.
  const asked = [...(data?.items ?? [])].filter((entry) => entry.kind === 'file')
    .map((entry) => entry.getAsFileSystemHandle?.() ?? null);
  if (files.length === 0) {
    const kept = items.length > 0 ? ` ${items.map((item) => item.name).join(', ')} ${items.length === 1 ? 'stays' : 'stay'} chosen.` : '';
    say(`The drop held no file: drop staging files.${kept}`, { error: true });
    return;
  }
  const handles = await Promise.all(asked.map((promise) => Promise.resolve(promise).catch(() => null)));
  choose(files.map((file, i) => {
    const handle = handles[i]?.kind === 'file' ? handles[i] : null;
    return { file, handle };
  }));
});

// ---- start -----------------------------------------------------------

function load_failed(why) {
  ready = false;
  stop_run();
  update_buttons();
  say(`The converter did not load: ${why}. ${BUILD_HINT}`, { error: true });
}

try {
  const kept = localStorage.getItem(KEPT_COUNT);
  if (kept) frames.value = kept;
} catch { /* storage refused */ }
if (!window.isSecureContext && location.protocol !== 'file:') $('insecure').hidden = false;
update_buttons();
tabler = new Runner();
looker = new Runner();
start_spare().then(() => {
  ready = true;
  update_buttons();
  prompt();
}, (error) => load_failed(error.message));
// Once visited, the page loads and converts with no network.
navigator.serviceWorker?.register('sw.js').catch(() => {});
