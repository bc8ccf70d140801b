// quorvel-encrypt: makes the encrypted documents ("index.enc.htm") that Quorvel serves in place
// of the plain ones ("index.htm"), decrypts them and verifies them. For people who package
// projects; it uses the server's own format code, so what it writes the server reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config/uIniDocument.h"
#include "config/uIniWebServerSection.h"
#include "config/uScrambledText.h"
#include "platform/UniqueFd.h"
#include "web/uEncryptedDocument.h"
#include "web/uPathMapping.h"

namespace {

namespace fs = std::filesystem;
using quorvel::TDocumentKey;

// Each run turns the command line into a TOptions, hands it to exactly one command function and
// maps whatever that function throws to an exit status in main. Encrypt, decrypt and verify each
// derive their key through KeyFor. They read plain input whole through ReadWholeFile or decrypt
// through TEncryptedDocumentReader, and every file they write goes through WriteFileAtomically.
// Scramble needs no key and touches no files. Errors travel only as exceptions: EUsage ends in
// status 2, and any other exception caught in main ends in status 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// IsEncryptedName skips a file if its name holds the infix anywhere ("page.enc.htm") or ends in
// the suffix ("page.enc").
constexpr std::string_view kEncryptedInfix = ".enc.";
constexpr std::string_view kEncryptedSuffix = ".enc";

constexpr const char* kHelp = R"(quorvel-encrypt - encrypted documents for Quorvel projects

Quorvel serves "name.enc.ext" decrypted when "name.ext" is requested and does not exist
(index.enc.htm stands for index.htm, also as a folder's default document and in includes).

Usage:
  quorvel-encrypt [options] encrypt SOURCE [TARGET]
  quorvel-encrypt [options] decrypt SOURCE TARGET
  quorvel-encrypt [options] verify ENCRYPTED [PLAIN]
  quorvel-encrypt scramble

encrypt  SOURCE a file: writes TARGET; without TARGET, or when TARGET is a folder, the
         encrypted name ("page.htm" -> "page.enc.htm") beside SOURCE or in TARGET.
         SOURCE a folder: every file below it into the folder TARGET (required) under the
         same relative paths with encrypted names. Files already named ".enc." are skipped.
decrypt  writes the plain document of SOURCE to TARGET ("-" for standard output).
verify   checks ENCRYPTED (signature, length, block size) and decrypts it whole; with PLAIN,
         also compares the result with that file. The format carries no check of the key:
         a wrong pass phrase decrypts to garbage, which only the comparison with PLAIN shows.
scramble reads one line from standard input (an account name or password, so that it never
         shows on a command line) and prints the scrambled form that http.ini's Username and
         Password keys hold, as in "[MySQL] Password=<that text>". Scrambling only keeps the
         value from being read at a glance.

Options:
  -f HTTP.INI                 use the pass phrase the project sets in [WebServer]
                              Encryption.PassPhrase (the built-in one when it sets none)
  --pass-phrase-file FILE     use the first line of FILE as the pass phrase
  --force                     replace targets that exist
  -h, --help                  show this text

Without -f or --pass-phrase-file the built-in pass phrase is used, the one the server uses
when http.ini does not set Encryption.PassPhrase. The pass phrase is never printed.

What this protects: the documents cannot be read by opening the files or searching the media.
What it does not: the key travels with the program (and with the project's http.ini), so anyone
who takes the trouble can decrypt every document. Do not use it for secrets.

Exit status: 0 done, 1 an operation failed, 2 wrong usage.
)";

// Filled only by ParseOptions; words keeps command and arguments in the order given, with options
// removed wherever they stood.
struct TOptions {
  std::optional<std::string> iniFile;
  std::optional<std::string> passPhraseFile;
  bool force = false;
  std::vector<std::string> words;  // command and its arguments
};

// A separate type so main can tell wrong usage (status 2 plus a hint) from a failed operation.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options may come before, between or after the words. A lone "-" is kept as a word so decrypt can
// name standard output. Once "-h", "--help" or a first word "help" is seen, parsing stops, so
// later arguments are not checked at all.
TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Captures i by reference and advances it, so the loop does not treat the consumed file name
    // as an argument of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw EUsage(argument + " needs a file name");
      return argv[++i];
    };
    if (argument == "-h" || argument == "--help") options.words = {"help"};
    else if (argument == "-f") options.iniFile = value();
    else if (argument == "--pass-phrase-file") options.passPhraseFile = value();
    else if (argument == "--force") options.force = true;
    else if (argument.size() > 1 && argument[0] == '-' && argument != "-") throw EUsage("unknown option " + argument);
    else options.words.push_back(argument);
    if (!options.words.empty() && options.words.front() == "help") return options;
  }
  return options;
}

