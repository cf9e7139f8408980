/*
 * Parses command lines against a tree of CommandDef, and renders usage, help and errors from that
 * same tree. `capture_env` must run before `parse` if variables are to count, because `parse`
 * reads only the values stored in the tree. `parse` first walks the words, opening one LevelState
 * per subcommand, then settles each level's values, spreads root globals across the levels and
 * nests the results into one Matches. Callers then empty that Matches through `take_one` and
 * `take_many`. A failure at any step ends the parse with a single ParseError.
 */
#include "profiles/cluster/cli_parser.h"

#include <algorithm>
#include <cstdlib>

namespace torvi::profile::cli {

namespace {

// The three forms are "<FILE>" for a positional, "--force" for a flag and "--port <PORT>" for an
// option with a value. Usage, help and error texts share them.
std::string display(const ArgDef& a) {
  if (a.positional()) return "<" + a.value_name + ">";
  if (!a.takes_value()) return "--" + a.long_name;
  return "--" + a.long_name + " <" + a.value_name + ">";
}

// Replaces invalid UTF-8 sequences with U+FFFD, for showing a refused argument.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence. A stray continuation byte or an impossible
    // lead gets length 1, fails the check below and is replaced alone.
    const size_t len = c < 0x80             ? 1
                       : (c & 0xE0) == 0xC0 ? 2
                       : (c & 0xF0) == 0xE0 ? 3
                       : (c & 0xF8) == 0xF0 ? 4
                                            : 1;
    if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte rather than `len`, so intact text after a broken lead survives: the bytes
      // C3 41 become U+FFFD followed by "A".
      ++i;
    }
  }
  return out;
}

// A word of the command line as an error shows it. Credentials (API keys, join tokens) are longer
// than any command, option or typical value, so a long word is shown by its length alone: a
// secret pasted in the wrong place does not land in a terminal log or a CI transcript.
constexpr size_t kLongestShownWord = 32;
std::string quoted(std::string_view w) {
  // The size is in bytes, and a word of exactly 32 bytes is still shown.
  if (w.size() > kLongestShownWord) return "(" + std::to_string(w.size()) + " bytes, not shown)";
  return "'" + lossy_utf8(w) + "'";
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece. The
// result therefore has at least one element.
std::vector<std::string> split(const std::string& s, char d) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(d, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Decimal with an optional leading plus sign, at most `max`. Answers the error text of a refusal.
std::expected<std::uint64_t, std::string> parse_unsigned(const std::string& s, std::uint64_t max) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : v) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d against the limit without computing it, since the product itself could
    // wrap. With n = 1844674407370955161, d = 5 just fits, while for d = 6 the quotient is one
    // less than n and the flag is set. The loop goes on after that, so a later non-digit is still
    // reported as an invalid digit.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  if (overflow) {
    if (max == UINT64_MAX)
      return std::unexpected(std::string("number too large to fit in target type"));
    return std::unexpected(s + " is not in 0..=" + std::to_string(max));
  }
  // Reached when the number fits 64 bits but not the argument's range, such as 70000 with a `max`
  // of 65535.
  if (n > max) return std::unexpected(s + " is not in 0..=" + std::to_string(max));
  return n;
}

// The arguments visible at one level of the command path: its own, then the globals of its
// ancestors that it does not declare itself under the same id.
struct Visible {
  std::vector<const ArgDef*> own;
  std::vector<const ArgDef*> inherited;

  // The level's own options are searched first. Positionals are passed over there, because they
  // are filled by position and cannot be named with dashes.
  const ArgDef* by_long(std::string_view name) const {
    for (auto* a : own)
      if (!a->positional() && a->long_name == name) return a;
    for (auto* a : inherited)
      if (a->long_name == name) return a;
    return nullptr;
  }
  std::vector<const ArgDef*> positionals() const {
    std::vector<const ArgDef*> out;
    for (auto* a : own)
      if (a->positional()) out.push_back(a);
    return out;
  }
};

