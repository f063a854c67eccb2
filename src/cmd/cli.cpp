/*
 * Turns an argument list into a call of one command's run function. Execute puts flags back to
 * their defaults, picks the root or one of its direct subcommands, and gives the remaining
 * arguments to ParseFlags, which stores values in that command's own flags and returns the
 * positional arguments. The run function can then read the values back through GetBool and GetInt.
 * Values are kept as text, and SetFlag stores only "true", "false" or a decimal number. Errors
 * from parsing, argument checks and run leave through one lambda that prints them before returning
 * them.
 */
#include "cmd/cli.h"

#include <algorithm>

#include "core/gofmt.h"

namespace quillmar::cmd {

using core::Fail;

// Cuts use at its first space: "tail [-f] FILE" gives "tail".
std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::Path() const { return parent ? parent->Path() + " " + Name() : Name(); }

Flag* Command::FindFlag(const std::string& name) {
  for (auto& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}

Flag* Command::FindShort(const std::string& s) {
  for (auto& f : flags)
    if (!f.shorthand.empty() && f.shorthand == s) return &f;
  return nullptr;
}

bool Command::GetBool(const std::string& name) {
  Flag* f = FindFlag(name);
  return f && f->value == "true";
}

// An unknown name reads as 0. A known flag must already hold number text, because std::stoll
// throws on an empty value; Execute's reset to the default has to provide it.
int64_t Command::GetInt(const std::string& name) {
  Flag* f = FindFlag(name);
  return f ? std::stoll(f->value) : 0;
}

Command* Command::Add(std::unique_ptr<Command> c) {
  c->parent = this;
  subcommands.push_back(std::move(c));
  return subcommands.back().get();
}

std::string Command::Usage() const {
  std::string s = "Usage:\n  " + (parent ? parent->Path() + " " : "") + use + "\n";
  if (!subcommands.empty()) {
    s += "  " + Path() + " [command]\n\nAvailable Commands:\n";
    for (const auto& c : subcommands) {
      std::string n = c->Name();
      n.resize(std::max<size_t>(n.size(), 11), ' ');
      s += "  " + n + " " + c->short_ + "\n";
    }
  }
  s += "\nFlags:\n";
  for (const auto& f : flags) {
    // Six spaces stand where "  -f, " would, so long names line up with or without a shorthand.
    std::string l = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    if (f.type == Flag::Type::Int) l += " int";
    // The max keeps resize from cutting a longer label; "  -f, --follow" is 14 characters and gets
    // 10 spaces.
    l.resize(std::max<size_t>(l.size(), 24), ' ');
    s += l + "  " + f.help;
    if (f.type == Flag::Type::Int || f.defaultValue == "true") s += " (default " + f.defaultValue + ")";
    s += "\n";
  }
  s += "  -h, --help              help for " + Name() + "\n";
  return s;
}

namespace {

// Edit distance ignoring case, kept in two rows: prev holds the distances for one character of a
// less than cur. Two swapped letters count as two edits, so "tial" to "tail" is 2.
size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

core::Status SetFlag(Flag& f, const std::string& text, const std::string& shown) {
  if (f.type == Flag::Type::Bool) {
    if (text == "true" || text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "True") {
      f.value = "true";
    } else if (text == "false" || text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "False") {
      f.value = "false";
    } else {
      return Fail("invalid argument " + core::GoQuote(text) + " for " + core::GoQuote(shown) +
                  " flag: strconv.ParseBool: parsing " + core::GoQuote(text) + ": invalid syntax");
    }
  } else {
    // std::stoll alone would accept leading blanks and stop quietly at trailing text, as in "80x",
    // so the characters are checked first. Digits that pass can still be out of range.
    bool ok = !text.empty();
    size_t i = (ok && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size()) ok = false;
    for (; ok && i < text.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(text[i]));
    if (!ok)
      return Fail("invalid argument " + core::GoQuote(text) + " for " + core::GoQuote(shown) +
                  " flag: strconv.ParseInt: parsing " + core::GoQuote(text) + ": invalid syntax");
    try {
      // Stores the normalized form: "+080" becomes "80".
      f.value = std::to_string(std::stoll(text));
    } catch (...) {
      return Fail("invalid argument " + core::GoQuote(text) + " for " + core::GoQuote(shown) +
                  " flag: strconv.ParseInt: parsing " + core::GoQuote(text) + ": value out of range");
    }
  }
  f.changed = true;
  return {};
}

// Parses the flags of cmd out of args; returns the positional arguments.
core::Result<std::vector<std::string>> ParseFlags(Command& cmd, const std::vector<std::string>& args, bool& help) {
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      pos.insert(pos.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // A lone "-" and an empty argument count as positional.
    if (a.size() < 2 || a[0] != '-') {
      pos.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      auto eq = body.find('=');
      // Without "=", eq is npos and substr takes the whole body.
      std::string name = body.substr(0, eq);
      if (name == "help") {
        help = true;
        continue;
      }
      Flag* f = cmd.FindFlag(name);
      if (!f) {
        if (cmd.ignoreUnknownFlags) {
          // An unknown flag's value, if it has one, goes with it.
          if (eq == std::string::npos && i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) ++i;
          continue;
        }
        return Fail("unknown flag: --" + name);
      }
      if (eq != std::string::npos) {
        if (auto s = SetFlag(*f, body.substr(eq + 1), "--" + name); !s) return Fail(s.error());
      } else if (f->type == Flag::Type::Bool) {
        // A Bool does not take the next argument: in "--stdin false" the second word stays
        // positional, so turning the flag off needs the "=" form.
        f->value = "true";
        f->changed = true;
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it starts with "-", so "--port -1" stores -1.
        if (auto s = SetFlag(*f, args[++i], "--" + name); !s) return Fail(s.error());
      } else {
        return Fail("flag needs an argument: --" + name);
      }
      continue;
    }
    // Short flags, possibly grouped ("-fv") or with a value ("-p8080").
    std::string shorts = a.substr(1);
    for (size_t k = 0; k < shorts.size(); ++k) {
      std::string c(1, shorts[k]);
      if (c == "h") {
        help = true;
        continue;
      }
      Flag* f = cmd.FindShort(c);
      if (!f) {
        if (cmd.ignoreUnknownFlags) break;
        return Fail("unknown shorthand flag: '" + c + "' in -" + shorts);
      }
      // For an Int flag p, "-p8080" and "-p=8080" both store 8080, while "-p 8080" has an empty
      // rest and takes the next argument.
      std::string rest = shorts.substr(k + 1);
      if (!rest.empty() && rest[0] == '=') {
        if (auto s = SetFlag(*f, rest.substr(1), "-" + c); !s) return Fail(s.error());
        break;
      }
      if (f->type == Flag::Type::Bool) {
        f->value = "true";
        f->changed = true;
        continue;
      }
      std::string val;
      if (!rest.empty()) {
        val = rest;
      } else if (i + 1 < args.size()) {
        val = args[++i];
      } else {
        return Fail("flag needs an argument: '" + c + "' in -" + shorts);
      }
      if (auto s = SetFlag(*f, val, "-" + c); !s) return Fail(s.error());
      break;
    }
  }
  return pos;
}

}  // namespace

core::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (auto* c : {&root}) {
    for (auto& f : c->flags) f.value = f.defaultValue;
  }
  // Find the subcommand: the first argument that is not a flag.
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  // Stops at the first argument without a leading "-", whether or not it names a subcommand. From
  // "-f tail x" this picks tail and leaves "-f x", so flags written before the name still reach
  // it.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (!args[i].empty() && args[i][0] == '-') continue;
    for (auto& sc : root.subcommands) {
      if (sc->Name() == args[i]) {
        cmd = sc.get();
        rest.erase(rest.begin() + static_cast<long>(i));
      }
    }
    break;
  }
  for (auto& f : cmd->flags) f.value = f.defaultValue;

