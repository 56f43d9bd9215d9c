// The signed-in user as the App holds it (`UserState`), and the back-end records it is built from:
// the member answer (`User` = `Member` + `Setting`) and the account list (`AccountList`).
//
// Every record reads from a JSON object by key (unknown keys dropped) or from an array of its
// members in declared order; an array too short or too long, a wrong JSON kind, a missing
// required key or a bad value fails the record, and with it the whole answer (one unreadable
// account makes the whole account list unreadable). Only `AccountSetting` accepts a short array.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/markets/currency.h"
#include "engine/components/user/setting.h"
#include "engine/util/json/record.h"

namespace engine::components::user {

struct Member {
  std::string uuid;
  std::string member_id;
  std::string nickname;
  std::string email;
  std::string mobile;
  std::int64_t country_code = 0;
  friend bool operator==(const Member&, const Member&) = default;
};

// The account JavaScript selected; survives logout and changes only by the state mutation.
struct AccountContext {
  std::optional<std::string> aaid;
  std::string account_channel = "zq";
  Currency base_currency;  // "--": no base currency chosen
  bool asset_us_overnightprice = false;
  friend bool operator==(const AccountContext&, const AccountContext&) = default;
};

AccountContext default_account_context();

struct AccountOrg {
  std::string org_id;
  std::string name;
  friend bool operator==(const AccountOrg&, const AccountOrg&) = default;
};

// "M", "C", or any other text.
enum class AccountType : std::uint8_t { M, C, other };

struct AccountSetting {
  bool p_trade_auth = false;        // "p_trade_auth" or "p_trade_auth_on"
  std::int64_t trade_expires_in = 0;
  friend bool operator==(const AccountSetting&, const AccountSetting&) = default;
};

struct Account {
  std::string no;
  std::string account_channel;
  bool account_open = false;
  std::string aaid;
  bool deposit = false;
  std::vector<std::string> mark;
  std::optional<AccountOrg> org;
  AccountType account_type = AccountType::other;
  AccountSetting setting;
  bool is_va = false;  // not read: set by the loading from `mark`
  friend bool operator==(const Account&, const Account&) = default;
};

// The data of the member answer. The value of "setting" falls back to the default record; only a
// missing "setting" key fails.
struct User {
  Member member;
  Setting setting;
};

struct AccountList {
  std::vector<Account> status;
};

// Accounts by (account_channel, aaid).
using AccountKey = std::pair<std::string, std::string>;
using AccountMap = std::map<AccountKey, Account>;

struct UserState {
  Member member;
  AccountContext account_context;
  Setting setting;
  AccountMap accounts;
  friend bool operator==(const UserState&, const UserState&) = default;
};

// The App's initial value: an empty member, the default account context and settings, no accounts.
UserState empty_user_state();

util::json::ReadResult<AccountType> read_account_type(const util::json::Value& value);
util::json::ReadResult<AccountSetting> read_account_setting(const util::json::Value& value);

// The readers of the two answers' data values.
util::json::ReadResult<User> read_user(const util::json::Value& value);
util::json::ReadResult<AccountList> read_account_list(const util::json::Value& value);

// The account map of a list: `is_va` set (a mark exactly "va"), the later of two equal keys kept.
AccountMap account_map(std::vector<Account> accounts);

constexpr auto json_record(const Member*) {
  using util::json::field;
  return util::json::record<Member>(
      "Member", field("uuid", &Member::uuid), field("member_id", &Member::member_id),
      field("nickname", &Member::nickname), field("email", &Member::email), field("mobile", &Member::mobile),
      field("country_code", &Member::country_code).read_with(helper::decode::de::read_i64_lenient));
}

constexpr auto json_record(const AccountOrg*) {
  using util::json::field;
  return util::json::record<AccountOrg>("AccountOrg", field("org_id", &AccountOrg::org_id),
                                        field("name", &AccountOrg::name));
}

constexpr auto json_record(const Account*) {
  using util::json::field;
  return util::json::record<Account>(
      "Account", field("no", &Account::no), field("account_channel", &Account::account_channel),
      field("account_open", &Account::account_open),
      field("aaid", &Account::aaid).read_with(helper::decode::de::text_from_number_or_text),
      field("deposit", &Account::deposit), field("mark", &Account::mark), field("org", &Account::org),
      field("account_type", &Account::account_type).read_with(read_account_type),
      field("setting", &Account::setting).read_with(read_account_setting));
}

constexpr auto json_record(const User*) {
  using util::json::field;
  return util::json::record<User>("User", field("member", &User::member),
                                  field("setting", &User::setting).read_with(read_setting_or_default));
}

constexpr auto json_record(const AccountList*) {
  return util::json::record<AccountList>("AccountList", util::json::field("status", &AccountList::status));
}

}  // namespace engine::components::user
