// The JSON form of a news article and of every record it holds, as JavaScript receives it.
//
// A plain field-by-field mapping, driven by each message's own field table: every field under its
// own name, in field-number order (the order of the records' tables), always written. Integers
// are JSON integers held exactly (int64 never as a string or a double), enumerated codes as their
// numbers, texts as strings (the empty text as ""), an absent optional record as null, a list as
// an array (an empty one as []). The record's own name is never written. `Derivatives.stocks`
// holds `QuoteInfo` objects, the article's `stocks` news `Stock` objects; each record type has one
// form wherever it is nested.
//
// Comments nest up to the decoder's limit of 100, so an article's JSON runs over 200 levels deep,
// past what the JSON parser accepts: hand the value on as it is, never print it and parse it back.
#pragma once

#include "engine/util/json/value.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace text_push {
class Article;
}  // namespace text_push

namespace engine::ws::text::news {

util::json::Value news_article_to_json(const text_push::Article& article);

// The JSON form of any record of the text channel (an `ArticleComment`, a `CommonProfile`, …; also
// `MarketTime` and `QuoteChange`, whose forms follow the same rules).
util::json::Value news_record_to_json(const google::protobuf::Message& record);

}  // namespace engine::ws::text::news