// Walks from the nearest ancestor up to the root, so when two ancestors declare a global with the
// same id, the nearer one is kept. The result holds pointers into the command tree, which must
// outlive it.
Visible visible_at(const std::vector<const CommandDef*>& chain, size_t level) {
  Visible v;
  for (const auto& a : chain[level]->args) v.own.push_back(&a);
  for (size_t j = level; j-- > 0;) {
    for (const auto& a : chain[j]->args) {
      if (!a.global) continue;
      const bool shadowed =
          std::any_of(v.own.begin(), v.own.end(), [&](auto* o) { return o->id == a.id; }) ||
          std::any_of(v.inherited.begin(), v.inherited.end(),
                      [&](auto* o) { return o->id == a.id; });
      if (!shadowed) v.inherited.push_back(&a);
    }
  }
  return v;
}

// Starts from `prog` instead of the root's name. Required options are spelled out and the others
// fall under "[OPTIONS]", giving for example "Usage: prog sub --port <PORT> [OPTIONS] <FILE>".
// Inherited globals are not spelled out, even when required.
std::string usage_line(const std::vector<const CommandDef*>& chain, std::string_view prog) {
  std::string u = "Usage: " + std::string(prog);
  for (size_t i = 1; i < chain.size(); ++i) u += " " + chain[i]->name;
  const CommandDef* c = chain.back();
  for (const auto& a : c->args)
    if (!a.positional() && a.required) u += " " + display(a);
  u += " [OPTIONS]";
  for (const auto& a : c->args)
    if (a.positional()) u += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
  if (!c->subcommands.empty()) u += c->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// What the word loop has collected at one level of the command path. An inherited option is
// recorded at the level where it was typed, not where it was declared; the later pass over the
// globals relies on this.
struct LevelState {
  const CommandDef* def = nullptr;
  std::map<std::string, std::vector<std::string>> cmdline;  // id -> values given at this level
  // Counted apart from the values, because a single occurrence with a delimiter can yield several
  // values.
  std::map<std::string, int> occurrences;
  // Index of the next positional to fill. Once it leaves zero, words at this level are no longer
  // tried as subcommand names.
  size_t positionals_taken = 0;
  // Set by any word read at this level, including the name of the next subcommand. In "prog grp"
  // the root has it set and `grp` does not.
  bool any_token = false;
};

// The usage line ends at the last command of `chain`, so callers pass a shortened chain when the
// error belongs to a higher level.
ParseError make_error(ErrorKind k, std::string msg, const std::vector<const CommandDef*>& chain,
                      std::string_view prog) {
  return ParseError{k, std::move(msg), usage_line(chain, prog), {}};
}

// Returns the error text, or nothing when the value is acceptable. The text is matched to an
// ErrorKind by `kind_for`, so a new way to fail here may need a change there too.
std::optional<std::string> check_value(const ArgDef& a, const std::string& v) {
  switch (a.kind) {
    case ValueKind::Text:
      if (!is_valid_utf8(v)) return std::string("invalid UTF-8 was detected");
      return std::nullopt;
    case ValueKind::Path:
      // Emptiness is the one thing refused for a path; its bytes need not be UTF-8.
      if (v.empty()) return "a value is required for '" + display(a) + "' but none was supplied";
      return std::nullopt;
    case ValueKind::Flag:
      if (v != "true" && v != "false")
        return "invalid value " + quoted(v) + " for '" + display(a) +
               "'\n  [possible values: true, false]";
      return std::nullopt;
    case ValueKind::U16:
    case ValueKind::U64: {
      auto r = parse_unsigned(v, a.kind == ValueKind::U16 ? 65535 : UINT64_MAX);
      if (!r) {
        // The reason from `parse_unsigned` can contain the whole value, as in "70000 is not in
        // 0..=65535". For a long value it is left out, or it would reveal what `quoted` hides.
        if (v.size() > kLongestShownWord)
          return "invalid value " + quoted(v) + " for '" + display(a) + "'";
        return "invalid value " + quoted(v) + " for '" + display(a) + "': " + r.error();
      }
      return std::nullopt;
    }
    case ValueKind::Choice: {
      for (const auto& c : a.choices)
        if (c.word == v) return std::nullopt;
      std::vector<std::string> words;
      for (const auto& c : a.choices) words.push_back(c.word);
      return "invalid value " + quoted(v) + " for '" + display(a) +
             "'\n  [possible values: " + join(words, ", ") + "]";
    }
  }
  return std::nullopt;
}

// Text and Path each have a single way to fail in `check_value`, so the argument's kind alone
// settles the error kind.
ErrorKind kind_for(const ArgDef& a) {
  if (a.kind == ValueKind::Text) return ErrorKind::InvalidUtf8;
  if (a.kind == ValueKind::Path) return ErrorKind::EmptyValue;
  return ErrorKind::InvalidValue;
}

// Values of one occurrence or of a variable, split where the argument has a delimiter.
std::vector<std::string> pieces(const ArgDef& a, const std::string& v) {
  if (a.delimiter) return split(v, *a.delimiter);
  return {v};
}

}  // namespace

