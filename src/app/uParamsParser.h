#pragma once
// The command line as a name=value list, built once at start-up. An option is "-" and its name;
// it takes the following argument as its value unless that argument is itself an option.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class TParamsParser {
 public:
  // argv[0] is the program's path; the rest are the arguments as the system split them.
  explicit TParamsParser(std::vector<std::string> argv);
  TParamsParser(int argc, const char* const* argv);

  // Index in Params of the first option with this name (letter case ignored), or -1.
  int IndexOf(std::string_view name) const;
  // The option's value; empty when it is absent or was given without a value.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const { return IndexOf(name) >= 0; }

  // Entry 0 the program's path, then "name=value" per option and each plain argument as given.
  std::vector<std::string> Params;

 private:
  struct Option {
    std::string name;
    std::string value;
  };
  // Parallel to Params; empty for the program's path and for plain arguments. Names are kept
  // apart because an "=" inside an option word belongs to its name.
  std::vector<std::optional<Option>> options_;
};

}  // namespace quorvel
