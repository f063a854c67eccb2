// A small command-line parser with subcommands, long and short flags and
// argument-count checks, whose failure texts follow the conventions the app
// expects ("unknown command %q for %q", "accepts %d arg(s), received %d").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::cmd {

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  enum class Type { Bool, Int } type = Type::Bool;
  std::string defaultValue;
  std::string help;
  std::string value;  // current value as text
  bool changed = false;
};

struct Command {
  std::string use;  // "tail [-f] FILE"
  std::string short_;
  std::vector<Flag> flags;
  bool ignoreUnknownFlags = false;
  int exactArgs = -1;  // -1: any (root: none that is not a subcommand)
  std::vector<std::unique_ptr<Command>> subcommands;
  Command* parent = nullptr;
  std::function<core::Status(Command&, const std::vector<std::string>& args)> run;

  std::string Name() const;
  std::string Path() const;
  Flag* FindFlag(const std::string& name);
  Flag* FindShort(const std::string& s);
  bool GetBool(const std::string& name);
  int64_t GetInt(const std::string& name);
  Command* Add(std::unique_ptr<Command> c);
  std::string Usage() const;
};

// Parses args (without the program name) and runs the chosen command.
// Failures are written as "Error: ..." and "Run '... --help' for usage." on
// err and returned.
core::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quillmar::cmd
