/*
 * Turns parsed JSON into user records and a list of accounts into a keyed map. read_user() and
 * read_account_list() hand the whole value to the generic record reader, which comes back to
 * read_account_type() and read_account_setting() for the fields that need their own rules. The
 * first error is returned at once and no partial record gets out. account_map() is a separate step
 * after reading, and it is what fills in `is_va`.
 */
#include "engine/components/user/user.h"

#include "engine/components/markets/markets_json.h"

namespace engine::components::user {

namespace json = util::json;
namespace de = helper::decode::de;

AccountContext default_account_context() { return AccountContext{}; }

UserState empty_user_state() {
  return UserState{Member{}, default_account_context(), default_user_setting(), {}};
}

// The name may come as a plain string or as a map with a single key, so "M" and {"M": null} both
// give M. An unknown name is not an error: "X" gives `other`.
json::ReadResult<AccountType> read_account_type(const json::Value& value) {
  auto name = json::variant_name(value);
  if (!name) return std::unexpected(std::move(name.error()));
  if (*name == "M") return AccountType::M;
  if (*name == "C") return AccountType::C;
  return AccountType::other;
}

json::ReadResult<AccountSetting> read_account_setting(const json::Value& value) {
  AccountSetting out;
  if (value.is_array()) {
    const auto& a = value.as_array();
    if (a.size() > 2) return std::unexpected(json::invalid_length(a.size(), "fewer elements in array"));
    // Missing elements keep their defaults: [] gives false and 0, ["1"] gives true and 0.
    if (a.size() > 0) {
      auto flag = de::read_flag_field(a[0]);
      if (!flag) return std::unexpected(std::move(flag.error()));
      out.p_trade_auth = *flag;
    }
    if (a.size() > 1) {
      auto n = de::read_i64_lenient(a[1]);
      if (!n) return std::unexpected(std::move(n.error()));
      out.trade_expires_in = *n;
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct AccountSetting"));
  const json::Object& object = value.as_object();
  bool seen_auth = false;
  bool seen_expiry = false;
  for (std::size_t m = 0; m < object.size(); ++m) {
    const json::Member& member = object[m];
    bool auth = member.key == "p_trade_auth" || member.key == "p_trade_auth_on";
    bool expiry = member.key == "trade_expires_in";
    if (!auth && !expiry) continue;
    // The same key again later: the later one stands, as in a parsed map. The two names of
    // `p_trade_auth` given together are a duplicate.
    if (json::detail::has_later_key(object, m, member.key)) continue;
    // Only the last use of a key gets this far, so a bad value in an earlier repeat is not even
    // read.
    if (auth) {
      if (seen_auth) return std::unexpected(json::duplicate_field("p_trade_auth"));
      seen_auth = true;
      auto flag = de::read_flag_field(member.value);
      if (!flag) return std::unexpected(std::move(flag.error()));
      out.p_trade_auth = *flag;
    } else {
      if (seen_expiry) return std::unexpected(json::duplicate_field("trade_expires_in"));
      seen_expiry = true;
      auto n = de::read_i64_lenient(member.value);
      if (!n) return std::unexpected(std::move(n.error()));
      out.trade_expires_in = *n;
    }
  }
  return out;
}

json::ReadResult<User> read_user(const json::Value& value) { return json::read<User>(value); }

json::ReadResult<AccountList> read_account_list(const json::Value& value) { return json::read<AccountList>(value); }

AccountMap account_map(std::vector<Account> accounts) {
  AccountMap out;
  for (auto& account : accounts) {
    // Cleared first, so the result depends on `mark` alone and not on what the caller passed in.
    account.is_va = false;
    for (const auto& mark : account.mark)
      if (mark == "va") account.is_va = true;
    // The key copies its two strings before the account is moved from on the next line.
    AccountKey key{account.account_channel, account.aaid};
    out.insert_or_assign(std::move(key), std::move(account));
  }
  return out;
}

}  // namespace engine::components::user
