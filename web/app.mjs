// SPDX-License-Identifier: MIT
// The page: picks a file, asks the worker to convert it, offers the result.
const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
const $ = (id) => document.getElementById(id);
const form = $('form'), file = $('file'), frames = $('frames'), name = $('name');
const button = $('convert'), status = $('status'), drop = $('drop');
const download = $('download'), downloadLine = $('download-line');
let chosen = null;
let ready = false;
let url = null;
let named_by_hand = false;  // the user typed a name: keep it

function say(text, error = false) {
  status.textContent = text;
  status.classList.toggle('error', error);
}

// scene.stg at 24 frames: scene-24.stg.
function suggested_name() {
  if (!chosen) return '';
  const dot = chosen.name.lastIndexOf('.');
  const stem = dot > 0 ? chosen.name.slice(0, dot) : chosen.name;
  const ending = dot > 0 ? chosen.name.slice(dot) : '';
  return `${stem}-${frames.value}${ending}`;
}

function choose(picked) {
  chosen = picked ?? null;
  named_by_hand = false;
  name.value = suggested_name();
  button.disabled = !(ready && chosen);
  clear_result();
  if (chosen) say(`${chosen.name}, ${chosen.size} bytes. Set the frames and convert.`);
}

function clear_result() {
  downloadLine.hidden = true;
  $('result').hidden = true;
  if (url) URL.revokeObjectURL(url);
  url = null;
}

function show_entries(entries, count) {
  const body = $('entries');
  body.replaceChildren();
  entries.forEach((entry, i) => {
    const row = body.insertRow();
    row.insertCell().textContent = String(i + 1);
    for (const value of entry) row.insertCell().textContent = String(value);
  });
  $('summary').textContent = count === 0 ? 'The file has no FRAMES entries.'
    : count > entries.length ? `The first ${entries.length} of ${count} entries.`
    : `${count} ${count === 1 ? 'entry' : 'entries'}.`;
  $('result').hidden = false;
}

worker.onmessage = ({ data }) => {
  if (data.ready) {
    ready = true;
    button.disabled = !chosen;
    say(chosen ? 'Ready.' : 'Ready: choose a staging file.');
    return;
  }
  button.disabled = false;
  if (data.status !== 0) {
    say(data.message, true);
    return;
  }
  url = URL.createObjectURL(new Blob([data.output], { type: 'application/octet-stream' }));
  download.href = url;
  download.download = name.value || suggested_name();
  download.textContent = `Download ${download.download}`;
  downloadLine.hidden = false;
  say(`Converted to ${frames.value} frames: ${data.output.length} bytes.`);
  show_entries(data.entries, data.entryCount);
  download.focus();
};

file.addEventListener('change', () => choose(file.files[0]));
frames.addEventListener('input', () => {
  if (!named_by_hand) name.value = suggested_name();
  clear_result();
});
name.addEventListener('input', () => {
  named_by_hand = true;
});

for (const type of ['dragenter', 'dragover']) {
  drop.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
}
for (const type of ['dragleave', 'drop']) {
  drop.addEventListener(type, () => drop.classList.remove('over'));
}
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  choose(event.dataTransfer.files[0]);
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!chosen || !ready) return;
  clear_result();
  button.disabled = true;
  say('Converting…');
  const input = await chosen.arrayBuffer();
  // The count goes as typed: the converter reads it as the command line does.
  worker.postMessage({ input, frames: frames.value }, [input]);
});
