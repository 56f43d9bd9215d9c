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

// The records our own reader makes of a file, as the tool prints them.
function records(bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-parquet-'));
  const file = path.join(dir, 'list.parquet');
  fs.writeFileSync(file, bytes);
  const r = spawnSync(tool, ['--records', file], { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' }, maxBuffer: 1 << 26 });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// A security list of 40 rows: every column of the item reader, with nulls that vary by row group
// (name_cn_alias null in every row, name_hk null in the first 10 rows, others now and then).
function securityList() {
  const rows = 40;
  const cols = { counter_id: [], score: [], type: [], name: [], name_en: [], name_cn: [], name_hk: [],
    name_cn_pinyin: [], name_en_alias: [], name_cn_alias: [], name_cn_alias_pinyin: [] };
  for (let i = 0; i < rows; i++) {
    cols.counter_id.push(`ST/HK/${String(i).padStart(5, '0')}`);
    cols.score.push(i * 1.25);
    cols.type.push(i % 4 ? 'stock' : 'etf');
    cols.name.push(`騰訊${i % 6}`);
    cols.name_en.push(`Tencent Holdings ${i}`);
    cols.name_cn.push(i % 3 ? `腾讯${i}` : null);
    cols.name_hk.push(i < 10 ? null : `騰訊控股${i % 7}`);
    cols.name_cn_pinyin.push('teng xun kong gu');
    cols.name_en_alias.push(i % 2 ? null : `tc,t${i}`);
    cols.name_cn_alias.push(null);
    cols.name_cn_alias_pinyin.push(i % 5 ? 'tx' : null);
  }
  // Fields in record order, absent and null names read as "".
  const want = cols.counter_id.map((c, i) => [c, cols.score[i], cols.type[i], cols.name[i], cols.name_en[i],
    cols.name_cn[i] ?? '', cols.name_hk[i] ?? '', cols.name_cn_pinyin[i], cols.name_en_alias[i] ?? '',
    cols.name_cn_alias[i] ?? '', cols.name_cn_alias_pinyin[i] ?? '']);
  return { cols, want };
}

test('lists of several row groups from outside writers read back whole, before and after our rewrites', { skip }, async () => {
  const l = await libs();
  const { parquetWriteBuffer } = await import('hyparquet-writer');
  const { cols, want } = securityList();
  const table = new l.arrow.Table(Object.fromEntries(Object.entries(cols).map(([k, v]) =>
    [k, l.arrow.vectorFromArray(v, k === 'score' ? new l.arrow.Float64() : new l.arrow.Utf8())])));
  const ipc = l.arrow.tableToIPC(table, 'stream');
  const files = [];
  // parquet-wasm: codecs × page versions; the back-end's SNAPPY also without dictionary and with
  // small pages.
  for (const codec of ['SNAPPY', 'GZIP', 'UNCOMPRESSED', 'ZSTD', 'LZ4_RAW', 'BROTLI']) {
    for (const version of ['V1', 'V2']) {
      for (const [dictionary, pageBytes] of codec === 'SNAPPY' ? [[true, 0], [false, 0], [true, 64]] : [[true, 0]]) {
        let props = new l.wasm.WriterPropertiesBuilder().setCompression(l.wasm.Compression[codec])
          .setWriterVersion(l.wasm.WriterVersion[version]).setDictionaryEnabled(dictionary).setMaxRowGroupSize(10);
        if (pageBytes) props = props.setDataPageSizeLimit(pageBytes).setWriteBatchSize(3);
        files.push([`parquet-wasm ${codec} ${version} dictionary ${dictionary} pages ${pageBytes || 'default'}`,
          Buffer.from(l.wasm.writeParquet(l.wasm.Table.fromIPCStream(ipc), props.build()))]);
      }
    }
  }
  // hyparquet-writer: its codecs, default and small pages, equal and unequal row groups.
  for (const codec of ['SNAPPY', 'UNCOMPRESSED']) {
    for (const pageSize of [undefined, 64]) {
      for (const rowGroupSize of [10, [7, 13, 1, 19]]) {
        const columnData = Object.entries(cols).map(([name, data]) => ({ name, data, type: name === 'score' ? 'DOUBLE' : 'STRING' }));
        files.push([`hyparquet-writer ${codec} pages ${pageSize ?? 'default'} row groups ${rowGroupSize}`,
          Buffer.from(parquetWriteBuffer({ columnData, codec, pageSize, rowGroupSize }))]);
      }
    }
  }
  for (const [name, input] of files) {
    assert.ok(l.hyparquet.parquetMetadata(arrayBuffer(input)).row_groups.length >= 4, name);
    assert.deepStrictEqual(records(input), want, `${name}: as downloaded`);
    const kept = rewrite(input, 'checksum=1');
    assert.deepStrictEqual(records(kept), want, `${name}: the kept file`);
    // The kept file served again as a download.
    assert.deepStrictEqual(records(rewrite(kept, 'checksum=2')), want, `${name}: the kept file rewritten`);
    // And outside readers agree on the kept file.
    const theirs = await l.hyparquet.parquetReadObjects({ file: arrayBuffer(kept), compressors: l.compressors });
    assert.deepStrictEqual(theirs.map((r) => r.counter_id), cols.counter_id, name);
  }
});
