// Merges of detail answers into a `Stock` copy. Every compared field is replaced when it differs
// (absent values included) and recorded once; the depth and broker sides always merge (sequence
// 0) and are always recorded. Option terms merge only into a record holding option data, warrant
// terms only into one holding warrant data. The merges take the record's texts and lists over
// (taken by reference: a record is large, and a move of it copies its fixed part).
#pragma once

#include "engine/components/stock/merge_inputs.h"
#include "engine/components/stock/stock_record.h"

namespace engine::components::stock {

StockChanges merge_stock_detail(StockDetailFields&& detail, Stock& stock);
StockChanges merge_option_detail(OptionDetailRecord&& detail, Stock& stock);
StockChanges merge_warrant_detail(WarrantDetailRecord&& detail, Stock& stock);

// The same merges, the changes appended to `changes` (given empty), which the caller may keep
// between merges for its room.
void merge_stock_detail_into(StockDetailFields&& detail, Stock& stock, StockChanges& changes);
void merge_option_detail_into(OptionDetailRecord&& detail, Stock& stock, StockChanges& changes);
void merge_warrant_detail_into(WarrantDetailRecord&& detail, Stock& stock, StockChanges& changes);

}  // namespace engine::components::stock
