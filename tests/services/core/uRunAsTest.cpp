/*
 * Tests running programs under another account, on a machine prepared with a quorvel-runas account
 * whose password sits in a file readable by the unprivileged test user. The fixture skips every
 * test otherwise, and also when running as root. Each test gets a world-writable temp folder
 * because the identity helper, running as the other account, writes its answer there. The tests
 * cover TRunAsThread (correct uid, argument passing, password wiped, refusal, termination), the
 * cleaned environment of RunProgramAsUser, and real credential checks. They also cover the
 * admin-credentials form driven through scripted and headless dialog providers, and ListServices
 * on foreign hosts.
 */
#include "services/core/uRunAs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/helpers/ReachableCopy.h"

#include "config/uLangMessages.h"
#include "platform/Dialogs.h"
#include "platform/Folders.h"
#include "platform/ProcessEnvironment.h"
#include "platform/RunAs.h"

namespace quorvel {
namespace {

// The helpers, copied where the other accounts can run them.
const std::string& IdentityHelper() {
  // The copy is made once, on the first call, and reused by every test after that.
  static const std::string path = quorvel::testing::ReachableCopies::Of(QUORVEL_IDENTITY_HELPER);
  return path;
}


namespace fs = std::filesystem;

constexpr const char* kRunAsUser = "quorvel-runas";
constexpr const char* kPasswordFile = "/home/quorvel-test/runas-password";

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<uid_t> UidOf(const std::string& user) {
  struct passwd* entry = ::getpwnam(user.c_str());
  if (!entry) return std::nullopt;
  return entry->pw_uid;
}

// The account's password as the set-up left it for the unprivileged test user; nothing when this
// test does not run as that user (or root) on a machine the set-up prepared.
std::optional<std::string> RunAsPassword() {
  std::ifstream file(kPasswordFile);
  std::string password;
  // Any missing piece (no file, an empty first line, or no such account) gives nullopt, and the
  // fixture then skips the test.
  if (!file || !std::getline(file, password) || password.empty() || !UidOf(kRunAsUser)) return std::nullopt;
  return password;
}

class RunAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> password = RunAsPassword();
    if (!password || ::geteuid() == 0) GTEST_SKIP() << "runs as quorvel-test on a machine prepared by scripts/setup.sh test";
    password_ = *password;
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so the chmod
    // that follows is needed for the other account to write there.
    char pattern[] = "/tmp/quorvel-runas-core-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    ::chmod(folder_.c_str(), 0777);  // the other account writes its answer here
  }
  void TearDown() override {
    // folder_ is empty when SetUp skipped before creating it, so nothing is removed in that case.
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  // The line the identity helper prints for its real uid; the account is known to exist because
  // SetUp checked it.
  std::string ExpectedUidLine() const { return "uid=" + std::to_string(*UidOf(kRunAsUser)) + "\n"; }

  std::string password_;
  std::string folder_;
};

TEST_F(RunAsTest, ThreadRunsTheProgramAsTheOtherAccountAndWipesThePassword) {
  TRunAsThread thread;
  thread.FileName = IdentityHelper();
  // The quoted "two words" must arrive as a single argument, printed as "arg:two words".
  thread.Parameters = "\"" + File("who") + "\" \"two words\"";
  thread.UserName = kRunAsUser;
  thread.Password = password_;
  thread.Resume();
  thread.WaitForStart();
  EXPECT_EQ(thread.ErrorCode.load(), 0u) << thread.FailureReason();
  EXPECT_GT(thread.ProcessHandle.load(), 0);
  thread.WaitFor();
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.Password.empty());
  std::string who = ReadAll(File("who"));
  EXPECT_NE(who.find(ExpectedUidLine()), std::string::npos) << who;
  EXPECT_NE(who.find("arg:two words\n"), std::string::npos) << who;
  // Neither the helper's output nor, in the next test, the failure reason may contain the
  // password.
  EXPECT_EQ(who.find(password_), std::string::npos);
}

TEST_F(RunAsTest, WrongPasswordFailsWithAClearErrorAndRunsNothing) {
  TRunAsThread thread;
  thread.FileName = IdentityHelper();
  thread.Parameters = "\"" + File("never") + "\"";
  thread.UserName = kRunAsUser;
  // A wrong password must fail authentication with kRunAsAuthenticationFailed, and the "never"
  // file must not appear because nothing was run.
  thread.Password = "wrong-" + password_;
  thread.Resume();
  thread.WaitForStart();
  EXPECT_EQ(thread.ErrorCode.load(), static_cast<uint32_t>(platform::kRunAsAuthenticationFailed));
  EXPECT_NE(thread.FailureReason().find("the password was refused"), std::string::npos) << thread.FailureReason();
  EXPECT_EQ(thread.FailureReason().find(password_), std::string::npos);
  thread.WaitFor();
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.Password.empty());
  EXPECT_FALSE(fs::exists(File("never")));
}

