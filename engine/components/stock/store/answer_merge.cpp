#include "engine/components/stock/store/answer_merge.h"

#include "engine/components/stock/detail_merge.h"
#include "engine/components/stock/stock_merge.h"

namespace engine::components::stock {
namespace {

// The merge consumes its input once; the update runs the merge exactly once. The input is passed
// on by reference: an answer's record is large, and each move of it costs a copy of its fixed part.
template <class Input, class Merge>
void update_with(StockStore& store, const Counter& counter, Input&& input, Merge merge) {
  store.update_stock(counter, [&](Stock& s) { return merge(std::move(input), s); });
}

// The same for a merge that appends its changes to a list: the store's list kept per thread takes
// them, so an answer allocates no list of its own while nobody receives the changes.
template <class Input, class MergeInto>
void update_into(StockStore& store, const Counter& counter, Input&& input, MergeInto merge) {
  store.update_stock(counter, StockStore::MergeInto([&](Stock& s, StockChanges& changes) {
                       merge(std::move(input), s, changes);
                     }));
}

}  // namespace

void merge_stock_list_item(StockStore& store, const Counter& counter, StockFieldsRow row) {
  update_with(store, counter, std::move(row), merge_stock_fields);
}
void merge_option_list_item(StockStore& store, const Counter& counter, OptionFieldsRow row) {
  update_with(store, counter, std::move(row), merge_option_fields);
}
void merge_stock_detail_answer(StockStore& store, const Counter& counter, StockDetailFields detail) {
  update_into(store, counter, std::move(detail), merge_stock_detail_into);
}
void merge_option_detail_answer(StockStore& store, const Counter& counter, OptionDetailRecord detail) {
  update_into(store, counter, std::move(detail), merge_option_detail_into);
}
void merge_warrant_detail_answer(StockStore& store, const Counter& counter, WarrantDetailRecord detail) {
  update_into(store, counter, std::move(detail), merge_warrant_detail_into);
}
void merge_trades_answer(StockStore& store, const Counter& counter, std::span<const Trade> trades) {
  store.update_stock(counter, [&](Stock& s) { return merge_trades_by_session(trades, s); });
}

}  // namespace engine::components::stock
