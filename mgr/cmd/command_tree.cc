/*
 * Builds the whole grammar as one nested value, with small helpers that fill in the fields common
 * to leaves, parents and required flags. The parser walks this tree and joins the names it passes
 * into a path such as "set admin email". RunCommand looks that path up in its own map, so a leaf
 * added or renamed here needs the same change there, or the lookup throws when the leaf is run.
 */
#include "mgr/cmd/command_tree.h"

#include "mgr/internal/common/enums.h"

namespace tolvamgr::cmd {
namespace {

using Kind = FlagSpec::Kind;

CommandSpec Leaf(std::string name, std::string help, std::vector<FlagSpec> flags = {}) {
  return CommandSpec{std::move(name), std::move(help), false, std::move(flags), {}};
}

CommandSpec Parent(std::string name, std::string help, std::vector<CommandSpec> subs) {
  return CommandSpec{std::move(name), std::move(help), false, {}, std::move(subs)};
}

// The parser refuses the leaf when such a flag is missing, so the code behind the leaf can read
// the value without checking for it.
FlagSpec Required(char short_name, std::string long_name, Kind kind = Kind::kText) {
  return FlagSpec{short_name, std::move(long_name), kind, true, "", {}};
}

// The names of the severities 0 to 4, lower case, as the stored values name themselves.
std::vector<std::string> SeverityChoices() {
  std::vector<std::string> names;
  // Counting upwards needs the enum values from ES_INFO to ES_FATAL to be consecutive. Their order
  // becomes the order of the words in the help and in the error message.
  for (int value = common::ES_INFO; value <= common::ES_FATAL; ++value) {
    names.emplace_back(common::String(static_cast<common::EventSeverity>(value)));
  }
  return names;
}

}  // namespace

CommandSpec TolvaMgrCommands() {
  // Leaf builds visible commands, so the mark is set afterwards.
  CommandSpec check_setup = Leaf("check-setup", "");
  check_setup.hidden = true;

  FlagSpec severity = Required('s', "severity", Kind::kChoice);
  severity.choices = SeverityChoices();

  // passwd is the one text flag in the tree that may be left out; the password is then asked for
  // on the console.
  CommandSpec admin =
      Parent("admin", "edit configuration of 'admin' user",
             {Leaf("password", "set password of user 'admin'",
                   {FlagSpec{'p', "passwd", Kind::kText, false, "", {}}}),
              Leaf("email", "set email of user 'admin'", {Required('e', "email")}),
              Parent("notification", "configuration of notification",
                     {Leaf("on", "enable notification"), Leaf("off", "disable notification"),
                      Leaf("severity", "severity of events for notifications", {severity})})});

  // -p stands for the port in one leaf and for the password in another, which cannot clash because
  // flags belong to a single leaf. kInt checks just that the port is a 64-bit number;
  // EditNotification checks its range.
  CommandSpec notification = Parent(
      "notification", "edit configuration of notification",
      {Leaf("on", "enable notification service"), Leaf("off", "disable notification service"),
       Leaf("smtp_host", "edit SMTP host", {Required('o', "host")}),
       Leaf("smtp_port", "edit SMTP port", {Required('p', "port", Kind::kInt)}),
       Leaf("smtp_user", "edit SMTP username", {Required('u', "user")}),
       Leaf("smtp_password", "edit SMTP password", {Required('p', "password")}),
       Leaf("sender_mail", "edit sender mail of notification service", {Required('m', "mail")})});

  CommandSpec host_token = Parent(
      "host_token", "host_token for granting permission.",
      {Leaf("gen",
            "Generate host token for granting permission. Please ensure 'tolvamgr' service is "
            "stopped before executing this command.",
            {FlagSpec{'q', "quiet", Kind::kSwitch, false, "Prints token with EOL only.", {}}})});

  return CommandSpec{"tolva-mgr",
                     "Quorvex\u2122 Management Console",
                     false,
                     {},
                     {Leaf("version", "print version"), Leaf("run", "run service"), check_setup,
                      Parent("set", "edit configuration", {admin, notification}),
                      Parent("show", "show content of configuration",
                             {Leaf("admin", "show configuration of 'admin' user"),
                              Leaf("notification", "show configuration of notifcation(SMTP)")}),
                      Leaf("test_smtp", "send test mail with configuration of notification(SMTP)",
                           {Required('r', "receiver")}),
                      host_token}};
}

}  // namespace tolvamgr::cmd