// A thread asked to end ends the program under the other account, which we may not signal: the
// hang-up of its terminal reaches it through the run-as tool.
TEST_F(RunAsTest, TerminateEndsAProgramOfTheOtherAccount) {
  TRunAsThread thread;
  thread.FileName = "/bin/sleep";
  thread.Parameters = "600";
  thread.UserName = kRunAsUser;
  thread.Password = password_;
  thread.Resume();
  thread.WaitForStart();
  ASSERT_EQ(thread.ErrorCode.load(), 0u) << thread.FailureReason();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_NE(::kill(thread.ProcessHandle.load(), 0), 0);
}

// The child gets a cleaned environment: nothing from the program's folders on PATH, no loader
// variables, whatever our own table holds.
TEST_F(RunAsTest, ProgramAsUserGetsACleanedEnvironment) {
  // This changes the process-wide table. PATH and QUORVEL_PATH are restored before any assertion,
  // so a failure cannot leave them altered; PATH is restored as empty when it was unset.
  platform::ProcessEnvironment& table = platform::ProcessEnvironment::Instance();
  std::optional<std::string> savedPath = table.Get("PATH");
  std::optional<std::string> savedProject = table.Get("QUORVEL_PATH");
  const std::string medium = File("medium");
  table.Set("QUORVEL_PATH", medium);
  // Every entry naming the fake medium folder must be dropped, along with LD_LIBRARY_PATH; the
  // helper prints its environment as env: lines.
  table.Set("PATH", medium + "/dlls:" + medium + ":/usr/bin:/bin");
  table.Set("LD_LIBRARY_PATH", medium + "/dlls");
  uint32_t result = RunProgramAsUser(kRunAsUser, "", password_, true, 1, "\"" + File("who") + "\"", IdentityHelper());
  table.Remove("LD_LIBRARY_PATH");
  table.Set("PATH", savedPath.value_or(""));
  if (savedProject) {
    table.Set("QUORVEL_PATH", *savedProject);
  } else {
    table.Remove("QUORVEL_PATH");
  }
  ASSERT_EQ(result, 0u);
  std::string who = ReadAll(File("who"));
  EXPECT_NE(who.find(ExpectedUidLine()), std::string::npos) << who;
  EXPECT_EQ(who.find(medium), std::string::npos) << who;
  EXPECT_EQ(who.find("env:LD_"), std::string::npos) << who;
}

// TestCredentials returns 0 for the right password and kRunAsAuthenticationFailed for a wrong one.
// CheckLogon with empty fields returns 0 for an existing account and nonzero for an unknown name.
TEST_F(RunAsTest, CredentialsAreTestedForReal) {
  EXPECT_EQ(TestCredentials(kRunAsUser, "", password_), 0u);
  EXPECT_EQ(TestCredentials(kRunAsUser, "", password_ + "x"), static_cast<uint32_t>(platform::kRunAsAuthenticationFailed));
  EXPECT_EQ(CheckLogon(kRunAsUser, "", ""), 0u);
  EXPECT_NE(CheckLogon("no-such-user-quorvel", "", ""), 0u);
}

TEST_F(RunAsTest, TheUnprivilegedTestUserIsNoAdministrator) { EXPECT_FALSE(IsUserAdmin()); }

// Writes the texts for the form and its error boxes; the %s placeholders receive the current
// account, as the form checks below show.
void LoadCatalogue(TLangMessages& messages, const std::string& folder) {
  std::string path = folder + "/messages.ini";
  std::ofstream(path) << "[english]\n"
                         "runas_form_title=Run As Other User\n"
                         "runas_form_message=Account %s lacks rights\n"
                         "runas_form_option_runascurrentuser=Run as &current user (%s)\n"
                         "runas_form_option_runas=Run as the &following user:\n"
                         "runas_form_username=&User name:\n"
                         "runas_form_password=&Password:\n"
                         "runas_form_domain=&Domain:\n"
                         "runas_invalid_auth_data=Wrong account data\n"
                         "runas_invalid_privileges=No rights. %s\n"
                         "engine_install=The engine installer needs an administrator\n"
                         "ok=OK\ncancel=Cancel\n";
  messages.LoadFromFile(path);
}

// An answer choosing the "other user" option with the given name and password and the domain
// "machine".
platform::RunAsFormAnswer Other(const std::string& user, const std::string& password) {
  return platform::RunAsFormAnswer{true, user, password, "machine"};
}

