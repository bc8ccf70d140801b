/*
 * Tests the utility unit on three fronts: how message boxes are built (the default button and the
 * captions taken from a catalogue), how they are asked through scripted or headless dialog
 * providers, and how external programs are started and watched. A ScopedDialogProvider installs a
 * provider for one scope, and scripted answers are consumed in order while each request is
 * recorded for inspection. The process tests run small shell scripts from a per-test TempFolder
 * and observe them through /proc and the files they write. Because children end asynchronously,
 * these checks poll every 10 ms until a deadline instead of assuming timing.
 */
#include "services/core/uQuorvelUtily.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/uLangMessages.h"

namespace quorvel {
namespace {

// The current test's name, usable as one path component ("Case/1" -> "Case_1").
std::string SafeTestName() {
  // Parameterized test names contain '/', which is replaced so the name can serve as a single
  // folder-name component.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

using namespace std::chrono_literals;
using platform::DialogButton;

constexpr auto kEventDeadline = 10s;

// Checks the condition at least once, then every 10 ms, and returns false only once the 10 s
// deadline has passed with the condition still false.
bool Eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True while pid is a live process (not gone, not a zombie).
bool IsAlive(pid_t pid) {
  // An unreadable stat file (process gone) gives false. The state letter sits two characters after
  // the last ')', so a command name containing ')' cannot shift it; for example, "123 (sleep) S
  // ..." yields 'S'. A zombie 'Z' or dead 'X' counts as not alive even though the pid still
  // exists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  char state = line[line.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

// Stronger than !IsAlive: a zombie still has a /proc entry, so this holds only once the process
// has been reaped.
bool IsGone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The same polling loop as Eventually, but generic over the condition and with a deadline the
// caller can set.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns the whole content; an empty string comes back when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A per-test folder named after the process id and the test, created on construction and removed
// with all its content on destruction. Write defaults to mode 0755 so that scripts can be
// executed.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-utily-" + std::to_string(::getpid()) + "-" +
             SafeTestName());
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string Path() const { return path_.string(); }
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0755) const {
    std::string path = (path_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, before chmod, so
    // the file is complete when it gets its mode.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::filesystem::path path_;
};

// Keeps only the button kinds, in request order, dropping the captions.
std::vector<DialogButton> ButtonsOf(const platform::MessageBoxRequest& request) {
  std::vector<DialogButton> buttons;
  for (const auto& spec : request.buttons) buttons.push_back(spec.button);
  return buttons;
}

struct DefaultButtonCase {
  TMsgDlgButtons buttons;
  const char* defaultButton;
  std::optional<DialogButton> expected;
};

class DefaultButtonRuleTest : public ::testing::TestWithParam<DefaultButtonCase> {};

// A default button is chosen only when the name matches a present button exactly, letter case
// included. "yes", "", "Ok", or a name whose button is not in the set all give no default.
TEST_P(DefaultButtonRuleTest, OnlyTheExactNameMakesADefault) {
  TMessageBoxOptions options;
  options.Buttons = GetParam().buttons;
  options.DefaultButton = GetParam().defaultButton;
  EXPECT_EQ(platform::DefaultButtonOf(BuildMessageBox(options)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultButtonRuleTest,
    ::testing::Values(DefaultButtonCase{{TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "Yes", DialogButton::Yes},
                      DefaultButtonCase{{TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "No", DialogButton::No},
                      DefaultButtonCase{{TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "yes", std::nullopt},
                      DefaultButtonCase{{TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", std::nullopt},
                      // The error shape: OK only, "Yes" passed, so no default button at all.
                      DefaultButtonCase{{TMsgDlgBtn::OK}, "Yes", std::nullopt},
                      DefaultButtonCase{{TMsgDlgBtn::OK}, "Ok", std::nullopt},
                      DefaultButtonCase{{TMsgDlgBtn::Abort, TMsgDlgBtn::NoToAll}, "NoToAll", DialogButton::NoToAll}));

// Each test gets an [english] catalogue holding captions for nine button keys, written to its temp
// folder and loaded before the test runs.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string file = folder_.Write("messages.ini",
                                     "[english]\nyes=Oui\nno=Non\nok=D'accord\ncancel=Annuler\nretry=Encore\n"
                                     "ignore=Passer\nhelp=Aide\nabort=Stop\nall=Tous\n",
                                     0644);
    messages_.LoadFromFile(file);
  }
  TempFolder folder_;
  TLangMessages messages_;
};

TEST_F(CatalogueTest, ButtonCaptionsComeFromTheCatalogueForTheirKeys) {
  TMessageBoxOptions options;
  options.Messages = &messages_;
  // The eleven lowest bits are set; the expected list gives the order in which BuildMessageBox
  // emits the buttons, which differs from the set's bit order.
  options.Buttons = TMsgDlgButtons::FromBits(0x7FF);  // every button
  platform::MessageBoxRequest request = BuildMessageBox(options);
  EXPECT_EQ(ButtonsOf(request),
            (std::vector<DialogButton>{DialogButton::Yes, DialogButton::No, DialogButton::OK, DialogButton::Cancel,
                                       DialogButton::Abort, DialogButton::Retry, DialogButton::Ignore,
                                       DialogButton::All, DialogButton::NoToAll, DialogButton::YesToAll,
                                       DialogButton::Help}));
  std::vector<std::string> captions;
  for (const auto& spec : request.buttons) captions.push_back(spec.caption);
  // Abort, All, No to all and Yes to all have no catalogue key and keep their own captions.
  EXPECT_EQ(captions, (std::vector<std::string>{"Oui", "Non", "D'accord", "Annuler", "&Abort", "Encore", "Passer",
                                                "&All", "N&o to All", "Yes to &All", "Aide"}));
}

TEST(ButtonCaptionTest, ACatalogueWithoutTextsLeavesTheButtonsTheirOwnCaptions) {
  TLangMessages notLoaded;
  TMessageBoxOptions options;
  options.Messages = &notLoaded;
  options.Buttons = {TMsgDlgBtn::Yes, TMsgDlgBtn::Cancel};
  platform::MessageBoxRequest request = BuildMessageBox(options);
  ASSERT_EQ(request.buttons.size(), 2u);
  EXPECT_EQ(request.buttons[0].caption, "&Yes");
  EXPECT_EQ(request.buttons[1].caption, "Cancel");
}

TEST_F(CatalogueTest, LocalizedMessageDlgAsksTheCurrentProvider) {
  auto scripted = std::make_shared<platform::ScriptedDialogProvider>();
  // One answer is queued; the test then checks that the value returned is the scripted answer and
  // that exactly one request was made.
  scripted->Answer(kModalResultNo);
  platform::ScopedDialogProvider scope(scripted);

  int result = LocalizedMessageDlg("Copy the database to the hard disk?", TMsgDlgType::Confirmation,
                                   {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes", &messages_, 0);
  EXPECT_EQ(result, kModalResultNo);

  std::vector<platform::MessageBoxRequest> asked = scripted->Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, "Copy the database to the hard disk?");
  EXPECT_EQ(asked[0].kind, platform::DialogKind::Confirmation);
  EXPECT_EQ(asked[0].caption, "");
  EXPECT_EQ(ButtonsOf(asked[0]), (std::vector<DialogButton>{DialogButton::Yes, DialogButton::No}));
  EXPECT_EQ(asked[0].buttons[0].caption, "Oui");
  EXPECT_EQ(platform::DefaultButtonOf(asked[0]), DialogButton::Yes);
  // LocalizedMessageDlg asks for a box that stays on top, focuses its default button and is
  // centred, whereas TDialogEx below leaves stayOnTop and focusDefault off unless it is told
  // otherwise.
  EXPECT_TRUE(asked[0].stayOnTop);
  EXPECT_TRUE(asked[0].focusDefault);
  EXPECT_EQ(asked[0].left, kCentred);
}

// With no one to answer, an Error box with only OK returns OK. The question whose default "yes"
// matches no button by exact case returns No.
TEST(LocalizedMessageDlgTest, WithoutAnyoneToAskAnErrorBoxAnswersOk) {
  platform::ScopedDialogProvider scope(std::make_shared<platform::HeadlessDialogProvider>());
  EXPECT_EQ(LocalizedMessageDlg("Error starting MySQL", TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "Yes", nullptr),
            kModalResultOk);
  // A question whose default key names no button is dismissed: No.
  EXPECT_EQ(LocalizedMessageDlg("Continue?", TMsgDlgType::Confirmation, {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "yes",
                                nullptr),
            kModalResultNo);
}

// Both scripted answers are Yes with the check box ticked. The second dialog has no check box, so
// Checked stays false even though the answer claims a tick.
TEST(TDialogExTest, CheckBoxStateAndStayOnTopReachTheBox) {
  auto scripted = std::make_shared<platform::ScriptedDialogProvider>();
  scripted->Answer(kModalResultYes, true);
  scripted->Answer(kModalResultYes, true);
  platform::ScopedDialogProvider scope(scripted);

  TDialogEx ask;
  ask.Text = "A new version is available";
  ask.Caption = "Update";
  ask.DlgType = TMsgDlgType::Confirmation;
  ask.Buttons = {TMsgDlgBtn::Yes, TMsgDlgBtn::No};
  ask.DefaultButton = "No";
  ask.CheckBoxCaption = "Do not ask again";
  EXPECT_EQ(ask.Execute(), kModalResultYes);
  EXPECT_TRUE(ask.Checked);

  TDialogEx plain;
  plain.Buttons = {TMsgDlgBtn::OK};
  plain.StayOnTop = true;
  plain.Execute();
  EXPECT_FALSE(plain.Checked) << "no check box, nothing to tick";

  std::vector<platform::MessageBoxRequest> asked = scripted->Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].caption, "Update");
  EXPECT_EQ(asked[0].checkBoxCaption, "Do not ask again");
  EXPECT_FALSE(asked[0].stayOnTop);
  EXPECT_FALSE(asked[0].focusDefault);
  EXPECT_EQ(platform::DefaultButtonOf(asked[0]), DialogButton::No);
  EXPECT_TRUE(asked[1].stayOnTop);
}

// Writes its folder and arguments to the file named by its first argument, then ends.
constexpr const char* kRecorder =
    "#!/bin/sh\nout=\"$1\"; shift\n{ /bin/pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$out.tmp\"\n"
    "/bin/mv \"$out.tmp\" \"$out\"\n";

// The quoting rules are shown by the output: quotes group words with spaces and \" yields a
// literal quote, giving [--port=3306], [--datadir=/a b] and [x"y]. The first output line, from
// /bin/pwd, proves that the program runs in its own folder. The recorder writes to .tmp and then
// moves the file, so the file is complete whenever it exists.
TEST(TExecAndWaitThreadTest, StartsInTheProgramsFolderWithItsParameters) {
  TempFolder folder;
  std::string output = folder.Path() + "/out.txt";
  TExecAndWaitThread watcher;
  watcher.FileName = folder.Write("engine.sh", kRecorder);
  watcher.Parameters = "\"" + output + "\" --port=3306 \"--datadir=/a b\" x\\\"y";
  watcher.Resume();
  // ErrorCode and ProcessHandle are read only after WaitForStart, once the start attempt has
  // settled.
  watcher.WaitForStart();
  EXPECT_EQ(watcher.ErrorCode.load(), 0u);
  EXPECT_GT(watcher.ProcessHandle.load(), 0);
  watcher.WaitFor();
  EXPECT_TRUE(watcher.Terminated());
  EXPECT_EQ(watcher.WorkingDir, folder.Path());
  EXPECT_EQ(ReadFile(output), folder.Path() + "\n[--port=3306]\n[--datadir=/a b]\n[x\"y]\n");
}

// Only "mysqld" exists while FileName names mysqld.exe; the output file appearing shows the
// watcher ran the name without the suffix.
TEST(TExecAndWaitThreadTest, FindsTheLinuxNameOfAWindowsProgram) {
  TempFolder folder;
  std::string output = folder.Path() + "/out.txt";
  folder.Write("mysqld", kRecorder);
  TExecAndWaitThread watcher;
  watcher.FileName = folder.Path() + "/mysqld.exe";
  watcher.Parameters = "\"" + output + "\"";
  watcher.Resume();
  watcher.WaitFor();
  EXPECT_EQ(watcher.ErrorCode.load(), 0u);
  EXPECT_TRUE(std::filesystem::exists(output));
}

// A start that fails still sets Started, so waiting for the start returns. It reports ENOENT with
// the platform's text for that code, leaves ProcessHandle at 0, and counts as terminated.
TEST(TExecAndWaitThreadTest, AFailedStartReportsItsCodeAndCountsAsFinished) {
  TempFolder folder;
  TExecAndWaitThread watcher;
  watcher.FileName = folder.Path() + "/absent.exe";
  watcher.Resume();
  watcher.WaitForStart();
  EXPECT_TRUE(watcher.Started.load());
  EXPECT_EQ(watcher.ErrorCode.load(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(SysErrorMessage(watcher.ErrorCode.load()), platform::ProcessErrorText(ENOENT));
  watcher.WaitFor();
  EXPECT_TRUE(watcher.Terminated());
  EXPECT_EQ(watcher.ProcessHandle.load(), 0);
}

// The pid is read once the start has settled. After Terminate and WaitFor the process must be
// reaped, not merely killed.
TEST(TExecAndWaitThreadTest, TerminateEndsTheProgram) {
  TExecAndWaitThread watcher;
  watcher.FileName = "/bin/sleep";
  watcher.Parameters = "600";
  watcher.Resume();
  watcher.WaitForStart();
  ASSERT_EQ(watcher.ErrorCode.load(), 0u);
  pid_t pid = watcher.ProcessHandle;
  EXPECT_TRUE(IsAlive(pid));
  EXPECT_FALSE(watcher.Terminated());
  watcher.Terminate();
  watcher.WaitFor();
  EXPECT_TRUE(watcher.Finished());
  EXPECT_TRUE(IsGone(pid));
}

// An engine asked to end with SIGTERM alone: one that shuts down by itself reports its own exit,
// one that ignores the signal keeps running, watched, until Terminate kills it.
struct PoliteEndCase {
  // The body of the shell's TERM trap: "exit 3" makes the script end with code 3, while the empty
  // string makes sh ignore SIGTERM.
  const char* name;
  const char* onTerm;  // the shell's trap for SIGTERM
  bool endsByItself;
  const char* end;     // how it ended
};
// Lets gtest print a case by its name in failure messages.
void PrintTo(const PoliteEndCase& value, std::ostream* out) { *out << value.name; }

class AskToEndTest : public ::testing::TestWithParam<PoliteEndCase> {};

TEST_P(AskToEndTest, TheProgramDecidesAndTerminateStillKills) {
  TempFolder folder;
  TExecAndWaitThread watcher;
  // The script installs its trap, creates "ready" in its working directory (the program's folder,
  // as tested above) and then loops until it is signalled.
  watcher.FileName = folder.Write("engine.sh", std::string("#!/bin/sh\ntrap '") + GetParam().onTerm +
                                                   "' TERM\ntouch ready\nwhile :; do sleep 0.05; done\n");
  watcher.StopTimeout = std::chrono::milliseconds(0);
  watcher.Resume();
  watcher.WaitForStart();
  ASSERT_EQ(watcher.ErrorCode.load(), 0u);
  // Waiting for "ready" ensures the trap is in place before the signal. Otherwise SIGTERM's
  // default action could end the shell and no "exit 3" would be seen.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(folder.Path() + "/ready"); }));
  watcher.AskToEnd();
  if (GetParam().endsByItself) {
    EXPECT_TRUE(WaitUntil([&] { return watcher.Finished(); }));
  } else {
    // Gives the ignoring engine 300 ms in which it could have ended if AskToEnd were more than a
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(watcher.Terminated()) << "asked, not made to end";
    EXPECT_TRUE(IsAlive(watcher.ProcessHandle));
    watcher.Terminate();
  }
  watcher.WaitFor();
  std::optional<platform::ExitStatus> end = watcher.EndStatus();
  ASSERT_TRUE(end.has_value());
  // The ignoring case ends as "signal 9", which is the kill issued by Terminate.
  EXPECT_EQ(end->exited ? "exit " + std::to_string(end->code) : "signal " + std::to_string(end->signal), GetParam().end);
}

// The last argument names each instance after its case, for example
// Engines/AskToEndTest.TheProgramDecidesAndTerminateStillKills/IgnoresTheSignal.
INSTANTIATE_TEST_SUITE_P(Engines, AskToEndTest,
                         ::testing::Values(PoliteEndCase{"ShutsDownByItself", "exit 3", true, "exit 3"},
                                           PoliteEndCase{"IgnoresTheSignal", "", false, "signal 9"}),
                         [](const ::testing::TestParamInfo<PoliteEndCase>& param) { return param.param.name; });

// The watcher is destroyed at the end of the inner block while sleep is still running; the pid
// must then be gone, meaning killed and reaped.
TEST(TExecAndWaitThreadTest, DestroyingTheWatcherEndsItsProgram) {
  pid_t pid;
  {
    TExecAndWaitThread watcher;
    watcher.FileName = "/bin/sleep";
    watcher.Parameters = "600";
    watcher.Resume();
    watcher.WaitForStart();
    pid = watcher.ProcessHandle;
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(IsGone(pid));
}

// Without Resume, nothing has started and nothing counts as finished.
TEST(TExecAndWaitThreadTest, AWatcherNeverResumedStartsNothing) {
  TExecAndWaitThread watcher;
  watcher.FileName = "/bin/sleep";
  EXPECT_FALSE(watcher.Started.load());
  EXPECT_FALSE(watcher.Finished());
}

TEST(RunAndWaitTest, WaitsForAShortProgram) {
  TempFolder folder;
  std::string output = folder.Path() + "/out.txt";
  // With kWaitInfinite, RunAndWait returns 0 only after the program has ended, because the output
  // file is read immediately afterwards.
  EXPECT_EQ(RunAndWait(folder.Write("tool.sh", kRecorder), "\"" + output + "\" a", 0, kWaitInfinite), 0u);
  EXPECT_EQ(ReadFile(output), folder.Path() + "\n[a]\n");
}

TEST(RunAndWaitTest, LeavesALongProgramRunningAfterTheTimeOut) {
  TempFolder folder;
  std::string pidFile = folder.Path() + "/pid";
  // exec replaces the shell, so the pid written to the file is the pid of sleep itself.
  std::string program = folder.Write(
      "long.sh", "#!/bin/sh\necho $$ > \"$1.tmp\"; /bin/mv \"$1.tmp\" \"$1\"\nexec /bin/sleep 600\n");
  // The timeout expires while sleep still runs, yet the call still returns 0. The test then kills
  // the process itself and expects it to disappear, which shows that something reaps it once it
  // ends.
  EXPECT_EQ(RunAndWait(program, "\"" + pidFile + "\"", 0, 10), 0u);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(pidFile); }));
  pid_t pid = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(IsAlive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return IsGone(pid); })) << "not reaped once it ended";
}

// A missing program gives its errno value as the result.
TEST(RunAndWaitTest, AMissingProgramGivesItsErrorCode) {
  EXPECT_EQ(RunAndWait("/nonexistent/folder/tool.exe", "", 0, 1000), static_cast<uint32_t>(ENOENT));
}

}  // namespace
}  // namespace quorvel
