// Times the peers reading whole Parquet files in memory: parquet-wasm (every column to an Arrow
// table held in WebAssembly memory, made and freed; no JavaScript strings are made, as our read
// makes none: the same work) and hyparquet (every row as an object of JavaScript values). Started
// by bench/parquet_bench.cpp in the same run.
//   node bench/parquet_peers.mjs ITERATIONS FILE...
// Prints one JSON line: {"<file>": {"parquet_wasm_ms": …, "hyparquet_ms": …}, …} (mean per read).
import { readFileSync } from 'node:fs'
import * as wasm from 'parquet-wasm'
import { parquetReadObjects } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'

const iterations = Number(process.argv[2])
const result = {}
for (const file of process.argv.slice(3)) {
  const bytes = new Uint8Array(readFileSync(file))
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
  const time = async (f) => {
    await f()  // warm-up
    const start = process.hrtime.bigint()
    for (let i = 0; i < iterations; i++) await f()
    return Number(process.hrtime.bigint() - start) / 1e6 / iterations
  }
  result[file] = {
    parquet_wasm_ms: await time(() => { wasm.readParquet(bytes).free() }),
    hyparquet_ms: await time(() => parquetReadObjects({ file: buffer, compressors })),
  }
}
console.log(JSON.stringify(result))
