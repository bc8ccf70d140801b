/*
 * Checks how THTTPIni turns an http.ini file into typed section fields, defaults and helper
 * queries. Each test writes ini text into its own temporary folder through the fixture, loads it
 * into a fresh THTTPIni and compares fields against the expected values. The tests cover the
 * conversion rules: values that fail conversion keep their defaults, only the first copy of a
 * section is read, spaces are stripped or trimmed, and DocumentRoot gets a delimiter. They also
 * cover the derived queries (DuplicateHandlingMode, ForService, AllowedWindowsSet), sections
 * without a typed struct, resetting before a load, failure on an unreadable path, and Windows-1252
 * input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "config/uQuorvelHTTPIni.h"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Gives every test its own folder under the gtest temp directory, named after the test, and an
// http.ini path inside it that nothing has written yet.
class HTTPIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("http_ini_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Removing first clears anything left by an earlier run of the same test, so a test that
    // writes no file really finds none.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "http.ini").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  THTTPIni LoadText(const std::string& text) {
    // Binary mode keeps the "\n" line ends and raw bytes exactly as given. The temporary stream is
    // destroyed at the end of this statement, which flushes and closes the file before Load reads
    // it.
    std::ofstream(path_, std::ios::binary) << text;
    THTTPIni ini;
    ini.Load(path_);
    return ini;
  }

  std::filesystem::path folder_;
  std::string path_;
};

// With no file at path_, Load still records FileName, every field keeps its built-in value and the
// document holds no sections.
TEST_F(HTTPIniTest, MissingFileKeepsEveryDefault) {
  THTTPIni ini;
  ini.Load(path_);
  EXPECT_EQ(ini.FileName, path_);
  EXPECT_EQ(ini.Main.DocumentRoot, "##QUORVEL_PATH##\\www");  // no delimiter without a file
  EXPECT_EQ(ini.Main.PIDFile, "##QUORVEL_TEMP##\\quorvel.pid");
  EXPECT_EQ(ini.Main.OnSecondInstance, "##PREVIOUS_INSTANCE##");
  EXPECT_EQ(ini.Main.ProjectID, "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2");
  EXPECT_EQ(ini.Main.ProjectName, "quorvel");
  EXPECT_EQ(ini.Main.AboutBox, "##QUORVEL_PATH##\\data\\about.bmp");
  EXPECT_EQ(ini.Main.MaskColor, kNoColor);
  EXPECT_EQ(ini.Main.CanRunFrom, 2);
  EXPECT_FALSE(ini.Main.ShowIcon);
  EXPECT_EQ(ini.Shutdown.TimeOut, 120000);
  EXPECT_FALSE(ini.Shutdown.ShutDownOnTimeOut);
  EXPECT_TRUE(ini.Warnings.Main);
  EXPECT_EQ(ini.CoBrand.ProductName, "Quorvel");
  EXPECT_TRUE(ini.ExceptionLog.Start);
  EXPECT_EQ(ini.ExceptionLog.FreezeTimeout, 60);
  EXPECT_EQ(ini.ExceptionLog.EmailAddress, "support@quorvel.invalid");
  EXPECT_EQ(ini.ExceptionLog.SMTPFrom, "support@quorvel.invalid");
  EXPECT_EQ(ini.ExceptionLog.EmailMessage,
            "This is an automatic message sent from Quorvel and contains all the logs of the generated error.\r\n\r\n"
            "Sincerely,\r\nQuorvel Bugtracking System");
  EXPECT_EQ(ini.ExceptionLog.SMTPPort, 25);
  EXPECT_EQ(ini.ExceptionLog.SaveOutputPath, "##TEMP##\\quorvel.log");
  EXPECT_EQ(ini.ExceptionLog.SaveErrorsCount, 32);
  EXPECT_EQ(ini.ExceptionLog.TerminateCount, 3);
  EXPECT_EQ(ini.WebServer.LogLevel, 0);
  EXPECT_EQ(ini.WebServer.LogPath, "");
  EXPECT_TRUE(ini.EnvVars.empty());
  EXPECT_TRUE(ini.Document.SectionNames().empty());
}

TEST_F(HTTPIniTest, MainSectionEdgeCases) {
  THTTPIni ini = LoadText(
      "[Main]\n"
      "ShowIcon=yes\n"
      "ShowHint=2\n"
      "CanRunFrom=0x1\n"
      "MaskColor=#ff00FF\n"
      "PIDFile=##QUORVEL_TEMP##\\my folder\\ q.pid\n"
      "HostName=\n"
      "DocumentRoot=##QUORVEL_PATH##\\site\n"
      "Registry.Install=install.reg\n"
      "ActiveX=a.ocx| b.ocx\n"
      ";LockCD=1\n"
      "[Main]\n"
      "TrayIcon=second copy ignored\n");
  // "yes" is not an accepted boolean spelling, so ShowIcon keeps its false default, while "2"
  // counts as true for ShowHint.
  EXPECT_FALSE(ini.Main.ShowIcon);
  EXPECT_TRUE(ini.Main.ShowHint);
  // A "0x" prefix is read as hex.
  EXPECT_EQ(ini.Main.CanRunFrom, 1);
  // A "#" prefix marks a hex colour, with upper- and lower-case digits both accepted.
  EXPECT_EQ(ini.Main.MaskColor, 0xFF00FF);
  // Every space in PIDFile is dropped, including the one inside the folder name, not only those at
  // the ends.
  EXPECT_EQ(ini.Main.PIDFile, "##QUORVEL_TEMP##\\myfolder\\q.pid");
  EXPECT_EQ(ini.Main.HostName, "");
  EXPECT_EQ(ini.Main.DocumentRoot, "##QUORVEL_PATH##\\site\\");
  EXPECT_EQ(ini.Main.RegistryInstall, "install.reg");
  // Unlike PIDFile, ActiveX keeps its inner space.
  EXPECT_EQ(ini.Main.ActiveX, "a.ocx| b.ocx");
  // The line starting with ';' is a comment, so LockCD keeps its false default.
  EXPECT_FALSE(ini.Main.LockCD);
  // TrayIcon appears only in the second [Main] block, which is not read, so it stays empty.
  EXPECT_EQ(ini.Main.TrayIcon, "");
}

// None of these converts: "abc" is no number, "1 ; show it" shows that a trailing ';' remark is
// not stripped from a value, an empty colour is refused, and "1e3" is not taken as an integer.
TEST_F(HTTPIniTest, UnconvertibleValuesLeaveTheirDefaults) {
  THTTPIni ini = LoadText("[Main]\nCanRunFrom=abc\nShowIcon=1 ; show it\nMaskColor=\n[Shutdown]\nTimeOut=1e3\n");
  EXPECT_EQ(ini.Main.CanRunFrom, 2);
  EXPECT_FALSE(ini.Main.ShowIcon);
  EXPECT_EQ(ini.Main.MaskColor, kNoColor);
  EXPECT_EQ(ini.Shutdown.TimeOut, 120000);
}

struct DocumentRootCase {
  const char* line;
  const char* expected;
};

// Lets gtest print the ini text of a case in test names and failures.
void PrintTo(const DocumentRootCase& c, std::ostream* os) { *os << c.line; }

class HTTPIniDocumentRootTest : public HTTPIniTest, public ::testing::WithParamInterface<DocumentRootCase> {};

TEST_P(HTTPIniDocumentRootTest, DelimiterAppendedOnceWhenTheFileIsRead) {
  EXPECT_EQ(LoadText(GetParam().line).Main.DocumentRoot, GetParam().expected) << GetParam().line;
}

// A trailing '\' or '/' is kept, a value containing '/' gets '/', anything else gets '\', and an
// empty value stays empty. For example, "www" becomes "www\".
INSTANTIATE_TEST_SUITE_P(Values, HTTPIniDocumentRootTest,
                         ::testing::Values(DocumentRootCase{"[Main]\nDocumentRoot=C:\\site\\", "C:\\site\\"},
                                           DocumentRootCase{"[Main]\nDocumentRoot=/srv/site", "/srv/site/"},
                                           DocumentRootCase{"[Main]\nDocumentRoot=/srv/site/", "/srv/site/"},
                                           DocumentRootCase{"[Main]\nDocumentRoot=www", "www\\"},
                                           DocumentRootCase{"[Main]\nDocumentRoot=", ""},
                                           // A file without the key still passes the default through the same rule.
                                           DocumentRootCase{"[Main]\nShowIcon=1", "##QUORVEL_PATH##\\www\\"}));

// Dotted keys map to the joined field names, and "$" marks a hex number.
TEST_F(HTTPIniTest, ExceptionLogKeys) {
  THTTPIni ini = LoadText(
      "[ExceptionLog]\n"
      "Start=0\nFreeze.Activate=0\nFreeze.Timeout=$1E\nFreeze.Message=Stuck\n"
      "FileOptions.AppendLogs=0\nFileOptions.AttachScreenshot=0\nFileOptions.SendEntireLog=0\n"
      "Email.Options=2\nEmail.Address=crash@example.test\nEmail.Subject=Crash\n"
      "Email.Message=Line one<EOL>Line two<eol>Line three\n"
      "SMTP.From=app@example.test\nSMTP.Port=2525\nSMTP.Host=127.0.0.1\nSMTP.UserID=user\nSMTP.Password=secret\n"
      "Save.LogFile=1\nSave.ErrorsCount=5\nSave.OutputPath=##TEMP##\\crash.log\n"
      "LogOptions.NoDuplicates=1\nLogOptions.ReproduceText=1\n"
      "Terminate.ShowButton=0\nTerminate.Operation=2\nTerminate.Count=7\n");
  const TExceptionLogSection& log = ini.ExceptionLog;
  EXPECT_FALSE(log.Start);
  EXPECT_FALSE(log.FreezeActivate);
  // "$1E" is hex: 1×16 + 14 = 30.
  EXPECT_EQ(log.FreezeTimeout, 30);
  EXPECT_EQ(log.FreezeMessage, "Stuck");
  EXPECT_FALSE(log.FileOptionsAppendLogs);
  EXPECT_FALSE(log.FileOptionsAttachScreenshot);
  EXPECT_FALSE(log.FileOptionsSendEntireLog);
  EXPECT_EQ(log.EmailOptions, 2);
  EXPECT_EQ(log.EmailAddress, "crash@example.test");
  EXPECT_EQ(log.EmailSubject, "Crash");
  // The "<EOL>" marker is matched in either case and replaced by CRLF.
  EXPECT_EQ(log.EmailMessage, "Line one\r\nLine two\r\nLine three");
  EXPECT_EQ(log.SMTPFrom, "app@example.test");
  EXPECT_EQ(log.SMTPPort, 2525);
  EXPECT_EQ(log.SMTPHost, "127.0.0.1");
  EXPECT_EQ(log.SMTPUserID, "user");
  EXPECT_EQ(log.SMTPPassword, "secret");
  EXPECT_TRUE(log.SaveLogFile);
  EXPECT_EQ(log.SaveErrorsCount, 5);
  EXPECT_EQ(log.SaveOutputPath, "##TEMP##\\crash.log");
  // With both LogOptions keys on, the mode is 3; the next test shows each key alone gives 1 and 2.
  EXPECT_EQ(log.DuplicateHandlingMode(), 3);
  EXPECT_FALSE(log.TerminateShowButton);
  EXPECT_EQ(log.TerminateOperation, 2);
  EXPECT_EQ(log.TerminateCount, 7);
}

// The mode adds NoDuplicates as 1 and ReproduceText as 2, so with neither set it is 0 and with
// both it is 3.
TEST_F(HTTPIniTest, DuplicateHandlingModeCombinesTheTwoKeys) {
  TExceptionLogSection log;
  EXPECT_EQ(log.DuplicateHandlingMode(), 0);
  log.LogOptionsNoDuplicates = true;
  EXPECT_EQ(log.DuplicateHandlingMode(), 1);
  log.LogOptionsNoDuplicates = false;
  log.LogOptionsReproduceText = true;
  EXPECT_EQ(log.DuplicateHandlingMode(), 2);
}

// The port must fit in 16 bits: 70000 and -1 are refused and 25 stays, while 65535, the largest
// accepted value, is taken.
TEST_F(HTTPIniTest, SmtpPortOutsideSixteenBitsLeavesTheDefault) {
  EXPECT_EQ(LoadText("[ExceptionLog]\nSMTP.Port=70000\n").ExceptionLog.SMTPPort, 25);
  EXPECT_EQ(LoadText("[ExceptionLog]\nSMTP.Port=-1\n").ExceptionLog.SMTPPort, 25);
  EXPECT_EQ(LoadText("[ExceptionLog]\nSMTP.Port=65535\n").ExceptionLog.SMTPPort, 65535);
}

TEST_F(HTTPIniTest, ShutdownCoBrandAndWebServerKeys) {
  THTTPIni ini = LoadText(
      "[Shutdown]\nTimeOut=5000\nShutDownOnTimeOut=1\nShowTimeOutMessage=1\nShowApiMessage=1\nShutDownOnEject=1\n"
      "EjectOnShutDown=1\nShutDownOnBrowser=1\nShowBrowserMessage=1\n"
      "[CoBrand]\nProductName=  My Product  \nHideDriveMenu=1\n"
      "[WebServer]\nLogLevel=2\nLogPath=##QUORVEL_PATH##\\access.log\n");
  EXPECT_EQ(ini.Shutdown.TimeOut, 5000);
  EXPECT_TRUE(ini.Shutdown.ShutDownOnTimeOut && ini.Shutdown.ShowTimeOutMessage && ini.Shutdown.ShowApiMessage &&
              ini.Shutdown.ShutDownOnEject && ini.Shutdown.EjectOnShutDown && ini.Shutdown.ShutDownOnBrowser &&
              ini.Shutdown.ShowBrowserMessage);
  // Spaces at the ends of ProductName are trimmed, but the inner one is kept.
  EXPECT_EQ(ini.CoBrand.ProductName, "My Product");
  EXPECT_TRUE(ini.CoBrand.HideDriveMenu);
  EXPECT_EQ(ini.WebServer.LogLevel, 2);
  EXPECT_EQ(ini.WebServer.LogPath, "##QUORVEL_PATH##\\access.log");
}

TEST_F(HTTPIniTest, WarningsFollowTheServiceClass) {
  THTTPIni ini = LoadText("[Warnings]\nMain=0\nWebServerService=0\nMySQLService=0\nJBossService=1\n");
  EXPECT_FALSE(ini.Warnings.Main);
  // ForService takes the class name with its leading "T".
  EXPECT_FALSE(ini.Warnings.ForService("TWebServerService"));
  // The SSL web server class reads the same WebServerService key as the plain one.
  EXPECT_FALSE(ini.Warnings.ForService("TSSLWebServerService"));
  EXPECT_FALSE(ini.Warnings.ForService("TMySQLService"));
  EXPECT_TRUE(ini.Warnings.ForService("TJBossService"));
  // No PostgreSQLService key is in this file, so its true default holds.
  EXPECT_TRUE(ini.Warnings.ForService("TPostgreSQLService"));
  // Classes without a key of their own stay true, whatever Main says.
  EXPECT_TRUE(ini.Warnings.ForService("TFontsService"));
  EXPECT_TRUE(ini.Warnings.ForService("TJavaService"));
  EXPECT_TRUE(ini.Warnings.ForService("TMain"));
}

// For each service key set to 0 on its own, the matching "T" class must report false, and Main
// must stay true, so no service key writes into Main.
TEST_F(HTTPIniTest, EveryWarningsKeyReachesItsService) {
  const char* kServices[] = {"ActiveXService",
                             "ASPNETServerService",
                             "CrontabService",
                             "DirectoriesService",
                             "ExternalSoftwaresService",
                             "FirebirdService",
                             "LockCDService",
                             "MsAccessService",
                             "MSQLCEService",
                             "AutoUpdateService",
                             "OracleXEService",
                             "SQLServer2005Service",
                             "MySQLService",
                             "PostgreSQLService",
                             "SQLiteService",
                             "HSQLDBService",
                             "SMTPServerService",
                             "WebServerService",
                             "BrowserService",
                             "ColdFusionService",
                             "TomcatService",
                             "ZopeService",
                             "MSDEService",
                             "MDACService",
                             "FlashPlayerService",
                             "WindowsInstallerService",
                             "AcrobatReaderService",
                             "NETFrameworkService",
                             "RailoService",
                             "JBossService"};
  for (const char* service : kServices) {
    // Each pass overwrites http.ini and loads a fresh THTTPIni, so only one key is set at a time.
    THTTPIni ini = LoadText(std::string("[Warnings]\n") + service + "=0\n");
    EXPECT_FALSE(ini.Warnings.ForService(std::string("T") + service)) << service;
    EXPECT_TRUE(ini.Warnings.Main) << service;
  }
}

TEST_F(HTTPIniTest, AllowedWindowsSetBits) {
  THTTPIni defaults;
  EXPECT_EQ(defaults.AllowedWindowsSet(), 0xFFFFEu);  // bits 1..19, never bit 0

  THTTPIni ini = LoadText(
      "[WindowsRequirements]\nWindowsVersions.WindowsMe=0\nWindowsVersions.Windows2000Pro=0\n"
      "WindowsVersions.WindowsVista=0\nWindowsVersions.WindowsNT40PreSP6Workstation=0\n");
  // Four keys are turned off, and five bits are checked to be clear: WindowsMe's own bit and bits
  // 1, 11, 14 and 18.
  uint32_t allowed = ini.AllowedWindowsSet();
  EXPECT_EQ(allowed & WindowsClassBit(TWindowsClass::WindowsMe), 0u);
  EXPECT_EQ(allowed & (1u << 14), 0u);
  EXPECT_EQ(allowed & (1u << 11), 0u);
  EXPECT_EQ(allowed & (1u << 18), 0u);
  EXPECT_EQ(allowed & (1u << 1), 0u);
  // Exactly those four bits are cleared from 0xFFFFE and no others, so WindowsMe's bit is one of
  // 1, 11, 14 and 18.
  EXPECT_EQ(allowed, 0xFFFFEu & ~((1u << 14) | (1u << 11) | (1u << 18) | (1u << 1)));
}

struct Server2008Case {
  const char* lines;
  bool allowed;
};

void PrintTo(const Server2008Case& c, std::ostream* os) { *os << c.lines; }

class HTTPIniServer2008Test : public HTTPIniTest, public ::testing::WithParamInterface<Server2008Case> {};

// WindowsLonghornServer is the older name for Windows2008Server. When both keys are present, the
// newer one decides whatever their order, and the older one alone sets the value. A newer value
// that fails conversion ("no") leaves what the older key gave, and an empty section keeps the true
// default. Bit 19 follows the field.
TEST_P(HTTPIniServer2008Test, NewerKeyWinsOverTheOlderName) {
  THTTPIni ini = LoadText(std::string("[WindowsRequirements]\n") + GetParam().lines);
  EXPECT_EQ(ini.WindowsRequirements.WindowsVersionsWindows2008Server, GetParam().allowed) << GetParam().lines;
  EXPECT_EQ((ini.AllowedWindowsSet() >> 19) & 1u, GetParam().allowed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HTTPIniServer2008Test,
    ::testing::Values(
        Server2008Case{"WindowsVersions.WindowsLonghornServer=0\nWindowsVersions.Windows2008Server=1\n", true},
        Server2008Case{"WindowsVersions.Windows2008Server=1\nWindowsVersions.WindowsLonghornServer=0\n", true},
        Server2008Case{"WindowsVersions.WindowsLonghornServer=0\n", false},
        Server2008Case{"WindowsVersions.WindowsLonghornServer=1\nWindowsVersions.Windows2008Server=0\n", false},
        Server2008Case{"WindowsVersions.WindowsLonghornServer=0\nWindowsVersions.Windows2008Server=no\n", false},
        Server2008Case{"", true}));

// EnvVars keeps file order and repeated names, trims around '=' and keeps an empty value. It drops
// lines without '=' and lines with an empty name, and stops at the next section.
TEST_F(HTTPIniTest, EnvVarsInFileOrderWithoutNamelessLines) {
  THTTPIni ini = LoadText(
      "[EnvVars]\nJAVA_HOME = ##QUORVEL_PATH##\\java\nNOVALUE=\nJUSTTEXT\n=orphan value\nJAVA_HOME=second\n"
      "[Other]\nX=1\n");
  EXPECT_THAT(ini.EnvVars, ElementsAre(Pair("JAVA_HOME", "##QUORVEL_PATH##\\java"), Pair("NOVALUE", ""),
                                       Pair("JAVA_HOME", "second")));
}

// A section with no typed struct is still held in Document, where it can be read by key, and
// NumberedSections lists the sections whose names start with the given prefix followed by a
// number.
TEST_F(HTTPIniTest, SectionsNotModelledStayReadableThroughTheDocument) {
  THTTPIni ini = LoadText("[MySQL]\nPort=3306\n[CGI0]\nExtension=.php\n");
  EXPECT_EQ(ReadIniInteger(ini.Document, "MySQL", "Port", 0), 3306);
  EXPECT_THAT(ini.Document.NumberedSections("CGI"), ElementsAre("CGI0"));
}

// Load puts every field back to its default before reading, so values set beforehand vanish even
// when the file has no key for them.
TEST_F(HTTPIniTest, LoadResetsToDefaultsBeforeReading) {
  THTTPIni ini;
  ini.Main.CanRunFrom = 0;
  ini.Main.HostName = "stale";
  ini.EnvVars.emplace_back("STALE", "1");
  std::ofstream(path_) << "[Main]\nShowIcon=1\n";
  ini.Load(path_);
  EXPECT_TRUE(ini.Main.ShowIcon);
  EXPECT_EQ(ini.Main.CanRunFrom, 2);
  EXPECT_EQ(ini.Main.HostName, "");
  EXPECT_TRUE(ini.EnvVars.empty());
}

TEST_F(HTTPIniTest, UnreadableFileThrowsAndChangesNoValue) {
  // A directory at path_ makes the file unreadable.
  std::filesystem::create_directory(path_);
  THTTPIni ini;
  ini.Main.CanRunFrom = 0;
  EXPECT_THROW(ini.Load(path_), std::runtime_error);
  // The throw leaves the fields as they were, but FileName has already been set to the new path.
  EXPECT_EQ(ini.Main.CanRunFrom, 0);
  EXPECT_EQ(ini.FileName, path_);
}

// Bytes that are not valid UTF-8 are read as Windows-1252 and stored as UTF-8.
TEST_F(HTTPIniTest, Windows1252FileDecodes) {
  THTTPIni ini = LoadText("[Main]\nHint=Pr\xE9sentation \x96 d\xE9mo\n");
  EXPECT_EQ(ini.Main.Hint, "Pr\u00E9sentation \u2013 d\u00E9mo");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

class HTTPIniDatabaseSectionsTest : public HTTPIniTest {};

// PostgreSQL's defaults are port 5432, no free-port search and old databases deleted.
// ShowShutDownTimeOutMessage takes its default from the older ShowTimeOutMessage key, and an
// explicit newer key overrides it.
TEST_F(HTTPIniDatabaseSectionsTest, PostgreSQLDefaultsDifferFromMySQLs) {
  THTTPIni ini = LoadText("[PostgreSQL]\nStart=1\nShowTimeOutMessage=1\n");
  EXPECT_EQ(ini.PostgreSQL.Port, 5432);
  EXPECT_FALSE(ini.PostgreSQL.FindFreePort);
  EXPECT_TRUE(ini.PostgreSQL.Data.DeleteOldDatabases);
  // The older key gives the newer one its default.
  EXPECT_TRUE(ini.PostgreSQL.ShowShutDownTimeOutMessage);
  EXPECT_FALSE(LoadText("[PostgreSQL]\nShowTimeOutMessage=1\nShowShutDownTimeOutMessage=0\n")
                   .PostgreSQL.ShowShutDownTimeOutMessage);
}

// DestinationDir names where the engine folder is copied; the data's copy goes under
// DestinationDataDir, which the shared data keys carry as their destination.
TEST_F(HTTPIniDatabaseSectionsTest, FirebirdKeepsTheEngineAndDataDestinationsApart) {
  THTTPIni ini = LoadText("[Firebird]\nStart=1\nDestinationDir=C:\\fb\nDestinationDataDir=C:\\data\n"
                          "DataDir=db\nShowTimeOutMessage=1\n");
  EXPECT_EQ(ini.Firebird.DestinationDir, "C:\\fb");
  EXPECT_EQ(ini.Firebird.Data.DestinationDir, "C:\\data");
  EXPECT_EQ(ini.Firebird.Data.DataDir, "db");
  EXPECT_EQ(ini.Firebird.Port, 3050);
  EXPECT_FALSE(ini.Firebird.FindFreePort);
  EXPECT_FALSE(ini.Firebird.UseEmbedded);
  EXPECT_TRUE(ini.Firebird.ShowShutDownTimeOutMessage);
  // Without DestinationDataDir, the data destination stays empty instead of falling back to
  // DestinationDir; ShutDownTimeout defaults to 5000.
  const THTTPIni none = LoadText("[Firebird]\nStart=1\n");
  EXPECT_EQ(none.Firebird.Data.DestinationDir, "");
  EXPECT_EQ(none.Firebird.ShutDownTimeout, 5000);
}

// The same four keys go into three sections: only SQLite takes ODBC, while MsAccess and MSQLCE
// skip it but still read the shared data keys.
TEST_F(HTTPIniDatabaseSectionsTest, OnlySQLiteReadsTheODBCKeys) {
  const std::string odbc = "ODBC=1\nODBCFolder=drivers\nCopyDataToHardDisk=1\nDatabaseVersion=4\n";
  THTTPIni ini = LoadText("[SQLite]\n" + odbc + "[MsAccess]\n" + odbc + "[MSQLCE]\n" + odbc);
  EXPECT_TRUE(ini.SQLite.ODBC);
  EXPECT_EQ(ini.SQLite.ODBCFolder, "drivers");
  for (const TFileDatabaseSection* section : {&ini.MsAccess, &ini.MSQLCE}) {
    EXPECT_FALSE(section->ODBC) << section->SectionName;
    EXPECT_TRUE(section->Data.CopyDataToHardDisk) << section->SectionName;
    EXPECT_EQ(section->Data.DatabaseVersion, 4) << section->SectionName;
  }
}

}  // namespace
}  // namespace quorvel
