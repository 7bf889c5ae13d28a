/*
 * Runs the mail cycle against a real database, configuration file and SMTP peer, and checks the
 * mails that arrive, the sent flags in the table and the log lines. A test starts a peer, makes a
 * service, stores settings, adds users and events, and then calls Execute by hand while moving
 * now_ forward. StartPeer must come first, because Service copies the CA path and MailsOn stores
 * the address and port it set. The last test instead runs the service on a thread and waits for
 * the moment an event is tagged.
 */
#include "mgr/internal/notification/notification_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/db/db.h"
#include "mgr/internal/db/event_form.h"
#include "mgr/internal/db/row_ops.h"
#include "mgr/internal/db/statement.h"
#include "mgr/internal/db/table_forms.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/notification/db_mail_events.h"
#include "mgr/internal/notification/mail_format.h"
#include "mgr/internal/notification/smtp_test_peer.h"
#include "mgr/internal/notification/stored_users.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::notification {
namespace {

constexpr char kInstall[] = "C:\\Program Files\\Quorvex Management Console";
// The fixed start of the tests' clock in Unix seconds. Event times are given relative to it, so
// the look-back windows do not depend on when the tests run.
constexpr uint64_t kNow = 1766100000;
constexpr uint64_t kDay = 24 * 3600;

// Takes a path relative to the installation folder with no leading backslash: Path("conf") gives
// the folder in kInstall followed by \conf.
std::string Path(const std::string& rest) {
  return std::string(kInstall) + "\\" + rest;
}

// The mail cycle over a real manager database, a real configuration file with its users and
// a real SMTP server on a loopback address of its own.
class NotificationServiceTest : public ::testing::Test {
 protected:
  // Sets up the parts the tests share but starts no peer, as mode and port differ by test. The
  // debug level is needed because tests look for messages logged with Debugf.
  NotificationServiceTest() {
    log::New(Path("logs\\tolvamgr.log"), log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
    common::SetAESKeyPair(common::ShippedAESKeyPair());
    db_ = std::make_unique<db::DB>(Path("conf"), Path("conf\\tolva_mgr.db"));
    db_->init();
    store_ = std::make_shared<mgrconfig::MGRConfig>(Path("conf\\tolva_mgr.conf"),
                                                    Path("conf\\tolva_mgr.conf.lock"));
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("cycle_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an interrupted run with the same process id and test name may have left.
    std::filesystem::remove_all(dir_);
    host_ = testing::RandomLoopbackAddress();
  }
  ~NotificationServiceTest() override { std::filesystem::remove_all(dir_); }

  // A peer of the given mode and its trust; `names` are the names its certificate holds.
  void StartPeer(const std::string& mode, int port, std::vector<std::string> names = {}) {
    // Without names the certificate holds the peer's own address, which is what the client checks
    // when it is given a numeric host.
    if (names.empty()) names = {host_};
    // Issued in plain mode too, since Service reads the CA path from certs_ whatever the mode is.
    certs_ = testing::IssueCertificates(dir_ / "certs", names);
    testing::PeerOptions options;
    options.host = host_;
    options.port = port;
    options.mode = mode;
    // A plain peer gets no certificate and so has no TLS to offer.
    if (mode != "plain") {
      options.cert_file = certs_.cert_file;
      options.key_file = certs_.key_file;
    }
    // Kept for MailsOn, which must store the port that the peer listens on.
    port_ = port;
    peer_ = std::make_unique<testing::SmtpPeer>(options, dir_ / "peer");
  }

  // Makes a service over the fixture's store and events, with fixed values for the timings a test
  // leaves empty. Call it after StartPeer, and after each further StartPeer, as the CA path is
  // copied here.
  std::unique_ptr<NotificationService> Service(NotificationTimings timings = {}) {
    // Reads now_ at each call and not once, so adding to now_ moves the clock of a service that
    // already exists.
    if (!timings.now_seconds) timings.now_seconds = [this] { return now_; };
    if (!timings.hostname)
      timings.hostname = [] { return common::Result<std::string>{"node&1", common::Error()}; };
    // A copy for the factory below, which lives as long as the service and would not follow a
    // later change of certs_.
    std::string ca = certs_.ca_file;
    return std::make_unique<NotificationService>(
        std::make_shared<StoreSettings<mgrconfig::MGRConfig>>(store_), events_,
        std::make_shared<StoredUsers<mgrconfig::MGRConfig>>(store_),
        [ca](const common::NotificationConf& settings) {
          return NewMailSender(settings, SmtpOptions{ca});
        },
        timings);
  }

  // Stores the login that the peer accepts, along with its address. Despite the name it can also
  // switch mails off, through the last argument; the change is seen by the next GetConf.
  void MailsOn(NotificationService& service, bool on = true) {
    ASSERT_FALSE(service.UpdateConf(port_, host_, "raid@example.com", "alice", "s3cret", on));
  }

  // Writes the user into the configuration file's store, where StoredUsers finds it. Calling it
  // again with the same id is how a test changes an address.
  void AddUser(uint64_t id, const std::string& email, std::vector<uint32_t> categories,
               common::EventSeverity severity, bool on) {
    tolvamgr::User user;
    user.set_id(id);
    user.set_account("user" + std::to_string(id));
    user.set_email(email);
    for (uint32_t c : categories) user.mutable_notification()->add_categories(c);
    user.mutable_notification()->set_severity(severity);
    user.mutable_notification()->set_on(on);
    store_->UpdateUser(id, user);
  }

  // Inserts the row directly into the table. The params are a JSON object whose values replace the
  // ${name} parts of the message when the mail is written.
  void AddEvent(uint64_t id, uint64_t timestamp, common::EventCategory category,
                common::EventSeverity severity, const std::string& message,
                const std::string& params = "{}") {
    db::EventForm form;
    // The form holds the id and the time as text, so the numbers are converted here.
    form.Id = std::to_string(id);
    form.Timestamp = std::to_string(timestamp);
    form.Category = category;
    form.Severity = severity;
    form.Name = "event" + std::to_string(id);
    form.Message = message;
    form.Params = params;
    ASSERT_FALSE(db::InsertRow(*db_, db::EventsTable, form));
  }

  // Maps each event id to its is_sent column, both as text: "1" after a mail, "0" before. Looking
  // up an id with no row gives an empty string, so comparing with "0" also shows that the row
  // exists.
  std::map<std::string, std::string> SentFlags() const {
    std::map<std::string, std::string> out;
    db::Statement q(db_->GetDBInst(), "SELECT id, is_sent FROM events_v1");
    while (q.Next()) out[q.Text(0)] = q.Text(1);
    return out;
  }

  // The mails of one receiver, in arrival order.
  std::vector<nlohmann::json> MailsTo(const std::string& receiver) const {
    std::vector<nlohmann::json> out;
    for (const auto& mail : peer_->Mails()) {
      // Selects by the To header, not by the envelope.
      if (mail["to"] == receiver) out.push_back(mail);
    }
    return out;
  }

  std::string LogText() const {
    // The logger was given the Windows path of this file; the stream opens it by its place under
    // the machine's drive_c directory.
    std::ifstream in(t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" /
                     "logs" / "tolvamgr.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Mutable because LogText is const and still calls machine(). Being declared first, it is built
  // before the database and the store and destroyed after them.
  mutable sim::TestMachine t_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<mgrconfig::MGRConfig> store_;
  // Filled in SetUp, once db_ has been made and initialised. It is declared after db_ and so is
  // released before it.
  std::shared_ptr<DBMailEvents> events_ = nullptr;
  std::filesystem::path dir_;
  std::string host_;
  int port_ = 587;
  testing::Certificates certs_;
  std::unique_ptr<testing::SmtpPeer> peer_;
  // The clock of the services made by Service; tests add to it between cycles.
  uint64_t now_ = kNow;

  void SetUp() override { events_ = std::make_shared<DBMailEvents>(*db_); }
};

// Builds the whole expected mail body from its list items. The host name node&1 appears escaped as
// node&amp;1.
std::string Body(const std::vector<std::string>& lines) {
  std::string joined;
  // The line break goes between items and not after the last: two items a and b give "a\nb", and a
  // single item stands without a break.
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return "<h2>Alerts generated from [node&amp;1]:</h2><ul>" + joined + "</ul>";
}

// Follows one event from its row to the mail. The params fill ${dg_id} with 3, and ${state} with a
// text full of HTML characters that has to arrive escaped, or it would be read as markup.
TEST_F(NotificationServiceTest, OneRaidErrorEventBecomesOneEscapedMailAndIsMarkedSent) {
  StartPeer("starttls", 587);
  auto service = Service();
  MailsOn(*service);
  AddUser(1, "admin@example.com", {common::EC_RAID}, common::ES_ERR, true);
  AddEvent(100, kNow - 60, common::EC_RAID, common::ES_ERR, "Drive Group (DG-${dg_id}) ${state}",
           R"({"dg_id":"3","state":"<failed> & gone"})");

  service->Execute(service->GetConf());

  auto mails = peer_->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail_from"], "raid@example.com");
  EXPECT_EQ(mails[0]["from"], "raid@example.com");
  EXPECT_EQ(mails[0]["to"], "admin@example.com");
  EXPECT_EQ(mails[0]["subject"], kAlertSubject);
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The prefix
  // marks a subject sent as a base64 encoded word in UTF-8, while the line above compares the
  // decoded text.
  EXPECT_EQ(mails[0]["raw_subject"].get<std::string>().rfind("=?UTF-8?B?", 0), 0u);
  EXPECT_EQ(mails[0]["content_type"], "text/html");
  EXPECT_EQ(mails[0]["body"],
            Body({"<li>[ERROR][RAID] Drive Group (DG-3) &lt;failed&gt; &amp; gone</li>"}));
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["login"], "alice");
  EXPECT_EQ(SentFlags(), (std::map<std::string, std::string>{{"100", "1"}}));

  // Mailed once: the next cycle finds nothing to send.
  now_ += 30;
  // The event is still inside the one-hour window of this second cycle, so the sent flag is the
  // reason it is not found.
  service->Execute(service->GetConf());
  EXPECT_EQ(peer_->Mails().size(), 1u);
  EXPECT_NE(LogText().find("[Notification] Tolva Events are empty"), std::string::npos);
}

// Four users with different choices share one set of events. User 1 wants RAID from errors up,
// user 2 both categories from information up, user 3 the same with alerts off, and user 4 tasks
// from warnings up.
TEST_F(NotificationServiceTest, EachUserGetsTheEventsOfItsChoices) {
  StartPeer("starttls", 587);
  auto service = Service();
  MailsOn(*service);
  AddUser(1, "errors@example.com", {common::EC_RAID}, common::ES_ERR, true);
  AddUser(2, "all@example.com", {common::EC_RAID, common::EC_TASK}, common::ES_INFO, true);
  AddUser(3, "off@example.com", {common::EC_RAID, common::EC_TASK}, common::ES_INFO, false);
  AddUser(4, "tasks@example.com", {common::EC_TASK}, common::ES_WARN, true);
  // The first five events run through the severities that can be mailed. The fourth is the one
  // task among them, so it reaches users 2 and 4 but not user 1.
  AddEvent(11, kNow - 50, common::EC_RAID, common::ES_INFO, "info");
  AddEvent(12, kNow - 40, common::EC_RAID, common::ES_WARN, "warning");
  AddEvent(13, kNow - 30, common::EC_RAID, common::ES_ERR, "error");
  AddEvent(14, kNow - 20, common::EC_TASK, common::ES_CRIT, "critical task");
  AddEvent(15, kNow - 10, common::EC_RAID, common::ES_FATAL, "fatal");
  // This and the next event have a category that users 1 and 2 chose, so it is the severity that
  // keeps them out. The one after is fatal, so there it is the category.
  AddEvent(16, kNow - 5, common::EC_RAID, common::ES_UNKNOWN, "unknown");
  AddEvent(17, kNow - 5, common::EC_RAID, common::ES_ALL, "all");
  AddEvent(18, kNow - 5, common::EC_UNKNOWN, common::ES_FATAL, "no category");

  service->Execute(service->GetConf());

  auto errors = MailsTo("errors@example.com");
  ASSERT_EQ(errors.size(), 1u);
  // The fatal event stands first although it was added after the error, so the mail does not
  // follow the order of insertion.
  EXPECT_EQ(errors[0]["body"],
            Body({"<li>[FATAL][RAID] fatal</li>", "<li>[ERROR][RAID] error</li>"}));
  auto all = MailsTo("all@example.com");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["body"],
            Body({"<li>[FATAL][RAID] fatal</li>", "<li>[CRITICAL][TASK] critical task</li>",
                  "<li>[ERROR][RAID] error</li>", "<li>[WARNING][RAID] warning</li>",
                  "<li>[INFO][RAID] info</li>"}));
  EXPECT_TRUE(MailsTo("off@example.com").empty());
  auto tasks = MailsTo("tasks@example.com");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["body"], Body({"<li>[CRITICAL][TASK] critical task</li>"}));
  // Severities unknown and all, and events no user chose, stay unsent.
  EXPECT_EQ(SentFlags(), (std::map<std::string, std::string>{{"11", "1"},
                                                             {"12", "1"},
                                                             {"13", "1"},
                                                             {"14", "1"},
                                                             {"15", "1"},
                                                             {"16", "0"},
                                                             {"17", "0"},
                                                             {"18", "0"}}));
}

// Walks through three cycles: one with mails off, the first with mails on and its window of thirty
// days, and the next with a window of one hour.
TEST_F(NotificationServiceTest, LookBackIsThirtyDaysAtTheFirstCycleWithMailsOnThenOneHour) {
  StartPeer("starttls", 587);
  auto service = Service();
  AddUser(1, "admin@example.com", {common::EC_RAID}, common::ES_INFO, true);
  // Two days lie well outside an hour but inside thirty days, so this event can be mailed by the
  // long window alone. The next one, at 31 days, is too old even for that.
  AddEvent(1, kNow - 2 * kDay, common::EC_RAID, common::ES_ERR, "two days old");
  AddEvent(2, kNow - 31 * kDay, common::EC_RAID, common::ES_ERR, "a month old");

  // Mails off: nothing is read, and the first cycle is still to come.
  MailsOn(*service, false);
  // Execute returns at the switch before it touches isFirst_, so the long window is not used up.
  service->Execute(service->GetConf());
  EXPECT_TRUE(peer_->Mails().empty());
  // The missing log line shows that the cycle stopped before the event read, and not that the read
  // found nothing.
  EXPECT_EQ(LogText().find("[Notification] loading notifications"), std::string::npos);

  MailsOn(*service);
  now_ += 30;
  // Had the switched-off cycle counted as the first, the window would be one hour here and the
  // two-day-old event would be missed.
  service->Execute(service->GetConf());
  ASSERT_EQ(peer_->Mails().size(), 1u);
  EXPECT_EQ(peer_->Mails()[0]["body"], Body({"<li>[ERROR][RAID] two days old</li>"}));

  now_ += 30;
  // Measured from now_ and not kNow, since the clock has moved on by 60 seconds. At 7200 seconds
  // this one lies outside the window of 3600.
  AddEvent(3, now_ - 2 * 3600, common::EC_RAID, common::ES_ERR, "two hours old");
  // Exactly on the edge: its time equals now minus 3600, and it is expected in the mail, so the
  // lower bound belongs to the window.
  AddEvent(4, now_ - 3600, common::EC_RAID, common::ES_ERR, "one hour old");
  service->Execute(service->GetConf());
  ASSERT_EQ(peer_->Mails().size(), 2u);
  EXPECT_EQ(peer_->Mails()[1]["body"], Body({"<li>[ERROR][RAID] one hour old</li>"}));
  // An event that slipped out of the window stays unsent rather than being flagged.
  EXPECT_EQ(SentFlags()["3"], "0");
}

// One user's mail fails and the other's goes out in the same cycle. The flag belongs to the event
// and not to an event and user pair, so one success is enough to set it.
TEST_F(NotificationServiceTest, FailedMailOfOneUserLeavesTheOthersAndIsNotRetriedOnceSent) {
  StartPeer("starttls", 587);
  auto service = Service();
  MailsOn(*service);
  // The angle bracket makes the address invalid, so this mail fails while the server itself works
  // for the other user.
  AddUser(1, "broken>@example.com", {common::EC_RAID}, common::ES_INFO, true);
  AddUser(2, "second@example.com", {common::EC_RAID}, common::ES_INFO, true);
  AddEvent(1, kNow - 10, common::EC_RAID, common::ES_ERR, "failed drive");

  service->Execute(service->GetConf());
  EXPECT_NE(LogText().find("[Notification] failed to send mail: invalid mail address: "
                           "\"broken>@example.com\""),
            std::string::npos);
  ASSERT_EQ(MailsTo("second@example.com").size(), 1u);
  // Set by the mail to the second user, although the first got nothing.
  EXPECT_EQ(SentFlags()["1"], "1");

  // The address is mended; the event was mailed to someone, so it is not offered again.
  AddUser(1, "first@example.com", {common::EC_RAID}, common::ES_INFO, true);
  now_ += 30;
  service->Execute(service->GetConf());
  EXPECT_TRUE(MailsTo("first@example.com").empty());
}

// Shows that a cycle whose read failed does not count as the first one. The event used is older
// than an hour, so a shortened window would miss it.
TEST_F(NotificationServiceTest, FailedEventReadIsLoggedAndRetriedWithTheSameLookBack) {
  StartPeer("starttls", 587);
  auto service = Service();
  MailsOn(*service);
  AddUser(1, "admin@example.com", {common::EC_RAID}, common::ES_INFO, true);
  // With the table gone the event query fails with an error from the database, which the log line
  // below carries.
  db::Statement drop(db_->GetDBInst(), "DROP TABLE events_v1");
  ASSERT_TRUE(drop.Run());

  service->Execute(service->GetConf());
  EXPECT_NE(LogText().find("[Notification] Failed to get events from db: no such table: events_v1"),
            std::string::npos);

  // Rebuilds the table from the manager's own definition; the test relies on the events table
  // being the first of the forms.
  db::Statement create(db_->GetDBInst(), db::CreateTableStatement(db::TableForms().front()));
  ASSERT_TRUE(create.Run());
  // Three days is outside the short window and inside the long one, so a mail shows that isFirst_
  // was still true.
  AddEvent(1, kNow - 3 * kDay, common::EC_RAID, common::ES_ERR, "three days old");
  now_ += 30;
  service->Execute(service->GetConf());
  ASSERT_EQ(peer_->Mails().size(), 1u);
  EXPECT_EQ(SentFlags()["1"], "1");
}

// Transport failures of a cycle: logged with the transport's text, nothing marked sent, and
// no login in the clear.
TEST_F(NotificationServiceTest, TransportFailuresLeaveTheEventsUnsent) {
  // One row is a peer set-up that no login should survive, and the log line the cycle must leave.
  struct Case {
    const char* name;
    std::string mode;
    int port;
    std::vector<std::string> cert_names;
    std::string log_line;
  };
  // The first server offers no encryption, so the client gives up before it sends the password.
  // The second encrypts from the start but shows a certificate for a name other than the address
  // called.
  const Case cases[] = {
      {"server without STARTTLS",
       "plain",
       587,
       {},
       "[Notification] failed to send mail: unencrypted connection"},
      {"465 with a certificate for another name",
       "implicit",
       kImplicitTlsPort,
       {"mail.other.test"},
       "[Notification] failed to send mail: tls: certificate verify failed: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // StartPeer builds the new peer before it lets go of the old one, so the two exist together
    // for a moment; the new one is given an address picked afresh.
    host_ = testing::RandomLoopbackAddress();
    std::filesystem::remove_all(dir_);
    StartPeer(c.mode, c.port, c.cert_names);
    // A new service for each row, because the sender factory keeps the CA path of the peer that
    // was current when the service was made.
    auto service = Service();
    MailsOn(*service);
    AddUser(1, "admin@example.com", {common::EC_RAID}, common::ES_INFO, true);
    AddEvent(1, kNow - 10, common::EC_RAID, common::ES_ERR, "failed drive");
    service->Execute(service->GetConf());
    EXPECT_NE(LogText().find(c.log_line), std::string::npos);
    EXPECT_TRUE(peer_->Mails().empty());
    // Stronger than the absence of mails: the peer saw no login attempt at all, so no credentials
    // were sent.
    EXPECT_TRUE(peer_->Auths().empty());
    EXPECT_EQ(SentFlags()["1"], "0");
  }
}

// The shape of the user manager's records, as ManagedUsers reads them.
struct ManagerRecord {
  uint64_t ID = 0;
  std::string Email;
  struct {
    std::vector<common::EventCategory> Categories;
    common::EventSeverity Severity = common::ES_INFO;
    bool On = false;
  } Notification;
};
// Has just the one operation that ManagedUsers calls. The map is returned by value, so the caller
// works on a copy of the records.
struct RecordManager {
  std::map<uint64_t, ManagerRecord> GetUsers() { return records; }
  std::map<uint64_t, ManagerRecord> records;
};

TEST(ManagedUsersTest, ReadsTheAlertChoicesOfEveryAccount) {
  auto manager = std::make_shared<RecordManager>();
  // The braces fill the fields in the order of their declaration: id, address, and then
  // categories, severity and switch of the nested struct. None of the nested values is a default,
  // so a field that was not copied would show.
  manager->records[7] = {
      7, "ops@example.com", {{common::EC_RAID, common::EC_TASK}, common::ES_CRIT, true}};
  ManagedUsers<RecordManager> users(manager);
  auto got = users.GetUsers();
  // Must come before the lookups below, since got[7] would add an empty record where there is
  // none.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[7].ID, 7u);
  EXPECT_EQ(got[7].Email, "ops@example.com");
  EXPECT_EQ(got[7].Categories,
            (std::vector<common::EventCategory>{common::EC_RAID, common::EC_TASK}));
  EXPECT_EQ(got[7].Severity, common::ES_CRIT);
  EXPECT_TRUE(got[7].On);
}

// An events view that says when an event was marked, so the test waits for the cycle of
// the running service instead of sleeping.
class SignallingEvents : public EventSource {
 public:
  // Passes both calls on to the real view, so the flags still reach the database.
  explicit SignallingEvents(std::shared_ptr<EventSource> inner) : inner_(std::move(inner)) {}
  common::Result<std::vector<common::Event>> GetEventsForSent(uint64_t since) override {
    return inner_->GetEventsForSent(since);
  }
  void TagEventSent(uint64_t id) override {
    inner_->TagEventSent(id);
    // Signalled after the inner call, so the flag is already set when the waiting test wakes. A
    // promise takes one value and throws on a second, so this class suits a test in which just one
    // event is tagged, once.
    tagged_.set_value();
  }
  // Can be called once per object, as a promise hands out a single future.
  std::future<void> Tagged() { return tagged_.get_future(); }

 private:
  std::shared_ptr<EventSource> inner_;
  std::promise<void> tagged_;
};

// Runs the loop itself, through Run on a second thread, where the other tests call Execute
// directly.
TEST_F(NotificationServiceTest, RunningServiceMailsOnItsTickAndStopsWithItsContext) {
  StartPeer("starttls", 587);
  auto signalling = std::make_shared<SignallingEvents>(events_);
  // Taken before the thread starts, so asking for the future cannot overlap with setting its
  // value.
  std::future<void> tagged = signalling->Tagged();
  // One user and one event, so TagEventSent is called once, as the promise requires.
  AddUser(1, "admin@example.com", {common::EC_RAID}, common::ES_INFO, true);
  AddEvent(1, kNow - 10, common::EC_RAID, common::ES_ERR, "failed drive");
  std::string ca = certs_.ca_file;
  NotificationTimings timings;
  // A constant clock that captures nothing, so the service thread does not read now_ from the
  // fixture.
  timings.now_seconds = [] { return kNow; };
  timings.hostname = [] { return common::Result<std::string>{"node&1", common::Error()}; };
  // A short tick in place of the default 30 seconds, so the first cycle comes almost at once.
  timings.interval = std::chrono::milliseconds(10);
  NotificationService service(
      std::make_shared<StoreSettings<mgrconfig::MGRConfig>>(store_), signalling,
      std::make_shared<StoredUsers<mgrconfig::MGRConfig>>(store_),
      [ca](const common::NotificationConf& s) { return NewMailSender(s, SmtpOptions{ca}); },
      timings);
  // Stored before the thread starts, so the first tick already finds mails switched on.
  MailsOn(service);
  EXPECT_EQ(service.Name(), "Notification");

  auto [ctx, cancel] = services::Context::WithCancel(services::Context::Background());
  // The context is copied into the lambda by name because C++17 does not let a lambda capture a
  // structured binding directly.
  std::thread run([&, ctx = ctx] { service.Run(ctx); });
  // The 30 seconds are a limit and not a pause: the wait ends as soon as the event is tagged.
  // EXPECT is used so that a time-out still reaches the cancel and join below; leaving the test
  // with a joinable thread would end the process.
  EXPECT_EQ(tagged.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Ends the wait inside the loop, after which Run returns and the join can complete.
  cancel();
  run.join();
  // Read after the join, when no further cycle can run. Several ticks may have passed by then, so
  // a single mail shows that the tag kept the event from going out twice.
  EXPECT_EQ(peer_->Mails().size(), 1u);
  std::string log = LogText();
  EXPECT_NE(log.find("[Notification] Initializing thread"), std::string::npos);
  // Written after the loop has ended, so it shows that the service stopped by leaving the loop.
  EXPECT_NE(log.find("[Notification] Shutdown succeessfully"), std::string::npos);
}

}  // namespace
}  // namespace tolvamgr::notification
