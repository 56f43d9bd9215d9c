// Writes the Parquet fixtures of the reader's tests with two independent writers and stores beside
// each file the rows another independent reader sees in it. Run from the repository root:
//   node engine-search/parquet/testdata/make_fixtures.mjs
// The outputs are committed; the C++ tests compare a dump of every column of ours with them.
import { writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import * as arrow from 'apache-arrow'
import * as wasm from 'parquet-wasm'
import { parquetWriteBuffer } from 'hyparquet-writer'
import { parquetReadObjects, parquetMetadata } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'

const here = dirname(fileURLToPath(import.meta.url))

// A small seeded generator, so the fixtures are the same on every run.
let seed = 12345
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648)
const pick = (xs) => xs[Math.floor(rand() * xs.length)]
const words = ['alpha', 'beta', '騰訊控股', '腾讯', 'gamma', 'delta', 'ÄÖÜ', 'x', '', 'longer text with spaces']

function sample(n) {
  const rows = []
  for (let i = 0; i < n; i++) {
    rows.push({
      i32: rand() < 0.1 ? null : Math.floor(rand() * 2 ** 32) - 2 ** 31,
      i64: rand() < 0.1 ? null : BigInt(Math.floor(rand() * 2 ** 53)) * (rand() < 0.5 ? -1n : 1n),
      f32: rand() < 0.1 ? null : Math.fround(rand() * 1000 - 500),
      f64: rand() < 0.1 ? null : rand() * 1e6 - 5e5,
      bool: rand() < 0.1 ? null : rand() < 0.5,
      str: rand() < 0.1 ? null : pick(words) + (rand() < 0.5 ? '' : String(i % 50)),
      bin: rand() < 0.1 ? null : Uint8Array.from({ length: Math.floor(rand() * 5) }, () => Math.floor(rand() * 256)),
      list: rand() < 0.1 ? null : Array.from({ length: Math.floor(rand() * 4) }, () => (rand() < 0.2 ? null : Math.floor(rand() * 100))),
    })
  }
  return rows
}

function arrowTable(rows) {
  const col = (name, type) => arrow.vectorFromArray(rows.map((r) => r[name]), type)
  return new arrow.Table({
    i32: col('i32', new arrow.Int32()),
    i64: col('i64', new arrow.Int64()),
    f32: col('f32', new arrow.Float32()),
    f64: col('f64', new arrow.Float64()),
    bool: col('bool', new arrow.Bool()),
    str: col('str', new arrow.Utf8()),
    bin: col('bin', new arrow.Binary()),
    list: col('list', new arrow.List(new arrow.Field('item', new arrow.Int32(), true))),
  })
}

function wasmFile(rows, configure) {
  const table = wasm.Table.fromIPCStream(arrow.tableToIPC(arrowTable(rows), 'stream'))
  let b = new wasm.WriterPropertiesBuilder().setMaxRowGroupSize(200).setCreatedBy('fixture writer')
  b = configure(b)
  return wasm.writeParquet(table, b.build())
}

// The rows as the other reader gives them, in a form JSON keeps exactly: 64-bit integers as
// decimal text, byte arrays as {"hex": …}.
function canonical(v) {
  if (v === null || v === undefined) return null
  if (typeof v === 'bigint') return v.toString()
  if (v instanceof Uint8Array) return { hex: Buffer.from(v).toString('hex') }
  if (Array.isArray(v)) return v.map(canonical)
  if (typeof v === 'number' && !Number.isFinite(v)) return { float: String(v) }
  return v
}