// Both sources at once are rejected before anything is read. The starting value comes from a
// default-constructed section, which is the server's value when http.ini sets none.
TDocumentKey KeyFor(const TOptions& options) {
  if (options.iniFile && options.passPhraseFile) throw EUsage("give -f or --pass-phrase-file, not both");
  std::string passPhrase = quorvel::TWebServerSection().EncryptionPassPhrase;
  if (options.iniFile) {
    if (!fs::is_regular_file(*options.iniFile)) throw std::runtime_error("cannot find " + *options.iniFile);
    quorvel::TWebServerSection section;
    // Read is applied to a default-constructed section, so the built-in pass phrase stays unless
    // Read replaces it.
    section.Read(quorvel::TIniDocument::LoadFile(*options.iniFile));
    passPhrase = section.EncryptionPassPhrase;
  } else if (options.passPhraseFile) {
    std::ifstream file(*options.passPhraseFile);
    if (!file) throw std::runtime_error("cannot read " + *options.passPhraseFile);
    std::getline(file, passPhrase);
    // Removes the CR of a CRLF line end, so a file saved with CRLF line ends yields the same key
    // as one saved with LF.
    if (!passPhrase.empty() && passPhrase.back() == '\r') passPhrase.pop_back();
    if (passPhrase.empty()) throw std::runtime_error(*options.passPhraseFile + " holds no pass phrase on its first line");
  }
  return quorvel::DocumentKeyFromPassPhrase(passPhrase);
}

// Reads in binary mode, so the bytes reach the encryptor unchanged. errno is reported only when
// opening fails, and bad() catches an error in the middle of the read.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("cannot read " + path);
  return content;
}

// Written beside the target and renamed over it, so a target is never left half written.
void WriteFileAtomically(const std::string& target, std::string_view content, bool force) {
  // Checked before any folder is created or temporary file opened, so a refused target leaves
  // nothing behind.
  if (!force && fs::exists(target)) throw std::runtime_error(target + " exists (use --force to replace it)");
  const fs::path folder = fs::path(target).parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  // mkostemp replaces the six X characters with a unique suffix. The temporary file sits in the
  // target's folder, so the rename stays on one file system.
  std::string temporary = target + ".XXXXXX";
  quorvel::platform::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t written = ::write(fd.Get(), content.data() + done, content.size() - done);
    // An interrupted write is retried. A write of zero bytes counts as a failure so the loop
    // cannot spin. errno is saved before unlink can overwrite it.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(written);
  }
  ::fchmod(fd.Get(), 0644);
  // fsync comes first so the new name never points at data still in the cache. If either step
  // fails, the temporary file is removed.
  if (::fsync(fd.Get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + target + ": " + std::strerror(error));
  }
}

// Looks only at the file name, not its folders. "a.encx.htm" does not match, but
// "old.enc.backup.htm" does.
bool IsEncryptedName(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.find(kEncryptedInfix) != std::string::npos || name.ends_with(kEncryptedSuffix);
}

// Encrypts the whole file in memory, then replaces the target in one step.
void EncryptOne(const std::string& source, const std::string& target, const TDocumentKey& key, bool force) {
  WriteFileAtomically(target, quorvel::EncryptDocument(ReadWholeFile(source), key), force);
  std::cout << "encrypted " << source << " -> " << target << "\n";
}

