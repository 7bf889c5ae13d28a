// Completion scripts for bash, zsh and fish, generated from the command tree: verbs and their
// aliases, each verb's objects, and the flags each command accepts.

#include <string>
#include <vector>

#include "ctl/cmd/root.h"

namespace tolvactl {

namespace {

std::vector<const Command*> Visible(const Command& command) {
  std::vector<const Command*> visible;
  for (const auto& child : command.children()) {
    if (!child->hidden) visible.push_back(child.get());
  }
  return visible;
}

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

std::string FlagWords(const Command& command) {
  std::string words = "--help -h";
  for (const Flag* flag : command.AllFlags()) {
    if (flag->hidden) continue;
    words += " --" + flag->name;
    if (flag->shorthand) words += std::string(" -") + flag->shorthand;
  }
  return words;
}

std::string FishQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
  return quoted + "'";
}

std::string BashScript(const Command& root) {
  std::string script = "# bash completion for " + root.Name() +
                       "\n"
                       "_" +
                       root.Name() +
                       "() {\n"
                       "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" verb=\"${COMP_WORDS[1]}\" "
                       "object=\"${COMP_WORDS[2]}\"\n"
                       "  local words=\"\"\n"
                       "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
                       "    words=\"" +
                       AllNames(Visible(root)) +
                       "\"\n"
                       "  else\n"
                       "    case \"$verb\" in\n";
  for (const Command* verb : Visible(root)) {
    script += "      " + Names(*verb, "|") + ")\n";
    std::vector<const Command*> objects = Visible(*verb);
    if (objects.empty()) {
      script += "        words=\"" + FlagWords(*verb) + "\" ;;\n";
      continue;
    }
    script += "        if [[ $COMP_CWORD -eq 2 ]]; then\n";
    script += "          words=\"" + AllNames(objects) + "\"\n";
    script += "        else\n          case \"$object\" in\n";
    for (const Command* object : objects) {
      script +=
          "            " + Names(*object, "|") + ") words=\"" + FlagWords(*object) + "\" ;;\n";
    }
    script += "          esac\n        fi ;;\n";
  }
  script +=
      "    esac\n"
      "    [[ \"$cur\" == -* ]] || words=\"\"\n"
      "  fi\n"
      "  COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n"
      "}\n"
      "complete -F _" +
      root.Name() + " " + root.Name() + "\n";
  return script;
}

std::string ZshScript(const Command& root) {
  return "#compdef " + root.Name() + "\n# zsh completion for " + root.Name() +
         ": the bash completion through zsh's bash compatibility\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         BashScript(root);
}

std::string FishScript(const Command& root) {
  const std::string& name = root.Name();
  std::string script = "# fish completion for " + name + "\ncomplete -c " + name + " -f\n";
  for (const Flag* flag : root.AllFlags()) {
    script += "complete -c " + name + " -l " + flag->name + " -d " + FishQuote(flag->help) + "\n";
  }
  for (const Command* verb : Visible(root)) {
    script += "complete -c " + name + " -n '__fish_use_subcommand' -a " + verb->Name() + " -d " +
              FishQuote(verb->short_help) + "\n";
    std::vector<const Command*> objects = Visible(*verb);
    std::string in_verb = "__fish_seen_subcommand_from " + Names(*verb, " ");
    std::string any_object = AllNames(objects);
    for (const Command* object : objects) {
      std::string condition = in_verb;
      if (!any_object.empty()) condition += "; and not __fish_seen_subcommand_from " + any_object;
      script += "complete -c " + name + " -n '" + condition + "' -a " + object->Name() + " -d " +
                FishQuote(object->short_help) + "\n";
      for (const Flag* flag : object->AllFlags()) {
        if (flag->hidden || !object->OwnsFlag(flag->name)) continue;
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

std::string CompletionScript(const Command& root, const std::string& shell) {
  if (shell == "bash") return BashScript(root);
  if (shell == "zsh") return ZshScript(root);
  if (shell == "fish") return FishScript(root);
  return "";
}

}  // namespace tolvactl
