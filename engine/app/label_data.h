// Private: the built-in label rows, one text per locale.
#pragma once

#include <string_view>

namespace engine::app {

// Holds the display texts as compile-time rows, each with a lookup key and its text in three
// locales. `build_label_tables` turns the rows into one hash table per locale, whose keys and
// values are views of these literals, so no text is copied and the views stay valid for the whole
// run. All four fields have the same type, so swapped columns still compile, and a text left out
// becomes an empty view. A new locale needs a field here and a table in the builder.
struct LabelRow {
  std::string_view key;
  std::string_view zh_cn;
  std::string_view zh_hk;
  std::string_view en;
};

// Keys must be unique: the builder's `emplace` keeps the first row of a repeated key and silently
// drops later ones. The label test expects 93 distinct keys with no empty text, so its count
// changes with the rows. Keys are matched whole and by exact case; the slashes and dots in
// "StockIndex.IX/US/.DJI" are plain characters, not a path. The leading space in " shrs" and "
// unit(s)" belongs to the text and is returned with it. Neighbouring literals without a comma form
// one text, while a comma starts the next field.
inline constexpr LabelRow label_rows[] = {
    // Trade statuses.
    {"TradeStatus.AFTER_FIX", "盘后固定价格交易", "盤後固定價格交易", "After-hours Fixed Price"},
    {"TradeStatus.CLEAN", "清盘中", "清盤中", "Clearing"},
    {"TradeStatus.CLOSE_BID", "收盘竞价", "收市競價", "Closing Auction"},
    {"TradeStatus.CLOSING", "已收盘", "已收盤", "Closed"},
    {"TradeStatus.CODE_CHANGE", "代码变更", "代碼變更", "Code Changed"},
    {"TradeStatus.COMMON_SUSPEND", "停牌", "停牌", "Suspended"},
    {"TradeStatus.DARK_CLOSING", "暗盘已收盘", "暗盤已收盤", "Grey Market Closed"},
    {"TradeStatus.DARK_TRADING", "暗盘交易中", "暗盤交易中", "Grey Market Trading"},
    {"TradeStatus.DARK_WAIT", "等待暗盘", "等待暗盤", "Grey Market Pending"},
    {"TradeStatus.DELIST", "已退市", "已退市", "Delisted"},
    {"TradeStatus.EXPIRE", "已到期", "已到期", "Expired"},
    {"TradeStatus.HALF_CLOSING", "半日市已收盘", "半日市已收盤", "Half-day Closed"},
    {"TradeStatus.HK_STOP", "休市", "休市", "Market Closed"},
    {"TradeStatus.NOON_CLOSE", "午间休市", "午間休市", "Lunch Break"},
    {"TradeStatus.NOT_OPENED", "未开盘", "未開盤", "Not Open"},
    {"TradeStatus.NO_QUOTE", "暂无行情", "暫無行情", "No Quote"},
    {"TradeStatus.NO_REGISTOR", "未注册", "未註冊", "Unregistered"},
    {"TradeStatus.OPEN_BID", "开盘竞价", "開市競價", "Opening Auction"},
    {"TradeStatus.PREPARE", "待开盘", "待開盤", "Pre-open"},
    {"TradeStatus.REFRESH", "数据刷新中", "數據刷新中", "Refreshing"},
    {"TradeStatus.STOP", "暂停交易", "暫停交易", "Trading Stopped"},
    {"TradeStatus.TRADING", "交易中", "交易中", "Trading"},
    {"TradeStatus.TRADING_HALT", "交易暂停", "交易暫停", "Trading Halt"},
    {"TradeStatus.UNITED", "集合竞价", "集合競價", "Call Auction"},
    {"TradeStatus.UNKNOWN", "--", "--", "--"},
    {"TradeStatus.US_AFTER", "盘后交易", "盤後交易", "After Hours"},
    {"TradeStatus.US_CLEAN", "美股清盘中", "美股清盤中", "US Clearing"},
    {"TradeStatus.US_CLOSING", "已收盘", "已收盤", "Closed"},
    {"TradeStatus.US_NIGHT", "夜盘交易", "夜盤交易", "Overnight"},
    {"TradeStatus.US_PREV", "盘前交易", "盤前交易", "Pre-market"},
    {"TradeStatus.US_STOP", "休市", "休市", "Market Closed"},
    {"TradeStatus.US_TRADING", "交易中", "交易中", "Trading"},
    {"TradeStatus.WAIT_LISTING", "等待上市", "等待上市", "Pending Listing"},
    {"TradeStatus.WILL_OPEN", "即将开盘", "即將開盤", "Opening Soon"},
    // K-line periods.
    {"Kline.PerMinute", "1 分", "1 分", "1 min"},
    {"Kline.Per2Minute", "2 分", "2 分", "2 min"},
    {"Kline.Per3Minute", "3 分", "3 分", "3 min"},
    {"Kline.Per5Minute", "5 分", "5 分", "5 min"},
    {"Kline.Per10Minute", "10 分", "10 分", "10 min"},
    {"Kline.Per15Minute", "15 分", "15 分", "15 min"},
    {"Kline.Per20Minute", "20 分", "20 分", "20 min"},
    {"Kline.Per30Minute", "30 分", "30 分", "30 min"},
    {"Kline.Per45Minute", "45 分", "45 分", "45 min"},
    {"Kline.Per60Minute", "1 时", "1 時", "1 hrs"},
    {"Kline.Per120Minute", "2 时", "2 時", "2 hrs"},
    {"Kline.Per180Minute", "3 时", "3 時", "3 hrs"},
    {"Kline.Per240Minute", "4 时", "4 時", "4 hrs"},
    {"Kline.PerDay", "日 K", "日 K", "Daily"},
    {"Kline.PerWeek", "周 K", "週 K", "Weekly"},
    {"Kline.PerMonth", "月 K", "月 K", "Monthly"},
    {"Kline.PerQuarter", "季 K", "季 K", "Quarterly"},
    {"Kline.PerYear", "年 K", "年 K", "Yearly"},
    // Index names by counter id.
    {"StockIndex.ETF/US/SPY", "标普500 ETF", "標普500 ETF", "S&P 500 ETF"},
    {"StockIndex.IX/HK/HSCEI", "国企指数", "國企指數", "HSCEI"},
    {"StockIndex.IX/HK/HSI", "恒生指数", "恆生指數", "HSI"},
    {"StockIndex.IX/HK/HSTECH", "恒生科技指数", "恆生科技指數", "HSTECH"},
    {"StockIndex.IX/SH/000001", "上证指数", "上證指數", "SSE Composite"},
    {"StockIndex.IX/SZ/399001", "深证成指", "深證成指", "SZSE Component"},
    {"StockIndex.IX/SZ/399006", "创业板指", "創業板指", "ChiNext"},
    {"StockIndex.IX/US/.DJI", "道琼斯", "道瓊斯", "Dow Jones"},
    {"StockIndex.IX/US/.IXIC", "纳斯达克", "納斯達克", "Nasdaq"},
    // Risk levels.
    {"RiskLevel.Safe", "安全", "安全", "Safe"},
    {"RiskLevel.MiddleLow", "中低风险", "中低風險", "Medium-Low"},
    {"RiskLevel.Middle", "中风险", "中風險", "Medium"},
    {"RiskLevel.MiddleHigh", "中高风险", "中高風險", "Medium-High"},
    {"RiskLevel.Warning", "预警", "預警", "Warning"},
    {"RiskLevel.Danger", "危险", "危險", "Danger"},
    // Leverage states.
    {"LeverageStatus.Used", "已使用", "已使用", "Used"},
    {"LeverageStatus.Unused", "未使用", "未使用", "Unused"},
    // Stock words.
    {"Stock.A", "A 股", "A 股", "A-share"},
    {"Stock.Expired", "已到期", "已到期", "Expired"},
    {"Stock.H", "H 股", "H 股", "H-share"},
    {"Stock.Inline", "价内", "價內", "In the money"},
    {"Stock.Loss", "亏损", "虧損", "Loss"},
    {"Stock.Lot", "手", "手", "lot(s)"},
    {"Stock.Outline", "价外", "價外", "Out of the money"},
    {"Stock.Post", "盘后", "盤後", "Post"},
    {"Stock.Pre", "盘前", "盤前", "Pre"},
    {"Stock.Shares", "股", "股", " shrs"},
    {"Stock.Unit", "份", "份", " unit(s)"},
    // Engine error messages.
    {"Error.Code.Deduplicated", "抱歉，服务出了一些问题，请稍后重试。", "抱歉，服務出了一些問題，請稍後重試。",
     "Sorry, there were some problems with the service. Please try again later."},
    {"Error.Code.Fallback", "抱歉，服务出了一些问题，技术团队正在紧急处理中，请稍后重试。",
     "抱歉，服務出了一些問題，技術團隊正在緊急處理中，請稍後再試。",
     "Sorry, there are some problems with the service. The technical team is working on it urgently. Please try "
     "again later."},
    {"Error.Code.General", "抱歉，服务出了一些问题，请稍后重试或重启 App 尝试。",
     "抱歉，服務出了一些問題，請稍後重試或重新啟動 App 嘗試。",
     "Sorry, there are some problems with the service. Please try again later or restart the app."},
    {"Error.Code.Marshal", "抱歉，服务出了一些问题，请稍后重试或重启 App 尝试。",
     "抱歉，服務出了一些問題，請稍後重試或重新啟動 App 嘗試。",
     "Sorry, there are some problems with the service. Please try again later or restart the app."},
    {"Error.Code.Request", "网络异常，自动重连失败，请检查网络或切换其他网络后重试。",
     "網路異常，自動重連失敗，請檢查網路或切換其他網路後重試。",
     "Network Error. Automatic reconnection failed. Please check the network or switch to another network and try "
     "again."},
    {"Error.Code.Timeout", "抱歉，网络可能有点拥挤，请稍后再试。", "抱歉，網絡可能有點擁擠，請稍後再試。",
     "Sorry, the network is a bit slow. Please try again later."},
    {"Error.Code.TimeoutNonRetry", "抱歉，网络请求处理超时，请检查后刷新重试。", "抱歉，網路請求處理逾時，請檢查後刷新重試。",
     "Sorry, the network request processing timed out. Please check and refresh to try again."},
    {"Error.Code.UnknownCert", "你的网络环境可能有一些安全性异常，请检查网络后重试或者联系客服。",
     "你的網路環境可能有一些安全性異常，請檢查網路後重試或聯絡客服。",
     "There may be some security anomalies in your network environment. Please check the network and try again or "
     "contact customer service."},
    {"Error.Code.Unmarshal", "抱歉，服务出了一些问题，请确认 App 已升级为最新版本并稍后重试。",
     "抱歉，服務出了一些問題，請確認 App 已升級為最新版本並稍後重試。",
     "Sorry, there are some issues with the service. Please confirm that the app has been upgraded to the latest "
     "version and try again later."},
    {"Error.Code.WsClosed", "网络连接异常，自动重连失败，请稍后重试。", "網路連線異常，自動重連失敗，請稍後重試。",
     "The network connection is abnormal and automatic reconnection failed. Please try again later."},
    {"Error.Code.WsNotReady", "网络连接异常，自动重连失败，请稍后重试。", "網路連線異常，自動重連失敗，請稍後重試。",
     "The network connection is abnormal and automatic reconnection failed. Please try again later."},
    // Day words.
    {"Day", "天", "天", "day"},
    {"Days", "天", "天", "days"},
};

}  // namespace engine::app