// A variable that is set but empty comes back as an empty string, not as absent, so in `parse` it
// still takes precedence over a default.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Fills the whole tree, subcommands included. A second call replaces earlier values, and clears
// those whose variable the reader no longer finds.
void capture_env(CommandDef& cmd, EnvReader read) {
  for (auto& a : cmd.args)
    if (a.env_name) a.env_value = read(a.env_name->c_str());
  for (auto& s : cmd.subcommands) capture_env(s, read);
}

// The last value wins when there are several. The entry is removed along with it, so a second call
// with the same id finds nothing.
std::optional<std::string> Matches::take_one(const std::string& id) {
  auto it = args.find(id);
  if (it == args.end() || it->second.values.empty()) return std::nullopt;
  std::string v = std::move(it->second.values.back());
  args.erase(it);
  return v;
}

// Hands over every value in the order given and removes the entry. An absent id gives an empty
// list.
std::vector<std::string> Matches::take_many(const std::string& id) {
  auto it = args.find(id);
  if (it == args.end()) return {};
  std::vector<std::string> v = std::move(it->second.values);
  args.erase(it);
  return v;
}

std::string ParseError::render() const {
  // Help shown because a bare command group was called is printed as it is, without the "error:"
  // prefix or the usage trailer.
  if (kind == ErrorKind::DisplayHelpOnMissing) return help_text;
  return "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
}

// Decodes each sequence into a code point, with `n` as the number of continuation bytes, because
// correct bit patterns alone do not make a sequence valid. An empty string is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n and must lie inside the string. A lone C3 at the
    // end has n = 1 and is refused here, before the loop could read past the end.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, which spend more bytes than the code point needs: C0 80 decodes to
    // 0, below the two-byte minimum of 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    // Refuses values above the Unicode range and the UTF-16 surrogates; ED A0 80, for example,
    // decodes to 0xD800.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// `path` names the subcommands below the root. A name that matches nothing is skipped and the next
