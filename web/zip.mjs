// SPDX-License-Identifier: MIT
// A zip of files kept as they are (the store method), as Blob parts: the
// files' own Blobs go in between small headers, so a zip of any size is
// made without copying a byte of them. Each file's size and CRC-32 are
// known beforehand (the converter takes the CRC as it writes). ZIP64
// records are used where a size, an offset or the count needs them.
const MAX32 = 0xffffffff;

// The names, each made unique in its list by " (2)", " (3)"... before its
// extension, in the order given.
export function uniqueNames(names) {
  const taken = new Set();
  return names.map((name) => {
    let candidate = name;
    const dot = name.lastIndexOf('.');
    const [stem, ending] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
    for (let n = 2; taken.has(candidate); ++n) candidate = `${stem} (${n})${ending}`;
    taken.add(candidate);
    return candidate;
  });
}

// Little-endian fields written one after another.
class Fields {
  constructor(size) {
    this.bytes = new Uint8Array(size);
    this.view = new DataView(this.bytes.buffer);
    this.at = 0;
  }
  u16(value) { this.view.setUint16(this.at, value, true); this.at += 2; return this; }
  u32(value) { this.view.setUint32(this.at, value >>> 0, true); this.at += 4; return this; }
  u64(value) { this.view.setBigUint64(this.at, BigInt(value), true); this.at += 8; return this; }
  raw(bytes) { this.bytes.set(bytes, this.at); this.at += bytes.length; return this; }
}

function dos_time(date) {
  return ((date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1)) & 0xffff;
}

function dos_date(date) {
  const year = Math.min(Math.max(date.getFullYear(), 1980), 2107);
  return (((year - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate()) & 0xffff;
}

// The parts of a zip of `files`, each { name, size, crc, data } where
// `data` is a Blob (or any Blob part) of `size` bytes whose CRC-32 is
// `crc`; every file dated `date`. `zip64` forces the ZIP64 records.
export function zipParts(files, { date = new Date(), zip64 = false } = {}) {
  const encoder = new TextEncoder();
  const time = dos_time(date), day = dos_date(date);
  const parts = [];
  const central = [];
  let offset = 0;
  for (const file of files) {
    const name = encoder.encode(file.name);
    const wide = zip64 || file.size >= MAX32 || offset >= MAX32;
    const version = wide ? 45 : 20;
    const local = new Fields(30 + name.length + (wide ? 20 : 0))
      .u32(0x04034b50).u16(version).u16(0x0800).u16(0).u16(time).u16(day).u32(file.crc)
      .u32(wide ? MAX32 : file.size).u32(wide ? MAX32 : file.size).u16(name.length).u16(wide ? 20 : 0)
      .raw(name);
    if (wide) local.u16(0x0001).u16(16).u64(file.size).u64(file.size);
    const entry = new Fields(46 + name.length + (wide ? 28 : 0))
      .u32(0x02014b50).u16(version).u16(version).u16(0x0800).u16(0).u16(time).u16(day).u32(file.crc)
      .u32(wide ? MAX32 : file.size).u32(wide ? MAX32 : file.size).u16(name.length).u16(wide ? 28 : 0)
      .u16(0).u16(0).u16(0).u32(0).u32(wide ? MAX32 : offset).raw(name);
    if (wide) entry.u16(0x0001).u16(24).u64(file.size).u64(file.size).u64(offset);
    parts.push(local.bytes, file.data);
    central.push(entry.bytes);
    offset += local.bytes.length + file.size;
  }
  const central_size = central.reduce((sum, entry) => sum + entry.length, 0);
  parts.push(...central);
  const wide = zip64 || files.length > 0xfffe || offset >= MAX32 || central_size >= MAX32;
  if (wide) {
    parts.push(new Fields(56).u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0)
      .u64(files.length).u64(files.length).u64(central_size).u64(offset).bytes);
    parts.push(new Fields(20).u32(0x07064b50).u32(0).u64(offset + central_size).u32(1).bytes);
  }
  const count = wide ? 0xffff : files.length;
  parts.push(new Fields(22).u32(0x06054b50).u16(0).u16(0).u16(count).u16(count)
    .u32(wide ? MAX32 : central_size).u32(wide ? MAX32 : offset).u16(0).bytes);
  return parts;
}
