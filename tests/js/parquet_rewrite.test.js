'use strict';
// Our Parquet rewrite checked by two independent readers: every fixture (written by other
// writers) is rewritten by the engine's test tool, then read back with hyparquet and parquet-wasm.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawnSync } = require('node:child_process');
const { modulePath } = require('./helpers');

const root = path.resolve(__dirname, '..', '..');
const fixtures = path.join(root, 'engine-search', 'parquet', 'testdata');
const tool = path.join(path.dirname(modulePath), 'engine-search', 'parquet', 'parquet_rewrite_tool');
const skip = fs.existsSync(tool) ? false : 'the rewrite tool is built only in builds with tests';

function rewrite(input, ...entries) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-parquet-'));
  const inPath = path.join(dir, 'in.parquet');
  const outPath = path.join(dir, 'out.parquet');
  fs.writeFileSync(inPath, input);
  const r = spawnSync(tool, [inPath, outPath, ...entries], { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' } });
  assert.strictEqual(r.status, 0, r.stderr);
  const out = fs.readFileSync(outPath);
  fs.rmSync(dir, { recursive: true, force: true });
  return out;
}

const arrayBuffer = (b) => b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);

async function libs() {
  const hyparquet = await import('hyparquet');
  const { compressors } = await import('hyparquet-compressors');
  const wasm = await import('parquet-wasm');
  const arrow = await import('apache-arrow');
  return { hyparquet, compressors, wasm: wasm.default ?? wasm, arrow };
}

function arrowRows(l, bytes) {
  const table = l.arrow.tableFromIPC(l.wasm.readParquet(new Uint8Array(bytes)).intoIPCStream());
  return JSON.stringify(table.toArray(), (_k, v) => {
    if (typeof v === 'bigint') return v.toString();
    if (ArrayBuffer.isView(v)) return Array.from(v, (x) => (typeof x === 'bigint' ? x.toString() : x));
    return v;
  });
}

// Rows of every page of every chunk, from the offset indexes.
function pageRows(l, bytes) {
  const buf = arrayBuffer(bytes);
  const meta = l.hyparquet.parquetMetadata(buf);
  const out = [];
  for (const g of meta.row_groups) {
    for (const c of g.columns) {
      const view = new DataView(buf, Number(c.offset_index_offset), c.offset_index_length);
      const locs = l.hyparquet.readOffsetIndex({ view, offset: 0 }).page_locations;
      locs.forEach((p, i) => {
        const next = i + 1 < locs.length ? locs[i + 1].first_row_index : g.num_rows;
        out.push(Number(next - p.first_row_index));
      });
    }
  }
  return out;
}

test('every fixture keeps its rows, gains the entries and is GZIP everywhere', { skip }, async () => {
  const l = await libs();
  const names = fs.readdirSync(fixtures).filter((f) => f.endsWith('.parquet'));
  assert.ok(names.length > 5);
  for (const name of names) {
    const input = fs.readFileSync(path.join(fixtures, name));
    const output = rewrite(input, 'checksum=20250101', 'novalue');
    const before = l.hyparquet.parquetMetadata(arrayBuffer(input));
    const after = l.hyparquet.parquetMetadata(arrayBuffer(output));
    const read = (b) => l.hyparquet.parquetReadObjects({ file: arrayBuffer(b), compressors: l.compressors, utf8: false });
    assert.deepStrictEqual(await read(output), await read(input), name);
    if (!name.startsWith('list_')) {
      // parquet-wasm refuses some of the other writer's footers (an empty list without an element
      // type); ours it must read, with the same rows where it reads the input too.
      let theirs;
      try {
        theirs = arrowRows(l, input);
      } catch {
        theirs = undefined;
      }
      const ours = arrowRows(l, output);
      if (theirs !== undefined) assert.strictEqual(ours, theirs, name);
      else assert.strictEqual(JSON.parse(ours).length, (await read(input)).length, name);
    }
    assert.deepStrictEqual(after.key_value_metadata,
      [...(before.key_value_metadata ?? []), { key: 'checksum', value: '20250101' }, { key: 'novalue', value: undefined }], name);
    assert.match(after.created_by, /^marketcore version \d+\.\d+\.\d+$/);
    assert.deepStrictEqual(after.row_groups.map((g) => g.num_rows), before.row_groups.map((g) => g.num_rows), name);
    for (const g of after.row_groups) for (const c of g.columns) assert.strictEqual(c.meta_data.codec, 'GZIP', name);
  }
});

test('pages hold at most 20,000 rows', { skip }, async () => {
  const l = await libs();
  const { parquetWriteBuffer } = await import('hyparquet-writer');
  for (const n of [20001, 3 * 8192]) {
    const input = Buffer.from(parquetWriteBuffer({
      columnData: [
        { name: 'id', data: Int32Array.from({ length: n }, (_, i) => i) },
        { name: 'name', data: Array.from({ length: n }, (_, i) => (i % 5 ? `n${i % 300}` : null)) },
      ],
      rowGroupSize: n,
    }));
    const output = rewrite(input, 'checksum=x');
    const pages = pageRows(l, output);
    assert.ok(pages.every((r) => r <= 20000), `${n}: ${pages}`);
    assert.strictEqual(pages.reduce((a, b) => a + b, 0), 2 * n);
    const table = l.arrow.tableFromIPC(l.wasm.readParquet(new Uint8Array(output)).intoIPCStream());
    assert.strictEqual(table.numRows, n);
    assert.strictEqual(table.getChild('name').get(n - 1), (n - 1) % 5 ? `n${(n - 1) % 300}` : null);
  }
});