// one is looked up at the same level; `parse` passes only names it has already resolved.
std::string render_help(const CommandDef& root, std::string_view prog,
                        const std::vector<std::string>& path, bool long_form) {
  std::vector<const CommandDef*> chain{&root};
  for (const auto& name : path) {
    for (const auto& s : chain.back()->subcommands)
      if (s.name == name) {
        chain.push_back(&s);
        break;
      }
  }
  const CommandDef& c = *chain.back();
  const Visible vis = visible_at(chain, chain.size() - 1);
  std::string out;
  // Falls back to the short description when no long one is written, as `row_for` does for the
  // arguments.
  out += (long_form && !c.long_about.empty()) ? c.long_about : c.about;
  out += "\n\n" + usage_line(chain, prog) + "\n";

  struct Row {
    std::string left;
    std::vector<std::string> lines;  // long form: paragraphs; short form: one line
  };
  auto annotations = [&](const ArgDef& a) {
    std::vector<std::string> notes;
    if (a.env_name) notes.push_back("[env: " + *a.env_name + "]");
    if (a.default_value && !a.default_value->empty() && a.takes_value())
      notes.push_back("[default: " + *a.default_value + "]");
    // The long form lists the choices with their own help text further down, so the inline note is
    // for the short form only.
    if (!a.choices.empty() && !long_form) {
      std::vector<std::string> words;
      for (const auto& ch : a.choices) words.push_back(ch.word);
      notes.push_back("[possible values: " + join(words, ", ") + "]");
    }
    return notes;
  };
  auto row_for = [&](const ArgDef& a) {
    Row r;
    // The four spaces match the width of "-h, ", which lines up the long names with "--help" and
    // "--version".
    r.left = a.positional() ? display(a) : "    " + display(a);
    const auto notes = annotations(a);
    if (long_form) {
      // Each line of the help text becomes a separate entry, so `emit` can indent them one by one
      // and keep blank lines blank.
      r.lines = split(a.long_help.empty() ? a.help : a.long_help, '\n');
      if (!notes.empty()) {
        r.lines.push_back("");
        for (const auto& n : notes) r.lines.push_back(n);
      }
      if (!a.choices.empty()) {
        r.lines.push_back("");
        r.lines.push_back("Possible values:");
        for (const auto& ch : a.choices) r.lines.push_back("- " + ch.word + ": " + ch.help);
      }
    } else {
      std::string line = a.help;
      for (const auto& n : notes) line += " " + n;
      r.lines.push_back(line);
    }
    return r;
  };
  auto emit = [&](const std::string& title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    out += "\n" + title + ":\n";
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    for (const auto& r : rows) {
      if (long_form) {
        out += "  " + r.left + "\n";
        for (const auto& l : r.lines) out += l.empty() ? "\n" : "          " + l + "\n";
        out += "\n";
      } else {
        // Pads to the widest left column plus two: with a width of 10, a 4-byte entry gets 8
        // spaces.
        out += "  " + r.left + std::string(width - r.left.size() + 2, ' ') + r.lines.front() + "\n";
      }
    }
  };

  if (!c.subcommands.empty()) {
    std::vector<Row> rows;
    for (const auto& s : c.subcommands) rows.push_back(Row{s.name, {s.about}});
    // The row is added by hand because `parse` handles the word "help" itself and it has no
    // CommandDef.
    rows.push_back(Row{"help", {"Print this message or the help of the given subcommand(s)"}});
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    out += "\nCommands:\n";
    for (const auto& r : rows)
      out += "  " + r.left + std::string(width - r.left.size() + 2, ' ') + r.lines.front() + "\n";
  }
  std::vector<Row> pos_rows, opt_rows;
  for (const auto* a : vis.own)
    if (a->positional()) pos_rows.push_back(row_for(*a));
  for (const auto* a : vis.own)
    if (!a->positional()) opt_rows.push_back(row_for(*a));
  for (const auto* a : vis.inherited) opt_rows.push_back(row_for(*a));
  opt_rows.push_back(Row{"-h, --help",
                         {long_form ? "Print help (see a summary with '-h')"
                                    : "Print help (see more with '--help')"}});
  if (c.version) opt_rows.push_back(Row{"-V, --version", {"Print version"}});
  emit("Arguments", pos_rows);
  emit("Options", opt_rows);
  return out;
}

