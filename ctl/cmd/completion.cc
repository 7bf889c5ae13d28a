// Completion scripts for bash, zsh and fish, generated from the command tree: verbs and their
// aliases, each verb's objects, and the flags each command accepts. Every other word (objects,
// ids, attributes and their values, device paths) the scripts ask of the tool itself through
// its completion request, so that the candidates are those of the engine at that moment.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ctl/cmd/root.h"

namespace tolvactl {

namespace {

// The pointers are borrowed from the command tree and hold only as long as it does. Hidden
// commands are left out here, so they reach none of the generated word lists.
std::vector<const Command*> Visible(const Command& command) {
  std::vector<const Command*> visible;
  for (const auto& child : command.children()) {
    if (!child->hidden) visible.push_back(child.get());
  }
  return visible;
}

// The separator suits the place of use: "|" makes a bash case pattern that matches the name or an
// alias, a space makes a word list.
std::string Names(const Command& command, const std::string& separator) {
  std::string names = command.Name();
  for (const auto& alias : command.aliases) names += separator + alias;
  return names;
}

std::string AllNames(const std::vector<const Command*>& commands) {
  std::string names;
  for (const Command* command : commands)
    names += (names.empty() ? "" : " ") + Names(*command, " ");
  return names;
}

// The help flags are written by hand in front of those from AllFlags. A zero shorthand means the
// flag has no short form.
std::string FlagWords(const Command& command) {
  std::string words = "--help -h";
  for (const Flag* flag : command.AllFlags()) {
    if (flag->hidden) continue;
    words += " --" + flag->name;
    if (flag->shorthand) words += std::string(" -") + flag->shorthand;
  }
  return words;
}

// Fish accepts \' inside single quotes, so the word don't becomes 'don\'t'.
std::string FishQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
  return quoted + "'";
}

// The bash function that asks the tool for the candidates of the word under the cursor: the
// answer's last line is the directive, every other non-empty line a candidate.
std::string BashCandidatesFunction(const std::string& name) {
  // Doubled braces are literal braces to fmt; {0} is the tool's name and {1} the request word. The
  // slice passes the words between the tool's name and the cursor: with COMP_CWORD at 3, words 1
  // and 2. The current word follows in quotes, so it is passed even when empty. `cur` is a local
  // of the calling function, visible here through bash's dynamic scoping.
  return fmt::format(
      "__{0}_candidates() {{\n"
      "  local -a lines\n"
      "  mapfile -t lines < <({0} {1} \"${{COMP_WORDS[@]:1:COMP_CWORD-1}}\" \"$cur\" "
      "2>/dev/null)\n"
      "  [[ ${{#lines[@]}} -gt 0 ]] || return\n"
      "  local directive=\"${{lines[${{#lines[@]}}-1]}}\" line\n"
      "  unset 'lines[${{#lines[@]}}-1]'\n"
      "  for line in \"${{lines[@]}}\"; do\n"
      "    [[ -n \"$line\" ]] && COMPREPLY+=( \"$line\" )\n"
      "  done\n"
      "  if [[ \"$directive\" == :nospace ]] && type compopt &>/dev/null; then\n"
      "    compopt -o nospace\n"
      "  fi\n"
      "}}\n",
      name, kCompletionRequestWord);
}

// The script picks one of three sources by cursor position: the verb list for word 1, the tool
// itself for a later word that is not a flag, and otherwise a case table of flags by verb and
// object. The table is built by the loop below, so it is as current as the generated script, not
// the engine.
std::string BashScript(const Command& root) {
  std::string script = "# bash completion for " + root.Name() + "\n" +
                       BashCandidatesFunction(root.Name()) + "_" + root.Name() +
                       "() {\n"
                       "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" verb=\"${COMP_WORDS[1]}\" "
                       "object=\"${COMP_WORDS[2]}\"\n"
                       "  local words=\"\"\n"
                       "  COMPREPLY=()\n"
                       "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
                       "    words=\"" +
                       AllNames(Visible(root)) +
                       "\"\n"
                       "  elif [[ \"$cur\" != -* ]]; then\n"
                       "    __" +
                       root.Name() +
                       "_candidates\n"
                       "    return\n"
                       "  else\n"
                       "    case \"$verb\" in\n";
  for (const Command* verb : Visible(root)) {
    script += "      " + Names(*verb, "|") + ")\n";
    std::vector<const Command*> objects = Visible(*verb);
    // A verb without visible objects needs no inner case; its own flags apply directly.
    if (objects.empty()) {
      script += "        words=\"" + FlagWords(*verb) + "\" ;;\n";
      continue;
    }
    script += "        case \"$object\" in\n";
    for (const Command* object : objects) {
      script += "          " + Names(*object, "|") + ") words=\"" + FlagWords(*object) + "\" ;;\n";
    }
    // Reached when word 2 is no known object, for instance when the flag being typed stands there
    // itself.
    script += "          *) words=\"" + FlagWords(*verb) + "\" ;;\n";
    script += "        esac ;;\n";
  }
  // compgen keeps the words that begin with `cur`. This serves verbs and flags only, since the
  // branch that asks the tool has already returned. An unknown verb leaves `words` empty and
  // yields nothing.
  script +=
      "    esac\n"
      "  fi\n"
      "  COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n"
      "}\n"
      "complete -F _" +
      root.Name() + " " + root.Name() + "\n";
  return script;
}

// zsh looks for #compdef on the first line, so nothing may precede it. bashcompinit has to run
// before the bash part, which ends in a call to `complete`.
std::string ZshScript(const Command& root) {
  return "#compdef " + root.Name() + "\n# zsh completion for " + root.Name() +
         ": the bash completion through zsh's bash compatibility\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         BashScript(root);
}

// The -f line turns off file names as candidates. The function drops the last answer line, the
// directive, and prints the rest. It is asked once three words stand before the cursor: tool, verb
// and object.
std::string FishScript(const Command& root) {
  const std::string& name = root.Name();
  std::string script = "# fish completion for " + name + "\ncomplete -c " + name + " -f\n";
  // Past the object word, the tool answers for the word under the cursor (not for flags).
  script += fmt::format(
      "function __{0}_candidates\n"
      "  set -l words (commandline -opc)\n"
      "  set -l lines ({0} {1} $words[2..-1] (commandline -ct) 2>/dev/null)\n"
      "  set -e lines[-1]\n"
      "  for line in $lines\n"
      "    test -n \"$line\"; and echo $line\n"
      "  end\n"
      "end\n"
      "complete -c {0} -n 'test (count (commandline -opc)) -ge 3; and not string match -q -- "
      "\"-*\" "
      "(commandline -ct)' -a '(__{0}_candidates)'\n",
      name, kCompletionRequestWord);
  // These lines carry no -n condition, so the flags are offered at every position.
  for (const Flag* flag : root.AllFlags()) {
    script += "complete -c " + name + " -l " + flag->name + " -d " + FishQuote(flag->help) + "\n";
  }
  for (const Command* verb : Visible(root)) {
    script += "complete -c " + name + " -n '__fish_use_subcommand' -a " + verb->Name() + " -d " +
              FishQuote(verb->short_help) + "\n";
    std::vector<const Command*> objects = Visible(*verb);
    // The condition lists the aliases too, so completion goes on after an alias, though the verb
    // line above offers just the main name.
    std::string in_verb = "__fish_seen_subcommand_from " + Names(*verb, " ");
    std::string any_object = AllNames(objects);
    for (const Command* object : objects) {
      std::string condition = in_verb;
      // Stops offering objects once one of this verb's objects, or an alias of one, has been
      // typed.
      if (!any_object.empty()) condition += "; and not __fish_seen_subcommand_from " + any_object;
      script += "complete -c " + name + " -n '" + condition + "' -a " + object->Name() + " -d " +
                FishQuote(object->short_help) + "\n";
      for (const Flag* flag : object->AllFlags()) {
        // Flags the object does not own are skipped, which keeps inherited ones from being
        // repeated for each object.
        if (flag->hidden || !object->OwnsFlag(flag->name)) continue;
        // Both words are tested, so an object name that occurs under two verbs can have different
        // flags under each.
        script += "complete -c " + name + " -n '" + in_verb + "; and __fish_seen_subcommand_from " +
                  Names(*object, " ") + "' -l " + flag->name;
        if (flag->shorthand) script += std::string(" -s ") + flag->shorthand;
        script += " -d " + FishQuote(flag->help) + "\n";
      }
    }
  }
  return script;
}

}  // namespace

// The shell name must match exactly; an empty result tells the caller that the shell is not
// supported.
std::string CompletionScript(const Command& root, const std::string& shell) {
  if (shell == "bash") return BashScript(root);
  if (shell == "zsh") return ZshScript(root);
  if (shell == "fish") return FishScript(root);
  return "";
}

}  // namespace tolvactl
