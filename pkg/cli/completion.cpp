/*
 * Turns a command tree into the text of a completion script for bash, zsh or fish. Each generator
 * flattens the tree once, writes lookup functions keyed by full command path, such as "kr json",
 * and adds fixed shell code that walks the typed words to find that path and then asks the lookups
 * what to offer. bash and zsh share the `case` builders, while fish gets `switch` tables plus
 * separate `complete` rules. The lookups and the fixed shell code find each other by function
 * name, so the identifier built into the lookup names and the one filled into the fixed text must
 * stay the same.
 */
#include "pkg/cli/completion.h"

#include <cctype>
#include <functional>
#include <utility>
#include <vector>

namespace cli {

namespace {

// Every command of the tree, parents before children, siblings by name.
std::vector<const Command*> allCommands(const Command& root) {
  // These point into the caller's tree and own nothing, so the tree must outlive the vector.
  std::vector<const Command*> out;
  // A lambda cannot name itself, so the recursion goes through this std::function, captured by
  // reference.
  std::function<void(const Command&)> visit = [&](const Command& c) {
    out.push_back(&c);
    // Hidden commands are not tested for here or in the generators; leaving them out rests on
    // SortedChildren.
    for (const Command* child : c.SortedChildren()) visit(*child);
  };
  visit(root);
  return out;
}

// A shell identifier made from the root's name ("kr" stays "kr").
std::string identifier(const Command& root) {
  std::string id = root.Name();
  for (char& c : id) {
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be. "my-app" becomes "my_app". A leading digit does no harm, because the scripts put an
    // underscore before the identifier.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return id;
}

// Single-quoted for bash and zsh.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes here, so the quote is closed, an escaped quote
      // added and the quote opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single-quoted for fish, where a backslash escapes a quote or a backslash.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Descriptions end at the first line so that each fits one menu row.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The words a user types for the flags of c: "--name" forms, then "-n"
// forms. With values_only, just the flags that take the next word as value.
std::vector<std::string> flagWords(const Command& c, bool values_only) {
  std::vector<std::string> longs, shorts;
  for (const Flag* f : c.SortedFlags()) {
    // A bool flag never takes the next word. Listing it here would make the scripts skip a real
    // argument after it, as in "kr json pretty --str FILE".
    if (values_only && f->IsBool()) continue;
    longs.push_back("--" + f->name);
    // A shorthand of 0 means the flag has no one-letter form.
    if (f->shorthand != 0) shorts.push_back(std::string("-") + f->shorthand);
  }
  // For the flags name/n and port/P this gives "--name --port -n -P". The bash script passes the
  // joined list to echo as one argument, and starting with a long form keeps echo from reading a
  // lone "-n" as its own option.
  longs.insert(longs.end(), shorts.begin(), shorts.end());
  return longs;
}

// The same names the user types as the next word of the path, so appending one to the path of c
// gives the key of that child in the lookups.
std::vector<std::string> childNames(const Command& c) {
  std::vector<std::string> out;
  for (const Command* child : c.SortedChildren()) out.push_back(child->Name());
  return out;
}

// Spaces are the only separators, so a word must not contain one if it is to come out whole on the
// shell side.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A bash or zsh `case` over command paths; body gives the text run for one
// command, or "" to leave the command out.
std::string shCase(const std::vector<const Command*>& commands,
                   const std::function<std::string(const Command&)>& body,
                   const std::string& fallback) {
  std::string out = "    case \"$1\" in\n";
  for (const Command* c : commands) {
    std::string text = body(*c);
    // The path is quoted because it holds spaces and because a quoted pattern matches literally.
    // For a root "kr" with two children the line reads: 'kr') echo 'bundle json' ;;
    if (!text.empty()) out += "        " + shQuote(c->CommandPath()) + ") " + text + " ;;\n";
  }
  // The zsh lookups need a fallback because they assign a shared array, which would otherwise keep
  // the result of the previous lookup. The bash ones print their result, so matching no case
  // already means an empty list.
  if (!fallback.empty()) out += "        *) " + fallback + " ;;\n";
  return out + "    esac\n";
}

// A bash or zsh `case` over "PATH FLAG" ($1 and $2), "kr trim --type" or
// "kr trim -t"; text gives what runs for one flag, or "" to leave it out.
std::string shFlagCase(const std::vector<const Command*>& commands,
                       const std::function<std::string(const Flag&)>& text,
                       const std::string& fallback) {
  std::string out = "    case \"$1 $2\" in\n";
  for (const Command* c : commands) {
    for (const Flag* f : c->SortedFlags()) {
      std::string body = text(*f);
      if (body.empty()) continue;
      std::string keys = shQuote(c->CommandPath() + " --" + f->name);
      // Both spellings share one branch, so the shell code can pass the flag just as it was typed:
      // 'kr bundle --platform'|'kr bundle -p') and then the text. An empty $2 matches no branch
      // and ends at the fallback.
      if (f->shorthand != 0) keys.append("|").append(shQuote(c->CommandPath() + " -" + f->shorthand));
      out += "        " + keys + ") " + body + " ;;\n";
    }
  }
  if (!fallback.empty()) out += "        *) " + fallback + " ;;\n";
  return out + "    esac\n";
}

// Whether a shell offers nothing at all for the value of f: it takes a
// value that is neither one of a list of words nor a filename.
bool offersNothing(const Flag& f) { return !f.IsBool() && f.values.empty() && !f.files; }

// The bash and zsh function __ID_no_files: whether the value of the flag $2
// of the command path $1 is offered nothing, not even filenames.
std::string shNoFiles(const std::vector<const Command*>& commands, const std::string& id) {
  std::string s = "# Whether the value of the flag $2 of the command path $1 is no filename.\n";
  s += "__" + id + "_no_files() {\n";
  // Shell status 0 means true, so a listed flag answers yes. Other flags, unknown ones included,
  // fall out of the `case` and reach the "return 1" below it.
  s += shFlagCase(commands, [](const Flag& f) { return offersNothing(f) ? "return 0" : ""; }, "");
  return s + "    return 1\n}\n\n";
}

// Fills in a script's names: {{ID}} is the shell identifier made from the
// root's name, {{NAME}} the name itself, {{PROG}} and {{FISHPROG}} the name
// quoted for bash/zsh and for fish. What is filled in is not searched again.
std::string fill(std::string_view text, const Command& root) {
  // No marker is the beginning of another, so at most one can match at a given place and their
  // order here does not matter.
  const std::pair<std::string_view, std::string> names[] = {
      {"{{ID}}", identifier(root)},
      {"{{NAME}}", root.Name()},
      {"{{PROG}}", shQuote(root.Name())},
      {"{{FISHPROG}}", fishQuote(root.Name())},
  };
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find("{{", at);
    // Leaves `at` at the start of the tail, which is appended after the loop.
    if (next == std::string_view::npos) break;
    out.append(text, at, next - at);
    at = next;
    // Values go straight to the output while `at` moves on in the input, so a name that contains
    // "{{" is copied as it is.
    for (const auto& [marker, value] : names) {
      if (text.substr(at, marker.size()) == marker) {
        out += value;
        at += marker.size();
        break;
      }
    }
    // Moving by one brace, not two, keeps a marker that starts at the second brace: "{{{ID}}"
    // gives "{" and then the identifier. It also guarantees progress, so the loop ends.
    if (at == next) out += text[at++];  // "{{" that is no marker stays
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// The lookups print space-separated lists that the fixed code captures with $(...). The completion
// function walks the words before the cursor, extending the path at each subcommand and jumping
// over flag values. If the jump passes the cursor, the cursor is on a value; otherwise the path
// and `stop` decide between flags, subcommands and positional words.
std::string BashCompletion(const Command& root) {
  const std::string id = identifier(root);
  const auto commands = allCommands(root);
  auto echoWords = [](const std::vector<std::string>& words) {
    // An empty string makes shCase and shFlagCase leave the branch out.
    return words.empty() ? std::string() : "echo " + shQuote(join(words));
  };

  std::string s = "# bash completion for " + root.Name() + "\n";
  s += "# Load it with:  eval \"$(" + root.Name() + " completion bash)\"\n\n";
  s += "# The subcommands of the command path $1.\n";
  s += "__" + id + "_commands() {\n";
  s += shCase(commands, [&](const Command& c) { return echoWords(childNames(c)); }, "");
  s += "}\n\n";
  s += "# The flags of the command path $1.\n";
  s += "__" + id + "_flags() {\n";
  s += shCase(commands, [&](const Command& c) { return echoWords(flagWords(c, false)); }, "");
  s += "}\n\n";
  s += "# The flags of the command path $1 that take the next word as their value.\n";
  s += "__" + id + "_value_flags() {\n";
  s += shCase(commands, [&](const Command& c) { return echoWords(flagWords(c, true)); }, "");
  s += "}\n\n";
  s += "# The values offered for the flag $2 of the command path $1.\n";
  s += "__" + id + "_values() {\n";
  s += shFlagCase(commands, [&](const Flag& f) { return echoWords(f.values); }, "");
  s += "}\n\n";
  // An empty value list is ambiguous: it can mean filenames or nothing at all. This extra lookup
  // tells the two apart and is asked before the values are.
  s += shNoFiles(commands, id);
  s += "# The values offered for the positional arguments of the command path $1.\n";
  s += "__" + id + "_args() {\n";
  s += shCase(commands, [&](const Command& c) { return echoWords(c.valid_args); }, "");
  s += "}\n\n";
  // Written for bash 3.2 (macOS's) as well: no compopt there, and
  // "--flag=value" stays one word in COMP_WORDS while only the part after
  // "=" is completed.
  s += fill(R"SH(# Offers the words of the list $1 that start with $2. With none in the list
# it offers filenames, unless $3 is "none": bash 4 and later fall back to
# their own (complete -o default, turned off with compopt where something
# else is offered); bash 3.2 has no compopt, so there this function lists
# them itself.
__{{ID}}_offer() {
    local cur="$2" file
    if [[ -n $1 ]]; then
        compopt +o default 2>/dev/null
        COMPREPLY=($(compgen -W "$1" -- "$cur"))
    elif [[ $3 == none ]]; then
        compopt +o default 2>/dev/null
    elif ! type compopt >/dev/null 2>&1; then
        while IFS= read -r file; do
            COMPREPLY+=("$file")
        done < <(compgen -f -- "$cur")
    fi
}

_{{ID}}() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local path={{PROG}} word flag= i=1 stop=0
    # stop: 0 while words still name subcommands, 1 after a positional
    # argument, 2 after "--" (everything after it is positional).
    while ((i < COMP_CWORD)); do
        word="${COMP_WORDS[i]}"
        i=$((i + 1))
        if ((stop == 2)); then continue; fi
        if [[ $word == -- ]]; then stop=2; continue; fi
        if [[ $word == -?* ]]; then
            # bash splits "--flag=value" into "--flag", "=" and "value".
            if [[ ${COMP_WORDS[i]-} == = ]]; then
                flag=$word
                i=$((i + 2))
            elif [[ " $(__{{ID}}_value_flags "$path") " == *" $word "* ]]; then
                flag=$word
                i=$((i + 1))
            fi
            continue
        fi
        if ((stop == 0)) && [[ " $(__{{ID}}_commands "$path") " == *" $word "* ]]; then
            path+=" $word"
        else
            stop=1
        fi
    done
    COMPREPLY=()
    if ((i > COMP_CWORD)); then
        # Right after "--flag=" the word being completed is the "=".
        [[ $cur == = ]] && cur=
        if __{{ID}}_no_files "$path" "$flag"; then
            __{{ID}}_offer "" "$cur" none
        else
            __{{ID}}_offer "$(__{{ID}}_values "$path" "$flag")" "$cur"
        fi
    elif [[ $cur == -?*=* ]] && ((stop != 2)); then
        # bash 3.2 keeps "--flag=value" whole.
        if __{{ID}}_no_files "$path" "${cur%%=*}"; then
            __{{ID}}_offer "" "${cur#*=}" none
        else
            __{{ID}}_offer "$(__{{ID}}_values "$path" "${cur%%=*}")" "${cur#*=}"
        fi
    elif [[ $cur == -* ]] && ((stop != 2)); then
        __{{ID}}_offer "$(__{{ID}}_flags "$path")" "$cur"
    elif ((stop == 0)) && [[ -n $(__{{ID}}_commands "$path") ]]; then
        __{{ID}}_offer "$(__{{ID}}_commands "$path")" "$cur"
    else
        __{{ID}}_offer "$(__{{ID}}_args "$path")" "$cur"
    fi
    return 0
}

# bash 3.2 (macOS's /bin/bash) has no compopt: there the function offers
# filenames itself, and readline treats every word offered as one.
if type compopt >/dev/null 2>&1; then
    complete -o default -F _{{ID}} {{NAME}}
else
    complete -o filenames -F _{{ID}} {{NAME}}
fi
)SH", root);
  // Completing "kr bundle -p d" with the cursor on word 3: "bundle" makes the path "kr bundle" and
  // i 2, then "-p" is found among the value flags and i goes to 3 and on to 4. As 4 > 3, the
  // cursor is on the value of -p, and of its listed values only "darwin" starts with "d".
  return s;
}

// The lookups print nothing: they assign _cands, which the completion function declares local and
// which they reach because zsh scoping is dynamic. Each call overwrites it, so a result must be
// used before the next lookup runs.
std::string ZshCompletion(const Command& root) {
  const std::string id = identifier(root);
  const auto commands = allCommands(root);
  auto setCands = [](const std::vector<std::string>& entries) {
    std::string out = "_cands=(";
    // Each entry is quoted on its own and becomes one array element, so descriptions may contain
    // spaces.
    for (size_t i = 0; i < entries.size(); i++) out.append(i ? " " : "").append(shQuote(entries[i]));
    return out + ")";
  };
  // An empty list leaves the branch out, and the fallback then clears _cands to the same effect.
  auto setCandsOrNothing = [&](const std::vector<std::string>& entries) {
    return entries.empty() ? std::string() : setCands(entries);
  };
  // _describe splits an entry at its first unescaped colon.
  auto entry = [](const std::string& word, const std::string& desc) {
    std::string w;
    for (char c : word) {
      // The word "a:b" with the description "x" becomes a\:b:x. The description needs no escaping,
      // since the split has already happened by then.
      if (c == ':') w += '\\';
      w += c;
    }
    return w + ":" + firstLine(desc);
  };

  // compinit looks for the #compdef tag on the first line of a file, so nothing may be written
  // before this.
  std::string s = "#compdef " + root.Name() + "\n";
  s += "# zsh completion for " + root.Name() + ". Save it as _" + root.Name() +
       " in a folder of $fpath,\n# or load it after compinit with:  source <(" + root.Name() +
       " completion zsh)\n\n";
  s += "# Sets _cands to the \"name:description\" entries of the subcommands of the\n";
  s += "# command path $1.\n";
  s += "__" + id + "_commands() {\n";
  s += shCase(
      commands,
      [&](const Command& c) {
        std::vector<std::string> entries;
        for (const Command* child : c.SortedChildren()) {
          entries.push_back(entry(child->Name(), child->short_desc));
        }
        return setCandsOrNothing(entries);
      },
      "_cands=()");
  s += "}\n\n";
  s += "# Sets _cands to the \"flag:description\" entries of the command path $1.\n";
  s += "__" + id + "_flags() {\n";
  s += shCase(
      commands,
      [&](const Command& c) {
        std::vector<std::string> longs, shorts;
        for (const Flag* f : c.SortedFlags()) {
          longs.push_back(entry("--" + f->name, f->usage));
          if (f->shorthand != 0) shorts.push_back(entry(std::string("-") + f->shorthand, f->usage));
        }
        longs.insert(longs.end(), shorts.begin(), shorts.end());
        // An empty list needs no special case here: it yields "_cands=()", the same as the
        // fallback.
        return setCands(longs);
      },
      "_cands=()");
  s += "}\n\n";
  s += "# Sets _cands to the flags of the command path $1 that take the next word\n";
  s += "# as their value.\n";
  s += "__" + id + "_value_flags() {\n";
  // These are bare words without descriptions, because the script looks for the typed flag as an
  // exact element of _cands.
  s += shCase(commands, [&](const Command& c) { return setCandsOrNothing(flagWords(c, true)); },
              "_cands=()");
  s += "}\n\n";
  s += "# Sets _cands to the values offered for the flag $2 of the command path $1.\n";
  s += "__" + id + "_values() {\n";
  // Values go to compadd, not _describe, so they carry no description and their colons stay
  // unescaped.
  s += shFlagCase(commands, [&](const Flag& f) { return f.values.empty() ? "" : setCands(f.values); },
                  "_cands=()");
  s += "}\n\n";
  s += shNoFiles(commands, id);
  s += "# Sets _cands to the values offered for the positional arguments of the\n";
  s += "# command path $1.\n";
  s += "__" + id + "_args() {\n";
  s += shCase(commands, [&](const Command& c) { return setCandsOrNothing(c.valid_args); },
              "_cands=()");
  s += "}\n\n";
  // zsh counts words from 1, so the walk starts at 2, after the program name. "--flag=value" is
  // one word here and takes nothing from the word after it. The test at the end covers both ways
  // of loading: autoloaded from $fpath, the file runs as the body of the function itself and must
  // call the new definition at once; sourced, it only registers it with compdef.
  s += fill(R"SH(# Offers the words of _cands, or filenames when there are none.
__{{ID}}_offer() {
    if (( $#_cands )); then
        compadd -- "${_cands[@]}"
    else
        _files
    fi
}

_{{ID}}() {
    local cmdpath={{PROG}} word flag= i=2 stop=0
    local -a _cands names
    # stop: 0 while words still name subcommands, 1 after a positional
    # argument, 2 after "--" (everything after it is positional).
    while (( i < CURRENT )); do
        word=${words[i]}
        (( i += 1 ))
        (( stop == 2 )) && continue
        if [[ $word == -- ]]; then stop=2; continue; fi
        if [[ $word == -?* ]]; then
            if [[ $word != *=* ]]; then
                __{{ID}}_value_flags "$cmdpath"
                if (( ${_cands[(Ie)$word]} )); then
                    flag=$word
                    (( i += 1 ))
                fi
            fi
            continue
        fi
        __{{ID}}_commands "$cmdpath"
        names=(${_cands%%:*})
        if (( stop == 0 && ${names[(Ie)$word]} )); then
            cmdpath+=" $word"
        else
            stop=1
        fi
    done
    if (( i > CURRENT )); then
        __{{ID}}_no_files "$cmdpath" "$flag" && return
        __{{ID}}_values "$cmdpath" "$flag"
        __{{ID}}_offer
        return
    fi
    if [[ ${words[CURRENT]} == -* ]] && (( stop != 2 )); then
        __{{ID}}_flags "$cmdpath"
        _describe -t flags flag _cands
        return
    fi
    if (( stop == 0 )); then
        __{{ID}}_commands "$cmdpath"
        if (( $#_cands )); then
            _describe -t commands command _cands
            return
        fi
    fi
    __{{ID}}_args "$cmdpath"
    __{{ID}}_offer
}

if [[ ${funcstack[1]-} == _{{ID}} ]]; then
    _{{ID}} "$@"
else
    compdef _{{ID}} {{NAME}}
fi
)SH", root);
  return s;
}

// fish parses flags itself, so the script mostly declares rules, each with a condition that is
// true for one command path. The lookups serve only the state function, which works out that path
// from the words before the cursor.
std::string FishCompletion(const Command& root) {
  const std::string id = identifier(root);
  const std::string prog = root.Name();
  const auto commands = allCommands(root);
  auto fishCase = [&](const std::function<std::vector<std::string>(const Command&)>& words) {
    std::string out = "    switch $argv[1]\n";
    for (const Command* c : commands) {
      auto ws = words(*c);
      // printf with no words would still print an empty line, which fish would read as one empty
      // word.
      if (ws.empty()) continue;
      // fish splits command output at newlines, so each word is printed on its own line, ready for
      // `contains`.
      out += "        case " + fishQuote(c->CommandPath()) + "\n            printf '%s\\n'";
      for (const auto& w : ws) out.append(" ").append(fishQuote(w));
      out += "\n";
    }
    return out + "    end\n";
  };
  // `complete -a` takes a single argument and splits it at spaces itself, hence one quoted string
  // and not one per word.
  auto fishWords = [](const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return fishQuote(out);
  };

  std::string s = "# fish completion for " + prog + "\n";
  s += "# Load it with:  " + prog + " completion fish | source\n\n";
  s += "# The subcommands of the command path $argv[1].\n";
  s += "function __" + id + "_commands\n" + fishCase(childNames) + "end\n\n";
  s += "# The flags of the command path $argv[1] that take the next word as their value.\n";
  s += "function __" + id + "_value_flags\n" +
       fishCase([](const Command& c) { return flagWords(c, true); }) + "end\n\n";
  // The state function sees only finished words, not the one under the cursor. For "kr bundle -n
  // json " it takes "bundle" into the path, sees that -n wants a value, skips "json" and prints
  // "kr bundle" and 0. "--name=x" is not in the value flag list, so nothing after it is skipped.
  s += fill(R"SH(# Two lines: the command path named by the words before the cursor, and
# where those words stopped naming subcommands: 0 not yet, 1 at a positional
# argument, 2 at "--" (everything after it is positional).
function __{{ID}}_state
    set -l path {{FISHPROG}}
    set -l stop 0
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
        else if test $stop = 2
            continue
        else if test "$word" = --
            set stop 2
        else if string match -q -- '-?*' $word
            if contains -- $word (__{{ID}}_value_flags $path)
                set skip 1
            end
        else if test $stop = 0; and contains -- $word (__{{ID}}_commands $path)
            set path "$path $word"
        else
            set stop 1
        end
    end
    printf '%s\n' $path $stop
end

# Whether the cursor is where a subcommand of the command path $argv[1] goes.
function __{{ID}}_commands_at
    set -l state (__{{ID}}_state)
    test "$state[1]" = "$argv[1]"; and test $state[2] = 0
end

# Whether the cursor is where a flag of the command path $argv[1] goes.
function __{{ID}}_flags_at
    set -l state (__{{ID}}_state)
    test "$state[1]" = "$argv[1]"; and test $state[2] != 2
end

# Whether the cursor is at a positional argument of the command path $argv[1].
function __{{ID}}_args_at
    set -l state (__{{ID}}_state)
    test "$state[1]" = "$argv[1]"
end

)SH", root);
  for (const Command* c : commands) {
    std::string path = fishQuote(c->CommandPath());
    // Quoted twice on purpose: the path is one argument of the condition, and the whole condition
    // is one argument of -n, which fish evaluates later as code. For "kr json" this gives
    // '__kr_commands_at \'kr json\''.
    std::string commandsAt = fishQuote("__" + id + "_commands_at " + path);
    std::string flagsAt = fishQuote("__" + id + "_flags_at " + path);
    for (const Command* child : c->SortedChildren()) {
      // -f turns filenames off only while the condition holds. Once a positional argument has set
      // stop to 1, this rule no longer applies and filenames return.
      s += "complete -c " + prog + " -f -n " + commandsAt + " -a " + fishQuote(child->Name()) +
           " -d " + fishQuote(firstLine(child->short_desc)) + "\n";
    }
    if (!c->valid_args.empty()) {
      s += "complete -c " + prog + " -f -n " + fishQuote("__" + id + "_args_at " + path) + " -a " +
           fishWords(c->valid_args) + "\n";
    }
    for (const Flag* f : c->SortedFlags()) {
      // fish takes the bare name and letter here and adds the dashes itself, unlike the word lists
      // from flagWords.
      s += "complete -c " + prog + " -n " + flagsAt + " -l " + fishQuote(f->name);
      if (f->shorthand != 0) s += " -s " + fishQuote(std::string(1, f->shorthand));
      // -x: the value is one of these, not a filename.
      if (!f->values.empty()) {
        s += " -x -a " + fishWords(f->values);
      } else if (offersNothing(*f)) {
        // -x requires a value and rules out filenames; without -a there is nothing to offer.
        s += " -x";
      } else if (!f->IsBool()) {
        // -r requires a value but leaves filenames on. A bool flag gets neither option, so fish
        // does not take the next word as its value.
        s += " -r";
      }
      s += " -d " + fishQuote(firstLine(f->usage)) + "\n";
    }
  }
  return s;
}

}  // namespace cli