async function store(name, bytes) {
  const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
  const meta = parquetMetadata(buf)
  const names = meta.schema[0].num_children ? meta.schema.slice(1).filter((e) => e.name).map((e) => e.name) : []
  const rows = await parquetReadObjects({ file: buf, compressors, utf8: false })
  const top = []
  let i = 1
  const skip = (k) => { const n = meta.schema[k].num_children || 0; let j = k + 1; for (let c = 0; c < n; c++) j = skip(j); return j }
  while (i < meta.schema.length) { top.push(meta.schema[i].name); i = skip(i) }
  const out = {
    row_groups: meta.row_groups.map((g) => Number(g.num_rows)),
    columns: top,
    rows: rows.map((r) => top.map((c) => canonical(r[c]))),
  }
  void names
  writeFileSync(join(here, `${name}.parquet`), bytes)
  writeFileSync(join(here, `${name}.rows.json`), JSON.stringify(out) + '\n')
}

const base = sample(500)
const C = wasm.Compression
for (const [label, codec] of [['uncompressed', C.UNCOMPRESSED], ['snappy', C.SNAPPY], ['gzip', C.GZIP],
  ['brotli', C.BROTLI], ['zstd', C.ZSTD], ['lz4raw', C.LZ4_RAW]]) {
  await store(`wasm_v1_${label}`, wasmFile(base, (b) => b.setCompression(codec).setWriterVersion(wasm.WriterVersion.V1)))
}
await store('wasm_v2_zstd', wasmFile(base, (b) => b.setCompression(C.ZSTD).setWriterVersion(wasm.WriterVersion.V2)))
// Many distinct texts and a small dictionary limit: the writer falls back to plain pages.
const distinct = base.map((r, i) => ({ ...r, str: `value number ${i} ${r.str ?? ''}` }))
await store('wasm_dict_fallback', wasmFile(distinct, (b) => b.setCompression(C.SNAPPY).setDictionaryPageSizeLimit(2048)
  .setDataPageSizeLimit(4096)))
// Delta and split encodings (no dictionary, so the encodings are used for the values).
await store('wasm_delta', wasmFile(base, (b) => b.setDictionaryEnabled(false).setWriterVersion(wasm.WriterVersion.V2)
  .setColumnEncoding('i32', wasm.Encoding.DELTA_BINARY_PACKED)
  .setColumnEncoding('i64', wasm.Encoding.DELTA_BINARY_PACKED)
  .setColumnEncoding('str', wasm.Encoding.DELTA_BYTE_ARRAY)
  .setColumnEncoding('bin', wasm.Encoding.DELTA_LENGTH_BYTE_ARRAY)
  .setColumnEncoding('f32', wasm.Encoding.BYTE_STREAM_SPLIT)
  .setColumnEncoding('f64', wasm.Encoding.BYTE_STREAM_SPLIT)))
await store('wasm_empty', wasmFile([], (b) => b))

// The second writer: its own page layout (version 2 pages), a fixed-length column, an INT96
// column, required columns and several row groups.
const n = 700
const hy = parquetWriteBuffer({
  columnData: [
    { name: 'id', data: Int32Array.from({ length: n }, (_, i) => i * 7 - 1000) },
    { name: 'big', data: Array.from({ length: n }, (_, i) => BigInt(i) * 1234567891011n - 99n) },
    { name: 'name', data: Array.from({ length: n }, (_, i) => (i % 9 === 0 ? null : pick(words))) },
    { name: 'flag', data: Array.from({ length: n }, (_, i) => i % 3 === 0) },
    { name: 'd', data: Array.from({ length: n }, () => rand() * 100) },
    { name: 'fixed', data: Array.from({ length: n }, (_, i) => Uint8Array.of(i & 255, 1, 2)) },
  ],
  schema: [
    { name: 'root', num_children: 6 },
    { name: 'id', type: 'INT32', repetition_type: 'REQUIRED' },
    { name: 'big', type: 'INT64', repetition_type: 'OPTIONAL' },
    { name: 'name', type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'OPTIONAL' },
    { name: 'flag', type: 'BOOLEAN', repetition_type: 'REQUIRED' },
    { name: 'd', type: 'DOUBLE', repetition_type: 'OPTIONAL' },
    { name: 'fixed', type: 'FIXED_LEN_BYTE_ARRAY', type_length: 3, repetition_type: 'OPTIONAL' },
  ],
  rowGroupSize: 250,
  kvMetadata: [{ key: 'checksum', value: 'first' }, { key: 'origin', value: 'fixture' }],
})
await store('hyparquet_types', new Uint8Array(hy))
const hyNone = parquetWriteBuffer({ columnData: [{ name: 'id', data: [], type: 'INT32' }] })
await store('hyparquet_no_rows', new Uint8Array(hyNone))

