#pragma once
// The command line of orlendo-account: its arguments and the operator's tools.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/audit.hpp"
#include "account/secrets.hpp"
#include "account/store.hpp"
#include "base/result.hpp"

namespace nelvo::account::cli {

// The words after a command's name: "--name value" (or "--name=value")
// options, "--name" flags and verbs, each taken as it is read.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> words) : words_(std::move(words)) {}
  std::optional<std::string> value(const std::string& name);
  bool flag(const std::string& name);
  // The first word when it is no option ("create"), taken.
  std::optional<std::string> verb();
  bool wants_help() const;
  // The first word nothing took, named for the operator: "unknown option
  // --lisen", "--credits needs a value", "unexpected argument x".
  std::optional<std::string> leftover() const;

 private:
  std::vector<std::string> words_;
  std::set<std::string> asked_;
};

// One command of the program. `run` is called only when the words ask for
// no help; it returns the exit code (2 for a wrong use).
struct Command {
  std::string_view name;
  std::string_view usage;  // its "usage:" lines
  int (*run)(Arguments& args);
};

// The message on stderr as "orlendo-account: text"; returns `code`.
int fail(int code, const std::string& text);
// A wrong use: the message and the command's usage on stderr; 2.
int misuse(std::string_view usage, const std::string& text);

// --data, else ~/.orlendo-account; without either there is no folder to guess.
base::Result<std::filesystem::path> data_dir(Arguments& args);

// Digits only, nothing after them ("5x" is no number).
std::optional<long long> whole_number(const std::string& text);
// "YYYY-MM-DD" (UTC).
std::string day_of(int64_t unix_seconds);

// The store and key of a data folder, for a tool that may run beside the service.
struct Data {
  std::shared_ptr<Store> store;
  std::shared_ptr<const Secrets> secrets;
};
base::Result<Data> open_data(const std::filesystem::path& dir);

// The folder's audit: to stderr, and to [log] file when its settings name one.
base::Result<std::shared_ptr<Audit>> open_audit(const std::filesystem::path& dir);
// The folder's store and its audit, for a tool whose every change is audited.
struct Tool {
  Data data;
  std::shared_ptr<Audit> audit;
  void record(const std::string& what) { audit->record("operator", "cli", what); }
};
base::Result<Tool> open_tool(const std::filesystem::path& dir);

struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
// "host:port" or "[v6]:port"; "localhost" is 127.0.0.1.
base::Result<ListenAddress> parse_listen(const std::string& text);
bool is_loopback(const std::string& host);

extern const Command kCodes;
extern const Command kBackup;
extern const Command kUsers;
extern const Command kInvites;

}  // namespace nelvo::account::cli