int Encrypt(const std::vector<std::string>& words, const TOptions& options) {
  if (words.size() < 2 || words.size() > 3) throw EUsage("encrypt needs SOURCE and maybe TARGET");
  const TDocumentKey key = KeyFor(options);
  const fs::path source = words[1];
  if (fs::is_directory(source)) {
    if (words.size() < 3) throw EUsage("encrypting a folder needs a TARGET folder");
    const fs::path target = words[2];
    int count = 0;
    // Each regular file maps to TARGET plus its path relative to SOURCE, renamed by
    // EncryptedVariantOf, so "src/docs/page.htm" with TARGET "out" becomes, per the help,
    // "out/docs/page.enc.htm". WriteFileAtomically creates the missing folders. The first failure
    // throws, so files written before it stay and the count is never printed.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file() || IsEncryptedName(entry.path())) continue;
      const fs::path relative = fs::relative(entry.path(), source);
      EncryptOne(entry.path().string(), quorvel::EncryptedVariantOf((target / relative).string()), key, options.force);
      ++count;
    }
    std::cout << count << " file(s) encrypted\n";
    return kExitOk;
  }
  if (!fs::is_regular_file(source)) throw std::runtime_error("cannot find the file " + source.string());
  // Three cases: no TARGET gives the encrypted name beside SOURCE, a folder TARGET gives the
  // encrypted name inside it, and anything else is taken as the exact target name.
  std::string target;
  if (words.size() < 3) target = quorvel::EncryptedVariantOf(source.string());
  else if (fs::is_directory(words[2])) target = quorvel::EncryptedVariantOf((fs::path(words[2]) / source.filename()).string());
  else target = words[2];
  EncryptOne(source.string(), target, key, options.force);
  return kExitOk;
}

// The whole document is decrypted before anything is written, so a format error leaves no target.
// The status line goes to standard error, so output on "-" holds only the document.
int Decrypt(const std::vector<std::string>& words, const TOptions& options) {
  if (words.size() != 3) throw EUsage("decrypt needs SOURCE and TARGET");
  const std::string plain = quorvel::TEncryptedDocumentReader(words[1], KeyFor(options)).ReadAll();
  if (words[2] == "-") {
    std::cout.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    // A failed flush to standard output, such as a closed pipe, becomes status 1.
    return std::cout.flush() ? kExitOk : kExitFailed;
  }
  WriteFileAtomically(words[2], plain, options.force);
  std::cerr << "decrypted " << words[1] << " -> " << words[2] << "\n";
  return kExitOk;
}

int Verify(const std::vector<std::string>& words, const TOptions& options) {
  if (words.size() < 2 || words.size() > 3) throw EUsage("verify needs ENCRYPTED and maybe PLAIN");
  // ReadAll decrypts everything, so every check the reader makes is run. A failure throws
  // EEncryptedDocument and main reports it as an invalid document.
  const std::string plain = quorvel::TEncryptedDocumentReader(words[1], KeyFor(options)).ReadAll();
  // A byte-for-byte comparison of the whole contents. Without PLAIN a wrong pass phrase still
  // reports success.
  if (words.size() == 3 && plain != ReadWholeFile(words[2])) {
    std::cout << words[1] << ": decrypts, but differs from " << words[2]
              << " (another pass phrase, or another version of the file)\n";
    return kExitFailed;
  }
  std::cout << words[1] << ": a valid encrypted document of " << plain.size() << " bytes"
            << (words.size() == 3 ? ", the same as " + words[2] : std::string()) << "\n";
  return kExitOk;
}

// Reads only the first line of standard input. A trailing CR is removed as in KeyFor, and more
// lines are ignored.
int Scramble(const std::vector<std::string>& words) {
  if (words.size() != 1) throw EUsage("scramble reads its text from standard input, not from the command line");
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::cout << quorvel::ScrambleText(line) << "\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TOptions options = ParseOptions(argc, argv);
    // With no command the help is printed and the status is 2; an explicit request for help gives
    // 0.
    if (options.words.empty() || options.words.front() == "help") {
      std::cout << kHelp;
      return options.words.empty() ? kExitUsage : kExitOk;
    }
    const std::string& command = options.words.front();
    if (command == "encrypt") return Encrypt(options.words, options);
    if (command == "decrypt") return Decrypt(options.words, options);
    if (command == "verify") return Verify(options.words, options);
    if (command == "scramble") return Scramble(options.words);
    // Handlers are tried in order, so EUsage and EEncryptedDocument must stay before the general
    // std::exception handler. That handler also receives the filesystem errors thrown by the
    // std::filesystem calls above.
    throw EUsage("unknown command " + command);
  } catch (const EUsage& error) {
    std::cerr << "quorvel-encrypt: " << error.what() << "\nTry quorvel-encrypt --help.\n";
    return kExitUsage;
  } catch (const quorvel::EEncryptedDocument& error) {
    std::cerr << "quorvel-encrypt: not a valid encrypted document: " << error.what() << "\n";
    return kExitFailed;
  } catch (const std::exception& error) {
    std::cerr << "quorvel-encrypt: " << error.what() << "\n";
    return kExitFailed;
  }
}