// Security lists as the back-end's writer makes them, with the cases the item rules care about.
// Their rows are checked by the request module's tests against its JSON path.
const bad = Uint8Array.of(0x41, 0xff, 0x42)  // not UTF-8
const text = (s) => (s === null ? null : s instanceof Uint8Array ? s : new TextEncoder().encode(s))
function securityList(name, columns, rowGroupSize = 4) {
  const schema = [{ name: 'root', num_children: columns.length }, ...columns.map((c) => c.schema)]
  const bytes = parquetWriteBuffer({
    columnData: columns.map((c) => ({ name: c.schema.name, data: c.data })),
    schema,
    rowGroupSize,
    kvMetadata: [{ key: 'checksum', value: '20240101' }, { key: 'checksum', value: 'second' }],
  })
  writeFileSync(join(here, `${name}.parquet`), new Uint8Array(bytes))
}
const str = (name, data) => ({ schema: { name, type: 'BYTE_ARRAY', converted_type: 'UTF8', repetition_type: 'OPTIONAL' }, data: data.map(text) })
const raw = (name, data) => ({ schema: { name, type: 'BYTE_ARRAY', repetition_type: 'OPTIONAL' }, data: data.map(text) })
const dbl = (name, data) => ({ schema: { name, type: 'DOUBLE', repetition_type: 'OPTIONAL' }, data })
const i64 = (name, data) => ({ schema: { name, type: 'INT64', repetition_type: 'OPTIONAL' }, data })
securityList('list_items', [
  str('counter_id', ['ST/HK/700', '--', '', null, 'nosep', 'ST/US/AAPL', 'ETF/SH/510300', 'ST/HK/5', 'ST/US/' + 'X'.repeat(40), '']),
  dbl('score', [10.5, 0.5, 1, 2, 3, 4, Infinity, 7, 8, 9]),
  str('type', ['stock', 'x', null, 'a', 'b', 'c', 'd', 'e', 'f', 'g']),
  str('name', ['騰訊', 'n', 'n', 'n', 'n', null, 'n', bad, 'n', 'empty']),
  str('name_en', [null, 'Tencent', 'e', 'e', 'e', 'e', 'e', 'e', 'e', null]),
  raw('name_cn', ['腾讯', bad, 'c', 'c', 'c', 'c', 'c', 'c', 'c', null]),
  str('name_zh_hk', ['騰訊', null, 'h', 'h', 'h', 'h', 'h', 'h', 'h', null]),
  str('name_cn_pinyin', ['teng xun', null, 'p', 'p', 'p', 'p', 'p', 'p', 'p', null]),
  str('name_en_alias', ['tencent,tc', null, 'a', 'a', 'a', 'a', 'a', 'a', 'a', null]),
  str('name_cn_alias', ['腾讯控股', null, 'a', 'a', 'a', 'a', 'a', 'a', 'a', null]),
  str('name_cn_alias_pinyin', ['tx', null, 'a', 'a', 'a', 'a', 'a', 'a', 'a', null]),
  i64('market_cap', [1n, 2n, 3n, 4n, 5n, 6n, 7n, 8n, 9n, 10n]),
])
securityList('list_score_text', [str('counter_id', ['ST/HK/700', 'ST/US/AAPL']), str('score', ['1', '2'])])
securityList('list_both_hk', [str('counter_id', ['ST/HK/700']), str('name_hk', ['a']), str('name_zh_hk', ['b'])])
securityList('list_int_score', [str('counter_id', ['ST/HK/700', 'ST/US/AAPL']), i64('score', [5n, null])])
securityList('list_no_counter', [str('name', ['a', 'b'])])