  auto fail = [&](const core::Error& e) -> core::Status {
    err << "Error: " << e.text() << "\n";
    err << "Run '" << cmd->Path() << " --help' for usage.\n";
    return Fail(e);
  };

  bool help = false;
  auto pos = ParseFlags(*cmd, rest, help);
  if (!pos) return fail(pos.error());
  // Help comes before the argument count check, so "tail --help" works without a FILE; a flag
  // error still wins over it.
  if (help) {
    out << (cmd->short_.empty() ? "" : cmd->short_ + "\n\n") << cmd->Usage();
    return {};
  }
  if (cmd == &root && !pos->empty()) {
    std::string suggestions;
    for (auto& sc : root.subcommands) {
      // The prefix test catches short forms that are too far away by distance: "open" is 3 edits
      // from "openapi" but begins it. An empty argument is a prefix of every name and so suggests
      // them all.
      if (Levenshtein((*pos)[0], sc->Name()) <= 2 || sc->Name().rfind((*pos)[0], 0) == 0) {
        if (suggestions.empty()) suggestions = "\n\nDid you mean this?\n";
        suggestions += "\t" + sc->Name() + "\n";
      }
    }
    return fail(core::Error::New("unknown command " + core::GoQuote((*pos)[0]) + " for " + core::GoQuote(root.Path()) +
                                 suggestions));
  }
  if (cmd->exactArgs >= 0 && static_cast<int>(pos->size()) != cmd->exactArgs) {
    return fail(core::Error::New("accepts " + std::to_string(cmd->exactArgs) + " arg(s), received " +
                                 std::to_string(pos->size())));
  }
  if (!cmd->run) return {};
  auto s = cmd->run(*cmd, *pos);
  if (!s) return fail(s.error());
  return {};
}

}  // namespace quillmar::cmd
