// Writes a seeded security list of 200,000 rows as the back-end's writer makes it (SNAPPY,
// dictionary encoding): mixed markets and products, ASCII and CJK names, pinyin, aliases, scores.
//   node bench/security_list_gen.mjs OUT.parquet [rows]
import { writeFileSync } from 'node:fs'
import * as arrow from 'apache-arrow'
import * as wasm from 'parquet-wasm'

const out = process.argv[2]
const rows = Number(process.argv[3] ?? 200000)
let seed = 20240601
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648)
const pick = (xs) => xs[Math.floor(rand() * xs.length)]

const markets = ['HK', 'US', 'SH', 'SZ', 'SG']
const products = ['ST', 'ST', 'ST', 'ETF', 'WT', 'IX', 'DLC', 'OP']
const syllables = ['teng', 'xun', 'kong', 'gu', 'hua', 'wei', 'zhong', 'guo', 'ping', 'an', 'yin', 'hang', 'ji', 'tuan']
const hanzi = '腾讯控股中国平安银行集团华为科技能源医药地产汽车电子网络金融'
const traditional = '騰訊控股中國平安銀行集團華為科技能源醫藥地產汽車電子網絡金融'
const words = ['Holdings', 'Group', 'Technology', 'Bank', 'Energy', 'Pharma', 'Motors', 'Capital', 'Resources', 'Digital']

const cols = { counter_id: [], score: [], type: [], name: [], name_en: [], name_cn: [], name_hk: [],
  name_cn_pinyin: [], name_en_alias: [], name_cn_alias: [], name_cn_alias_pinyin: [] }
for (let i = 0; i < rows; i++) {
  const market = pick(markets)
  const product = pick(products)
  const code = market === 'US' ? Array.from({ length: 1 + Math.floor(rand() * 4) }, () => String.fromCharCode(65 + Math.floor(rand() * 26))).join('') + i
    : String(i).padStart(market === 'HK' ? 5 : 6, '0')
  const n = 2 + Math.floor(rand() * 3)
  let cn = '', hk = '', py = []
  for (let k = 0; k < n; k++) {
    const j = Math.floor(rand() * hanzi.length)
    cn += hanzi[j]
    hk += traditional[j]
    py.push(pick(syllables))
  }
  const en = `${pick(words)} ${pick(words)} ${i % 977}`
  const cjk = market === 'HK' || market === 'SH' || market === 'SZ'
  cols.counter_id.push(`${product}/${market}/${code}`)
  cols.score.push(Math.floor(rand() * 1e6) / 100)
  cols.type.push(product === 'ST' ? 'stock' : product.toLowerCase())
  cols.name.push(cjk ? cn : en)
  cols.name_en.push(en)
  cols.name_cn.push(rand() < 0.2 ? null : cn)
  cols.name_hk.push(rand() < 0.3 ? null : hk)
  cols.name_cn_pinyin.push(py.join(' '))
  cols.name_en_alias.push(rand() < 0.5 ? null : `${en.split(' ')[0].toLowerCase()},${code.toLowerCase()}`)
  cols.name_cn_alias.push(rand() < 0.6 ? null : `${cn.slice(0, 2)},${cn}`)
  cols.name_cn_alias_pinyin.push(rand() < 0.6 ? null : py.slice(0, 2).join(''))
}
const table = new arrow.Table(Object.fromEntries(Object.entries(cols).map(([k, v]) =>
  [k, arrow.vectorFromArray(v, k === 'score' ? new arrow.Float64() : new arrow.Utf8())])))
const props = new wasm.WriterPropertiesBuilder().setCompression(wasm.Compression.SNAPPY).setDictionaryEnabled(true)
  .setKeyValueMetadata(new Map([['origin', 'back-end']])).build()
writeFileSync(out, wasm.writeParquet(wasm.Table.fromIPCStream(arrow.tableToIPC(table, 'stream')), props))
