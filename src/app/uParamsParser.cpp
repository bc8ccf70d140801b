/*
 * Splits the argument list once into Params, the visible list, and options_, a list kept the same
 * length so that an index found in one is valid in the other. IndexOf scans options_ for the first
 * named entry, and Value and Has are built on it.
 */
#include "app/uParamsParser.h"

#include <utility>

#include "platform/Strings.h"

namespace quorvel {

namespace {

bool IsOption(const std::string& argument) { return !argument.empty() && argument.front() == '-'; }

}  // namespace

TParamsParser::TParamsParser(int argc, const char* const* argv)
    : TParamsParser(std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0))) {}

TParamsParser::TParamsParser(std::vector<std::string> argv) {
  // Entry 0 is pushed even for an empty list, so both vectors start with one slot and stay
  // parallel.
  Params.push_back(argv.empty() ? std::string() : std::move(argv.front()));
  options_.emplace_back();
  size_t i = 1;
  while (i < argv.size()) {
    if (!IsOption(argv[i])) {
      Params.push_back(std::move(argv[i]));
      options_.emplace_back();
      ++i;
      continue;
    }
    // For prog -f a.ini x -q, Params becomes prog, f=a.ini, x, q= and options_ holds nothing, {f,
    // a.ini}, nothing, {q, empty}.
    Option option{argv[i].substr(1), {}};
    // A following option is never a value: it is read in its own turn.
    if (i + 1 < argv.size() && !IsOption(argv[i + 1])) {
      option.value = std::move(argv[i + 1]);
      i += 2;
    } else {
      i += 1;
    }
    Params.push_back(option.name + "=" + option.value);
    options_.emplace_back(std::move(option));
  }
}

int TParamsParser::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < options_.size(); ++i) {
    if (options_[i] && SameText(options_[i]->name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::string TParamsParser::Value(std::string_view name) const {
  int index = IndexOf(name);
  return index >= 0 ? options_[static_cast<size_t>(index)]->value : std::string();
}

}  // namespace quorvel