// The word loop stops at the first error, or at the first request for help or version, so whatever
// follows is not looked at. Required arguments, conflicts and most value checks come after the
// loop, when every level is known.
std::expected<ParseOk, ParseError> parse(const CommandDef& root, std::string_view prog,
                                         const std::vector<std::string>& args) {
  std::vector<const CommandDef*> chain{&root};
  std::vector<LevelState> levels(1);
  levels[0].def = &root;
  auto path_names = [&] {
    std::vector<std::string> p;
    for (size_t i = 1; i < chain.size(); ++i) p.push_back(chain[i]->name);
    return p;
  };
  auto help_ok = [&](bool long_form) {
    ParseOk ok;
    ok.what = ParseOk::What::Help;
    // Uses the path reached so far: "prog grp --help" describes `grp`, while "prog --help grp"
    // describes the root.
    ok.text = render_help(root, prog, path_names(), long_form);
    return ok;
  };

  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // This reference points into `levels`. Opening a new level can reallocate the vector, so that
    // branch must not touch `lv` afterwards and goes straight to the next word.
    LevelState& lv = levels.back();
    const size_t depth = levels.size() - 1;
    const Visible vis = visible_at(chain, depth);
    lv.any_token = true;

    if (!only_positional && tok == "--") {
      // From here on each word is a positional, even "--help", a subcommand's name or a second
      // "--".
      only_positional = true;
      continue;
    }
    if (!only_positional && tok.starts_with("--")) {
      // "--port=80" has `eq` at 6, which gives the name "port" and the attached value "80".
      // "--port=" attaches an empty value, which differs from attaching none.
      const size_t eq = tok.find('=');
      const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::optional<std::string> attached;
      if (eq != std::string::npos) attached = tok.substr(eq + 1);
      if (name == "help" && !attached) return help_ok(true);
      if (name == "version" && !attached && depth == 0 && root.version) {
        ParseOk ok;
        ok.what = ParseOk::What::Version;
        ok.text = root.name + " " + *root.version + "\n";
        return ok;
      }
      const ArgDef* a = vis.by_long(name);
      // The message shows just the part before "=", so a value attached to a mistyped option is
      // not echoed.
      if (!a)
        return std::unexpected(
            make_error(ErrorKind::UnknownArgument,
                       "unexpected argument " + quoted(tok.substr(0, eq)) + " found", chain, prog));
      // Counts are kept per level, so a global may be given once at the root and once more below
      // it. The later pass over the globals picks between them.
      if (++lv.occurrences[a->id] > 1 && !a->repeatable)
        return std::unexpected(make_error(
            ErrorKind::ArgumentUsedMultiple,
            "the argument '" + display(*a) + "' cannot be used multiple times", chain, prog));
      if (!a->takes_value()) {
        if (attached)
          return std::unexpected(make_error(ErrorKind::NoValueExpected,
                                            "unexpected value " + quoted(*attached) + " for '" +
                                                display(*a) + "' found; no more were expected",
                                            chain, prog));
        // Stored as text so that a flag goes through the same checks and the same `Matches`
        // lookups as other arguments.
        lv.cmdline[a->id] = {"true"};
        continue;
      }
      std::string value;
      // A following word that starts with a dash is not taken as the value, so a forgotten value
      // does not swallow the next option. Such a value must be attached, as in "--offset=-5". A
      // single "-" is accepted.
      if (attached) {
        value = *attached;
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        value = args[++i];
      } else {
        return std::unexpected(make_error(
            ErrorKind::EmptyValue,
            "a value is required for '" + display(*a) + "' but none was supplied", chain, prog));
      }
      auto& slot = lv.cmdline[a->id];
      // Values of repeated occurrences add up: for a repeatable option with a comma delimiter,
      // "a,b" and then "c" give three values.
      for (auto& p : pieces(*a, value)) slot.push_back(std::move(p));
      continue;
    }
    // Short options are limited to -h and -V and cannot be combined. A lone "-" is treated as a
    // word.
    if (!only_positional && tok.size() > 1 && tok[0] == '-') {
      if (tok == "-h") return help_ok(false);
      if (tok == "-V" && depth == 0 && root.version) {
        ParseOk ok;
        ok.what = ParseOk::What::Version;
        ok.text = root.name + " " + *root.version + "\n";
        return ok;
      }
      return std::unexpected(make_error(ErrorKind::UnknownArgument,
                                        "unexpected argument " + quoted(tok) + " found", chain,
                                        prog));
    }
    // A word: a subcommand name (before any positional of this level), else a positional.
    const CommandDef& cur = *chain.back();
    if (!only_positional && lv.positionals_taken == 0 && !cur.subcommands.empty()) {
      if (tok == "help") {
        std::vector<std::string> p = path_names();
        const CommandDef* at = chain.back();
        // All remaining words must name nested subcommands, so an option after "help" is refused
        // as an unrecognized one. The parse's own `chain` stays as it was, and the path is
        // gathered in `p`.
        for (size_t k = i + 1; k < args.size(); ++k) {
          const CommandDef* next = nullptr;
          for (const auto& s : at->subcommands)
            if (s.name == args[k]) next = &s;
          if (!next)
            return std::unexpected(make_error(ErrorKind::InvalidSubcommand,
                                              "unrecognized subcommand " + quoted(args[k]), chain,
                                              prog));
          p.push_back(args[k]);
          at = next;
        }
        ParseOk ok;
        ok.what = ParseOk::What::Help;
        ok.text = render_help(root, prog, p, true);
        return ok;
      }
      const CommandDef* next = nullptr;
      for (const auto& s : cur.subcommands)
        if (s.name == tok) next = &s;
      if (next) {
        // `chain` and `levels` must grow together, since both are indexed by the same depth. Later
        // words belong to the new level, where only globals of the levels above remain visible.
        chain.push_back(next);
        levels.emplace_back();
        levels.back().def = next;
        continue;
      }
    }
    // Each positional takes exactly one word, in declaration order.
    const auto pos = vis.positionals();
    if (lv.positionals_taken < pos.size()) {
      lv.cmdline[pos[lv.positionals_taken]->id].push_back(tok);
      ++lv.positionals_taken;
      continue;
    }
    // With no positional filled, the word stood where a subcommand was expected, which makes that
    // the more useful error.
    if (!cur.subcommands.empty() && lv.positionals_taken == 0)
      return std::unexpected(make_error(ErrorKind::InvalidSubcommand,
                                        "unrecognized subcommand " + quoted(tok), chain, prog));
    return std::unexpected(make_error(
        ErrorKind::UnknownArgument, "unexpected argument " + quoted(tok) + " found", chain, prog));
  }

  // A group that needs a subcommand and got none.
  {
    // Only the last command can lack a subcommand, because each one above it was left by naming
    // one.
    const CommandDef& last = *chain.back();
    if (last.subcommand_required) {
      // A bare "prog grp" gets the short help, whereas "prog grp --verbose" shows intent and gets
      // the error that lists the subcommands.
      if (last.help_when_bare && !levels.back().any_token) {
        ParseError e = make_error(ErrorKind::DisplayHelpOnMissing, "", chain, prog);
        e.help_text = render_help(root, prog, path_names(), false);
        return std::unexpected(e);
      }
      std::vector<std::string> names;
      for (const auto& s : last.subcommands) names.push_back(s.name);
      std::string cmd = std::string(prog);
      for (const auto& n : path_names()) cmd += " " + n;
      return std::unexpected(make_error(
          ErrorKind::MissingSubcommand,
          "'" + cmd + "' requires a subcommand but one was not provided\n  [subcommands: " +
              join(names, ", ") + "]",
          chain, prog));
    }
  }

  // Per level: conflicts, required arguments, and the values of the level's own arguments.
  std::vector<Matches> resolved(levels.size());
  for (size_t d = 0; d < levels.size(); ++d) {
    // Cuts the chain after level d, so errors show the usage of the command that owns the argument
    // and not of the deepest one.
    const std::vector<const CommandDef*> sub_chain(chain.begin(),
                                                   chain.begin() + static_cast<long>(d) + 1);
    const LevelState& lv = levels[d];
    const Visible vis = visible_at(chain, d);
    for (const auto* a : vis.own) {
      // Only arguments typed at this same level conflict; a value from a variable or a default
      // does not. It is enough for one of the two to declare the conflict, since each argument
      // gets its turn as `a`.
      if (!lv.cmdline.contains(a->id)) continue;
      for (const auto& other : a->conflicts) {
        if (!lv.cmdline.contains(other)) continue;
        const ArgDef* b = nullptr;
        for (const auto* x : vis.own)
          if (x->id == other) b = x;
        if (b)
          return std::unexpected(make_error(
              ErrorKind::ArgumentConflict,
              "the argument '" + display(*a) + "' cannot be used with '" + display(*b) + "'",
              sub_chain, prog));
      }
    }
    std::vector<std::string> missing;
    for (const auto* a : vis.own) {
      MatchedArg m;
      // A global given on the command line further down wins over this level's variable and
      // default, which are then never used and so not checked.
      const bool given_deeper =
          a->global && std::any_of(levels.begin() + static_cast<long>(d) + 1, levels.end(),
                                   [&](const LevelState& l) { return l.cmdline.contains(a->id); });
      // This also keeps a required global that is given further down from being reported as
      // missing here.
      if (given_deeper && !lv.cmdline.contains(a->id)) continue;
      if (auto it = lv.cmdline.find(a->id); it != lv.cmdline.end()) {
        m.values = it->second;
        m.source = ValueSource::CommandLine;
      } else if (a->env_name && a->env_value) {
        // A variable is split at the delimiter like a typed option, while the default below is
        // kept as one value.
        m.values = pieces(*a, *a->env_value);
        m.source = ValueSource::Env;
      } else if (a->default_value) {
        m.values = {*a->default_value};
        m.source = ValueSource::Default;
      } else if (a->kind == ValueKind::Flag) {
        m.values = {"false"};
        m.source = ValueSource::Default;
      } else {
        // Missing arguments are gathered so that one error names them all, though a bad value
        // found on the way is reported first. An optional argument without a value gets no entry
        // at all.
        if (a->required) missing.push_back(display(*a));
        continue;
      }
      for (const auto& v : m.values)
        if (auto err = check_value(*a, v))
          return std::unexpected(make_error(kind_for(*a), *err, sub_chain, prog));
      resolved[d].args[a->id] = std::move(m);
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& m : missing) msg += "\n  " + m;
      return std::unexpected(make_error(ErrorKind::MissingRequired, msg, sub_chain, prog));
    }
  }

  // Global options: values given at a deeper level reach the root as well. One level's values
  // win whole: the deepest command-line level, else the variable, else the default.
  for (const auto& g : root.args) {
    if (!g.global) continue;
    std::optional<size_t> winner;
    // Searches from the deepest level upwards. For "prog --zone a grp --zone b" the winner is
    // level 1 and the result is "b" alone; the two lists are not merged.
    for (size_t d = levels.size(); d-- > 0;) {
      if (!levels[d].cmdline.contains(g.id)) continue;
      winner = d;
      break;
    }
    if (!winner) continue;  // root's own resolution (variable or default) stands
    MatchedArg m;
    m.source = ValueSource::CommandLine;
    m.values = levels[*winner].cmdline.at(g.id);
    // Values given to an inherited option have not been checked at their level yet.
    for (const auto& v : m.values)
      if (auto err = check_value(g, v)) {
        // The usage shown is that of the level where the bad value was typed.
        const std::vector<const CommandDef*> sub_chain(
            chain.begin(), chain.begin() + static_cast<long>(*winner) + 1);
        return std::unexpected(make_error(kind_for(g), *err, sub_chain, prog));
      }
    // The root always receives the values. A deeper level receives them only if it has an entry
    // under the same id, that is, its own argument shadowing the global, so other levels'
    // inherited globals must be read from the root's Matches.
    for (size_t d = 0; d < levels.size(); ++d)
      if (d == 0 || resolved[d].args.contains(g.id)) resolved[d].args[g.id] = m;
  }
  // A shadowing argument left unset takes the global's value (reset's --identity-dir).
  for (size_t d = 1; d < levels.size(); ++d)
    for (const auto& a : chain[d]->args)
      if (!resolved[d].args.contains(a.id) && resolved[0].args.contains(a.id) &&
          resolved[0].args[a.id].source != ValueSource::Default)
        for (const auto& g : root.args)
          if (g.global && g.id == a.id) resolved[d].args[a.id] = resolved[0].args[a.id];

  // Nest the levels.
  for (size_t d = levels.size() - 1; d > 0; --d) {
    // Works from the deepest level up, because a level must already own its child when it is moved
    // into its parent. With three levels, 2 goes into 1 and then 1 into 0.
    resolved[d - 1].sub_name = chain[d]->name;
    resolved[d - 1].sub = std::make_unique<Matches>(std::move(resolved[d]));
  }
  ParseOk ok;
  ok.matches = std::move(resolved[0]);
  return ok;
}

}  // namespace torvi::profile::cli