// The form through the scripted provider: what is asked, what comes back, what is shown.
TEST_F(RunAsTest, AdminCredentialsFormCases) {
  TLangMessages messages;
  LoadCatalogue(messages, folder_);
  struct Case {
    const char* name;
    std::vector<std::optional<platform::RunAsFormAnswer>> answers;
    bool expectedResult;
    std::string expectedUser;
    bool expectedPassword;  // the right password ends in authData
    // The texts of the message boxes shown between forms, in order; an empty list means no box
    // appeared.
    std::vector<std::string> expectedBoxes;
  };
  const std::vector<Case> cases = {
      {"cancel", {std::nullopt}, false, "", false, {}},
      {"right account", {Other(kRunAsUser, password_)}, true, kRunAsUser, true, {}},
      {"wrong password, then right", {Other(kRunAsUser, "bad"), Other(kRunAsUser, password_)}, true, kRunAsUser, true,
       {"Wrong account data"}},
      {"wrong password, then cancel", {Other(kRunAsUser, "bad"), std::nullopt}, false, "", false, {"Wrong account data"}},
      {"current user without rights, then cancel",
       {platform::RunAsFormAnswer{false, "", "", ""}, std::nullopt},
       false,
       "",
       false,
       {"No rights."}},
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<platform::ScriptedDialogProvider>();
    for (const auto& answer : c.answers) provider->AnswerRunAs(answer);
    // Each case gets a fresh provider. Queued answers are consumed one per form, and a nullopt
    // answer means the form was cancelled.
    platform::ScopedDialogProvider scoped(provider);
    TAdminAuthData authData;
    // A stale user name checks that a cancel clears the field rather than leaving it as it was.
    authData.UserName = "left over";
    EXPECT_EQ(AskAdminCredentials(authData, &messages), c.expectedResult) << c.name;
    EXPECT_EQ(authData.Entered, c.expectedResult) << c.name;
    EXPECT_EQ(authData.UserName, c.expectedUser) << c.name;
    EXPECT_EQ(authData.Password, c.expectedPassword ? password_ : "") << c.name;
    std::vector<std::string> boxes;
    for (const platform::MessageBoxRequest& box : provider->Requests()) {
      boxes.push_back(box.text);
      EXPECT_EQ(box.text.find(password_), std::string::npos) << c.name;
    }
    EXPECT_EQ(boxes, c.expectedBoxes) << c.name;
    std::vector<platform::RunAsFormRequest> forms = provider->RunAsRequests();
    // One form per answer: after each refusal the form is shown again, until an account is
    // accepted or the user cancels.
    ASSERT_EQ(forms.size(), c.answers.size()) << c.name;
    // The form opens with this account and machine; after a refusal it comes back with the
    // account typed.
    const std::string account = platform::MachineName() + "\\quorvel-test";
    EXPECT_EQ(forms[0].caption, "Run As Other User");
    EXPECT_EQ(forms[0].message, "Account " + account + " lacks rights");
    EXPECT_EQ(forms[0].currentUserOption, "Run as &current user (" + account + ")");
    EXPECT_EQ(forms[0].userName, "quorvel-test");
    EXPECT_EQ(forms[0].domain, platform::MachineName());
    if (forms.size() > 1 && c.answers[0]) {
      EXPECT_EQ(forms[1].userName, c.answers[0]->userName) << c.name;
    }
    authData.Clear();
    EXPECT_TRUE(authData.Password.empty() && authData.UserName.empty() && !authData.Entered);
  }
}

TEST_F(RunAsTest, MessageKeyReplacesTheFormMessageAndHeadlessNobodyIsAsked) {
  TLangMessages messages;
  LoadCatalogue(messages, folder_);
  {
    auto provider = std::make_shared<platform::ScriptedDialogProvider>();
    platform::ScopedDialogProvider scoped(provider);
    TAdminAuthData authData;
    // A message key replaces the form's default message; the scripted provider, having no answer
    // queued, leaves the call returning false.
    EXPECT_FALSE(AskAdminCredentials(authData, &messages, "engine_install"));
    ASSERT_EQ(provider->RunAsRequests().size(), 1u);
    EXPECT_EQ(provider->RunAsRequests()[0].message, "The engine installer needs an administrator");
  }
  std::vector<std::string> logged;
  // With no display, the headless provider asks no one and logs exactly one line naming the form.
  // The call returns false and Entered stays false.
  platform::ScopedDialogProvider headless(
      std::make_shared<platform::HeadlessDialogProvider>([&](const std::string& line) { logged.push_back(line); }));
  TAdminAuthData authData;
  EXPECT_FALSE(AskAdminCredentials(authData, &messages));
  EXPECT_FALSE(authData.Entered);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Run-as form \"Run As Other User\": no display to ask on"), std::string::npos) << logged[0];
}

TEST(ListServices, AnotherMachineOrNoSystemdLeavesTheListAsItWas) {
  std::vector<std::string> list{"kept"};
  // A host other than this one leaves the list untouched. The local host (an empty name) appends
  // after "kept", and adds nothing when systemd is not running.
  ListServices("other-host", kServiceWin32, kServiceStateAll, list);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  ListServices("", kServiceWin32, kServiceStateAll, list);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "kept");
  if (!fs::exists("/run/systemd/system")) {
    EXPECT_EQ(list.size(), 1u);
  }
}

}  // namespace
}  // namespace quorvel
