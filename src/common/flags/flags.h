// Command-line options.
//
// A FlagSet holds named options, each a boolean or a string with a default
// and a help text, and parses a command line the way the program's users
// expect:
//   - an option starts with one dash, or two ("-logLevel", "--logLevel");
//   - a string option takes its value after '=' in the same argument or as
//     the next argument ("-logLevel=INFO", "-logLevel INFO");
//   - a boolean option alone means true; "-name=value" takes 1, 0, t, f,
//     true, false (also TRUE/True, FALSE/False);
//   - parsing stops at the first argument that is not an option (a lone "-"
//     included), or right after "--"; the rest is left alone;
//   - "-h" and "-help" ask for the summary unless an option of that name is
//     defined.
//
// The program's options live in the process-wide set CommandLine(). A module
// that wants an option of its own defines it at namespace scope of one of its
// .cc files, so that it exists before main() parses the command line:
//
//   namespace {
//   const bool& distBias = vp::common::flags::Bool(
//       "vesper-distBias", false, "Enable vesper using Motley style table generation");
//   }
//
// and reads the reference after start-up. The set is built on first use, so
// such definitions are safe in any static-initialisation order. The .cc file
// must be one the program links anyway (a static library only pulls in the
// objects something refers to): the file that defines the transport used by
// transports::Init qualifies. Defining one name twice stops the program.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vp::common::flags {

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines an option; the reference stays valid for the life of the set and
  // holds the default until Parse sets it.
  const bool& Bool(const std::string& name, bool default_value, const std::string& help);
  const std::string& String(const std::string& name, const std::string& default_value,
                            const std::string& help);

  enum class Outcome {
    kParsed,  // every option before the stopping point was applied
    kHelp,    // -h or -help was given: print Usage and end with status 0
    kError,   // undefined option or malformed value: print the diagnostic
              // and Usage, and end with status 2
  };
  struct ParseResult {
    Outcome outcome = Outcome::kParsed;
    std::string diagnostic;  // for Error
    size_t consumed = 0;     // arguments taken, "--" included
  };
  // `args` excludes the program name.
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and, per option in name order, a line
  // "  -name" (followed by " string" for string options) and an indented
  // line with the help text and the default.
  std::string Usage(std::string_view program) const;

  bool Defined(const std::string& name) const { return flags_.contains(name); }

 private:
  struct Flag;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
};

// The program's own command line.
FlagSet& CommandLine();

inline const bool& Bool(const std::string& name, bool default_value, const std::string& help) {
  return CommandLine().Bool(name, default_value, help);
}
inline const std::string& String(const std::string& name, const std::string& default_value,
                                 const std::string& help) {
  return CommandLine().String(name, default_value, help);
}

}  // namespace vp::common::flags
