/*
 * Defines options and applies a command line to them. Bool and String store a heap-held Flag and
 * hand out a reference to its value; Parse writes into that same Flag, so holders see the result
 * without asking the set again. An option has to be defined before Parse runs, as names not found
 * are errors.
 */
#include "common/flags/flags.h"

#include "core/error.h"
#include "core/format.h"

namespace vp::common::flags {

struct FlagSet::Flag {
  bool is_bool = false;
  bool bool_value = false;
  std::string string_value;
  std::string default_text;
  std::string help;
};

// Defined here, where Flag is complete, because destroying the map's unique_ptrs needs the full
// type.
FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

namespace {

bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

const bool& FlagSet::Bool(const std::string& name, bool default_value, const std::string& help) {
  if (flags_.contains(name)) Panic("BUG: option defined twice: -" + name);
  auto f = std::make_unique<Flag>();
  f->is_bool = true;
  f->bool_value = default_value;
  f->default_text = default_value ? "true" : "false";
  f->help = help;
  // Refers into the heap object, which stays put when the unique_ptr is moved into the map.
  const bool& ref = f->bool_value;
  flags_.emplace(name, std::move(f));
  return ref;
}

const std::string& FlagSet::String(const std::string& name, const std::string& default_value,
                                   const std::string& help) {
  if (flags_.contains(name)) Panic("BUG: option defined twice: -" + name);
  auto f = std::make_unique<Flag>();
  f->string_value = default_value;
  f->default_text = Quote(default_value);
  f->help = help;
  const std::string& ref = f->string_value;
  flags_.emplace(name, std::move(f));
  return ref;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  // Captures i by reference, so consumed reflects the moment of failure: a badly formed option is
  // not counted, an undefined one is.
  auto fail = [&](std::string diagnostic) {
    r.outcome = Outcome::kError;
    r.diagnostic = std::move(diagnostic);
    r.consumed = i;
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad option syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" gives name "a" and value "b=c".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        r.outcome = Outcome::kHelp;
        r.consumed = i;
        return r;
      }
      return fail("option provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.is_bool) {
      // A boolean never takes the next argument: "-v false" sets v to true, and parsing then stops
      // at "false".
      if (!has_value) {
        f.bool_value = true;
      } else if (!ParseBool(value, f.bool_value)) {
        return fail(Sprintf("invalid boolean value %q for -%s", value, name));
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail("option needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-a -b" gives a the value "-b".
      value = args[i++];
    }
    // Applied at once, so options before a later error keep their new values.
    f.string_value = value;
  }
  r.consumed = i;
  return r;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f->is_bool ? "" : " string") + "\n";
    out += "        " + f->help + " (default " + f->default_text + ")\n";
  }
  return out;
}

FlagSet& CommandLine() {
  // Never destroyed, so references handed out stay valid while other static objects are torn down.
  static FlagSet* set = new FlagSet;
  return *set;
}

}  // namespace vp::common::flags
