// The operator's tools for accounts and invites: orlendo-account users and
// orlendo-account invites. Each works on the data folder beside a running
// service (which sees the change at its next request) and leaves a line in
// the audit.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "account/cli.hpp"
#include "account/limits.hpp"
#include "account/settings.hpp"
#include "account/users.hpp"

namespace nelvo::account::cli {
namespace {
using namespace std::chrono_literals;

constexpr std::string_view kUsersUsage =
    "usage:\n"
    "  orlendo-account users list [--conflicts] [--data DIR]\n"
    "  orlendo-account users disable|enable|delete|sign-out USER [--data DIR]   (USER: an id or an address)\n"
    "  orlendo-account users credit USER --add N [--data DIR]\n";
constexpr std::string_view kInvitesUsage =
    "usage:\n"
    "  orlendo-account invites add ADDRESS [--expires DAYS] [--label TEXT] [--data DIR]\n"
    "  orlendo-account invites list [--data DIR]\n"
    "  orlendo-account invites revoke ADDRESS [--data DIR]\n";
// An answer runs at most some 190 s; a deletion waits that long for the last.
constexpr auto kRunningWait = 200s;

int failed(const std::string& error) { return fail(1, error); }

std::string date(std::optional<int64_t> unix_seconds) { return unix_seconds ? day_of(*unix_seconds) : "-"; }

int list_users_verb(Tool& tool, bool conflicts) {
  if (conflicts) {
    auto found = list_conflicts(*tool.data.store);
    if (!found) return failed(found.error());
    std::printf("id\taddress\treason\n");
    for (const auto& c : *found) std::printf("%s\t%s\t%s\n", c.id.c_str(), c.email.c_str(), c.reason.c_str());
    return 0;
  }
  auto found = list_users(*tool.data.store);
  if (!found) return failed(found.error());
  std::printf("id\taddress\tstatus\tcredits\theld\tcreated\tlast seen\tanswers today\tspeech minutes today\n");
  for (const auto& u : *found) {
    auto seen = u.last_seen_day ? std::optional<int64_t>(*u.last_seen_day * 86400) : std::nullopt;
    std::printf("%s\t%s\t%s\t%lld\t%lld\t%s\t%s\t%lld\t%lld\n", u.id.c_str(), u.email.c_str(), u.status.c_str(),
                static_cast<long long>(u.available), static_cast<long long>(u.held), date(u.created_at).c_str(),
                date(seen).c_str(), static_cast<long long>(u.answers_today),
                static_cast<long long>((u.speech_seconds_today + 59) / 60));
  }
  return 0;
}

// Sessions end first; the rows go once nothing of the account runs.
int delete_verb(Tool& tool, const std::string& id) {
  if (auto r = sign_out_everywhere(*tool.data.store, id); !r) return failed(r.error());
  const auto until = std::chrono::steady_clock::now() + kRunningWait;
  bool told = false;
  for (;;) {
    auto deleted = delete_user(*tool.data.store, id);
    if (!deleted) return failed(deleted.error());
    if (*deleted) break;
    if (std::chrono::steady_clock::now() > until) {
      return failed("account " + id +
                    " still has running answers; its sessions are ended: run this again once they end (a service "
                    "stopped during an answer gives its credits back when it starts)");
    }
    if (!std::exchange(told, true)) {
      auto running = running_holds(*tool.data.store, id);
      std::fprintf(stderr, "orlendo-account: waiting for %lld running answers of account %s to end\n",
                   static_cast<long long>(running.value_or(0)), id.c_str());
    }
    std::this_thread::sleep_for(250ms);
  }
  tool.record("users delete account=" + id);
  std::printf("deleted %s\n", id.c_str());
  return 0;
}

int users(Arguments& args) {
  auto verb = args.verb();
  if (verb == "list") {
    const bool conflicts = args.flag("--conflicts");
    auto dir = data_dir(args);
    if (auto bad = args.leftover()) return misuse(kUsersUsage, *bad);
    if (!dir) return misuse(kUsersUsage, dir.error());
    auto tool = open_tool(*dir);
    if (!tool) return failed(tool.error());
    return list_users_verb(*tool, conflicts);
  }
  if (verb != "disable" && verb != "enable" && verb != "delete" && verb != "sign-out" && verb != "credit") {
    return misuse(kUsersUsage, verb ? "unknown users command " + *verb
                                    : "users needs list, disable, enable, delete, sign-out or credit");
  }
  auto who = args.verb();
  auto add = verb == "credit" ? args.value("--add") : std::nullopt;
  auto dir = data_dir(args);
  if (auto bad = args.leftover()) return misuse(kUsersUsage, *bad);
  if (!dir) return misuse(kUsersUsage, dir.error());
  if (!who) return misuse(kUsersUsage, "users " + *verb + " needs an account's id or address");
  if (verb == "credit" && !add) return misuse(kUsersUsage, "users credit needs --add");
  std::optional<long long> credits;
  if (add) {
    credits = whole_number(*add);
    if (!credits || *credits <= 0 || *credits > kMaxCredits) {
      return misuse(kUsersUsage, fmt::format("--add must be a whole number from 1 to {}", kMaxCredits));
    }
  }
  auto tool = open_tool(*dir);
  if (!tool) return failed(tool.error());
  auto id = resolve_user(*tool->data.store, *who);
  if (!id) return failed(id.error());
  if (!*id) return failed("no account is " + *who);
  const std::string& account = **id;

  if (verb == "delete") return delete_verb(*tool, account);
  if (verb == "credit") {
    if (auto r = add_credits(*tool->data.store, account, *credits); !r) {
      return failed(r.error().kind == CreditError::Kind::Full
                        ? fmt::format("the balance of account {} would pass {} credits", account, kMaxCredits)
                        : r.error().message);
    }
    tool->record(fmt::format("users credit account={} credits={}", account, *credits));
  } else if (verb == "sign-out") {
    if (auto r = sign_out_everywhere(*tool->data.store, account); !r) return failed(r.error());
    tool->record("users sign-out account=" + account);
  } else {
    if (auto r = set_disabled(*tool->data.store, account, verb == "disable"); !r) return failed(r.error());
    tool->record("users " + *verb + " account=" + account);
  }
  std::printf("%s %s\n", verb->c_str(), account.c_str());
  return 0;
}

int invites(Arguments& args) {
  auto verb = args.verb();
  if (verb != "add" && verb != "list" && verb != "revoke") {
    return misuse(kInvitesUsage, verb ? "unknown invites command " + *verb : "invites needs add, list or revoke");
  }
  auto who = verb == "list" ? std::nullopt : args.verb();
  auto expires = verb == "add" ? args.value("--expires") : std::nullopt;
  auto label = verb == "add" ? args.value("--label") : std::nullopt;
  auto dir = data_dir(args);
  if (auto bad = args.leftover()) return misuse(kInvitesUsage, *bad);
  if (!dir) return misuse(kInvitesUsage, dir.error());
  if (verb != "list" && !who) return misuse(kInvitesUsage, "invites " + *verb + " needs an address");
  std::optional<int64_t> expires_at;
  if (expires) {
    auto days = whole_number(*expires);
    if (!days || *days <= 0 || *days > 36500) return misuse(kInvitesUsage, "--expires must be a number of days");
    expires_at = now_seconds() + *days * 86400;
  }
  if (label && (label->size() > 200 || std::ranges::any_of(*label, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))) {
    return misuse(kInvitesUsage, "--label must be one line of at most 200 bytes");
  }
  std::optional<Address> address;
  if (who) {
    auto checked = new_address(*who);
    if (!checked) return failed(*who + ": " + checked.error());
    address = *checked;
  }
  auto tool = open_tool(*dir);
  if (!tool) return failed(tool.error());

  if (verb == "list") {
    auto found = list_invites(*tool->data.store);
    if (!found) return failed(found.error());
    std::printf("address\tlabel\tcreated\texpires\n");
    for (const auto& i : *found) {
      std::printf("%s\t%s\t%s\t%s\n", i.email.c_str(), i.label.c_str(), date(i.created_at).c_str(),
                  date(i.expires_at).c_str());
    }
    return 0;
  }
  if (verb == "add") {
    if (auto r = add_invite(*tool->data.store, *address, label.value_or(""), expires_at); !r) return failed(r.error());
    tool->record("invites add " + address->text);
    std::printf("invited %s\n", address->text.c_str());
    return 0;
  }
  auto revoked = revoke_invite(*tool->data.store, *address);
  if (!revoked) return failed(revoked.error());
  if (!*revoked) return failed("no invite names " + address->text);
  tool->record("invites revoke " + address->text);
  std::printf("revoked %s\n", address->text.c_str());
  return 0;
}

}  // namespace

const Command kUsers{"users", kUsersUsage, users};
const Command kInvites{"invites", kInvitesUsage, invites};

}  // namespace nelvo::account::cli
