// Answer rows and details entering the store through its copy-on-write update, one update per
// row or answer.
#pragma once

#include <span>

#include "engine/components/stock/merge_inputs.h"
#include "engine/components/stock/store/stock_store.h"

namespace engine::components::stock {

void merge_stock_list_item(StockStore& store, const Counter& counter, StockFieldsRow row);
void merge_option_list_item(StockStore& store, const Counter& counter, OptionFieldsRow row);
void merge_stock_detail_answer(StockStore& store, const Counter& counter, StockDetailFields detail);
void merge_option_detail_answer(StockStore& store, const Counter& counter, OptionDetailRecord detail);
void merge_warrant_detail_answer(StockStore& store, const Counter& counter, WarrantDetailRecord detail);
void merge_trades_answer(StockStore& store, const Counter& counter, std::span<const Trade> trades);

}  // namespace engine::components::stock
