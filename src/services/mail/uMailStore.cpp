/*
 * Keeps accepted mail on disk in one folder and gets it back out for delivery. A message is
 * written through TIncomingMessage into incoming/, buffered in 256 KiB chunks. Commit then syncs
 * the data, puts the envelope in place under its final name, and renames the message beside it.
 * Readers find a waiting message by its .tmp name, read or rewrite its envelope as "key value"
 * text, and remove the pair once it is done. The start-up helpers delete cut-off arrivals and
 * half-written envelopes, and move message files that have no envelope to dead/.
 */
#include "services/mail/uMailStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "smtp_";
constexpr const char* kMessageSuffix = ".tmp";
constexpr const char* kEnvelopeSuffix = ".env";
constexpr const char* kIncomingFolder = "incoming";
constexpr const char* kDeadFolder = "dead";
// Every envelope file begins with this line, and ParseEnvelope rejects any text whose first line
// differs, so a stray file is never read as an envelope.
constexpr const char* kEnvelopeMagic = "quorvel-envelope 1";
constexpr size_t kWriteChunk = 256 * 1024;

// Reads errno at the moment of the throw, so it must be called before anything else can overwrite
// errno.
[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::system_category(), what); }

// Loops because write() may take only part of the bytes. An interrupted call (EINTR) is retried.
// On any other error it returns false and leaves errno as write() set it, which Commit reads for
// its exception.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// fsync on the directory itself makes the preceding creates and renames durable. If the folder
// cannot be opened, the sync is skipped without an error.
void SyncFolder(const std::string& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid()) ::fsync(fd.Get());
}

// A name no other message has: the time in milliseconds and random letters.
std::string NewId() {
  // One generator per thread, seeded once, so concurrent sessions never share generator state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::ostringstream id;
  // The milliseconds are written in hex followed by an underscore; for example 255 ms gives "ff_"
  // and then the ten letters.
  id << std::hex << ms.count() << '_';
  // sizeof kLetters counts the terminating NUL, so subtracting one draws only from the 36 letters
  // and digits.
  for (int i = 0; i < 10; ++i) id << kLetters[random() % (sizeof kLetters - 1)];
  return id.str();
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The id of a name "smtp_<id><suffix>", or "".
std::string IdOf(const std::string& name, const std::string& suffix) {
  const std::string prefix = kPrefix;
  // The name must be longer than prefix plus suffix, so the id is never empty. For example,
  // "smtp_.tmp" gives "", while "smtp_ab_x.tmp" with ".tmp" gives "ab_x".
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0) return "";
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

}  // namespace

std::string FormatEnvelope(const TEnvelope& envelope) {
  std::ostringstream text;
  text << kEnvelopeMagic << '\n';
  text << "received " << envelope.ReceivedAt << '\n';
  text << "attempts " << envelope.Attempts << '\n';
  text << "next " << envelope.NextAttemptAt << '\n';
  text << "from " << envelope.Sender << '\n';
  for (const std::string& recipient : envelope.Recipients) text << "to " << recipient << '\n';
  std::string error = envelope.LastError;
  // A line break inside the error text would start a new "key value" line on reading, so each CR
  // or LF becomes a space. An empty error writes no line at all.
  std::replace_if(error.begin(), error.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (!error.empty()) text << "error " << error << '\n';
  return text.str();
}

std::optional<TEnvelope> ParseEnvelope(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kEnvelopeMagic) return std::nullopt;
  TEnvelope envelope;
  bool hasSender = false;
  try {
    while (std::getline(lines, line)) {
      size_t space = line.find(' ');
      std::string key = line.substr(0, space);
      // The key is the text up to the first space. A line without a space is read as a key with an
      // empty value, and unknown keys are ignored.
      std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "received") envelope.ReceivedAt = std::stoll(value);
      else if (key == "attempts") envelope.Attempts = std::stoi(value);
      else if (key == "next") envelope.NextAttemptAt = std::stoll(value);
      else if (key == "from") envelope.Sender = value, hasSender = true;
      else if (key == "to") envelope.Recipients.push_back(value);
      else if (key == "error") envelope.LastError = value;
    }
  } catch (const std::exception&) {
    // std::stoll and std::stoi throw on a non-numeric or out-of-range value, and that marks the
    // whole file as damaged.
    return std::nullopt;
  }
  // A "from" line is required, but its value may be empty: "from " gives the null sender "" of a
  // bounce.
  if (!hasSender) return std::nullopt;
  return envelope;
}

TIncomingMessage::TIncomingMessage(std::string path, platform::UniqueFd file)
    : path_(std::move(path)), file_(std::move(file)) {}

TIncomingMessage::~TIncomingMessage() {
  // The descriptor is closed before the unlink. Once Commit has set committed_, the file now lives
  // in the store and is left alone.
  file_ = platform::UniqueFd();
  if (!committed_) ::unlink(path_.c_str());
}

void TIncomingMessage::Append(std::string_view bytes) {
  // Bytes are counted even after a failed write, so Size() still reports everything the client
  // sent.
  size_ += bytes.size();
  if (failed_) return;
  buffer_.append(bytes);
  if (buffer_.size() < kWriteChunk) return;
  // The buffer is flushed only when it reaches kWriteChunk, so a message of 300 KiB costs one
  // write here and one in Finish.
  failed_ = !WriteAll(file_.Get(), buffer_);
  buffer_.clear();
}

bool TIncomingMessage::Finish() {
  // Writes whatever is still buffered, then fdatasync, so the data is on disk before the envelope
  // that points to it is placed.
  if (!failed_) failed_ = !WriteAll(file_.Get(), buffer_);
  buffer_.clear();
  if (!failed_) failed_ = ::fdatasync(file_.Get()) != 0;
  return !failed_;
}

TMailStore::TMailStore(std::string folder) : folder_(std::move(folder)) {}

std::string TMailStore::MessagePath(const std::string& id) const { return folder_ + "/" + kPrefix + id + kMessageSuffix; }
std::string TMailStore::EnvelopePath(const std::string& id) const { return folder_ + "/" + kPrefix + id + kEnvelopeSuffix; }

std::unique_ptr<TIncomingMessage> TMailStore::BeginMessage() const {
  const std::string incoming = folder_ + "/" + kIncomingFolder;
  // An existing incoming/ is fine. Any other mkdir failure throws.
  if (::mkdir(incoming.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("mkdir " + incoming);
  std::string path = incoming + "/" + kPrefix + NewId() + kMessageSuffix;
  // O_EXCL makes creation fail rather than reuse a file that already has the same generated name.
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.Valid()) ThrowErrno("create " + path);
  return std::make_unique<TIncomingMessage>(path, std::move(file));
}

std::string TMailStore::Commit(TIncomingMessage& message, const TEnvelope& envelope) const {
  // A line break in an address would split one envelope line into two (a forged "to" line, for
  // example), so such envelopes are refused before anything is written.
  if (HasLineBreak(envelope.Sender) || std::any_of(envelope.Recipients.begin(), envelope.Recipients.end(), HasLineBreak))
    throw std::system_error(EINVAL, std::system_category(), "envelope address with a line break");
  // Falls back to EIO when errno is 0, so the thrown error always carries a code.
  if (!message.Finish()) throw std::system_error(errno ? errno : EIO, std::system_category(), "write " + message.Path());
  for (;;) {
    // The id comes from the incoming file's current name, so after a rename on a collision, the
    // next pass uses the fresh id.
    const std::string id = IdOf(fs::path(message.Path()).filename().string(), kMessageSuffix);
    const std::string envelopePath = EnvelopePath(id);
    const std::string partPath = envelopePath + ".part";
    {
      platform::UniqueFd file(::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!file.Valid()) ThrowErrno("create " + partPath);
      // The envelope is fully written and synced under a ".part" name first, so a crash never
      // leaves a truncated .env under a final name.
      if (!WriteAll(file.Get(), FormatEnvelope(envelope)) || ::fdatasync(file.Get()) != 0) {
        int error = errno;
        ::unlink(partPath.c_str());
        throw std::system_error(error, std::system_category(), "write " + partPath);
      }
    }
    // Never over a message already waiting under the same name.
    if (::renameat2(AT_FDCWD, partPath.c_str(), AT_FDCWD, envelopePath.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      ::unlink(partPath.c_str());
      if (error != EEXIST) throw std::system_error(error, std::system_category(), "rename " + partPath);
      // On EEXIST, another message already owns this id. The incoming file takes a fresh id and
      // the loop tries again; the existing pair is never touched.
      std::string fresh = fs::path(message.Path()).parent_path().string() + "/" + kPrefix + NewId() + kMessageSuffix;
      if (::rename(message.Path().c_str(), fresh.c_str()) != 0) ThrowErrno("rename " + message.Path());
      message.path_ = fresh;
      continue;
    }
    // The message is renamed into place only after its envelope exists. If that rename fails, the
    // envelope is removed again so that it does not stand alone.
    if (::rename(message.Path().c_str(), MessagePath(id).c_str()) != 0) {
      int error = errno;
      ::unlink(envelopePath.c_str());
      throw std::system_error(error, std::system_category(), "rename " + message.Path());
    }
    // From here on the destructor no longer unlinks the file, because its path now names the
    // stored message.
    message.committed_ = true;
    SyncFolder(folder_);
    return id;
  }
}

std::vector<std::string> TMailStore::WaitingIds() const {
  std::vector<std::string> ids;
  std::error_code error;
  // Passing an error_code means a missing or unreadable folder yields an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    std::string id = IdOf(entry.path().filename().string(), kMessageSuffix);
    // A .tmp counts as waiting only when its .env exists as well.
    if (!id.empty() && fs::exists(EnvelopePath(id), error)) ids.push_back(id);
  }
  // Sorted as text. Ids whose hex time has the same number of digits therefore come out oldest
  // first.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<TEnvelope> TMailStore::ReadEnvelope(const std::string& id) const {
  std::ifstream file(EnvelopePath(id), std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return ParseEnvelope(text.str());
}

void TMailStore::WriteEnvelope(const std::string& id, const TEnvelope& envelope) const {
  const std::string path = EnvelopePath(id);
  const std::string partPath = path + ".part";
  platform::UniqueFd file(::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.Valid()) ThrowErrno("create " + partPath);
  if (!WriteAll(file.Get(), FormatEnvelope(envelope)) || ::fdatasync(file.Get()) != 0) ThrowErrno("write " + partPath);
  // rename replaces the old envelope in one step, so a reader sees either the old text or the new,
  // never a mix.
  if (::rename(partPath.c_str(), path.c_str()) != 0) ThrowErrno("rename " + partPath);
}

bool TMailStore::MessageExists(const std::string& id) const { return ::access(MessagePath(id).c_str(), F_OK) == 0; }

void TMailStore::Remove(const std::string& id) const {
  // The message first: an envelope alone is never taken for a waiting message.
  ::unlink(MessagePath(id).c_str());
  ::unlink(EnvelopePath(id).c_str());
}

std::string TMailStore::KeepDeadLetter(const std::string& id, const std::string& reason) const {
  const std::string dead = folder_ + "/" + kDeadFolder;
  if (::mkdir(dead.c_str(), 0700) != 0 && errno != EEXIST) return "";
  // A fresh id is appended, so setting aside the same message twice makes two separate copies.
  const std::string base = dead + "/" + kPrefix + id + "_" + NewId();
  std::error_code error;
  fs::copy_file(MessagePath(id), base + ".eml", error);
  if (error) return "";
  // The reason goes in a .txt beside the copy. The returned path is the .eml.
  std::ofstream(base + ".txt", std::ios::binary) << reason << "\n";
  return base + ".eml";
}

int TMailStore::ClearIncoming() const {
  int removed = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_ + "/" + kIncomingFolder, error))
    if (fs::remove(entry.path(), error)) ++removed;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) fs::remove(entry.path(), error);
    // An envelope whose message never arrived (the commit was cut off between the two renames).
    std::string id = IdOf(name, kEnvelopeSuffix);
    // Uses the .env suffix, so this deletes only envelopes whose .tmp is missing.
    if (!id.empty() && !MessageExists(id)) fs::remove(entry.path(), error);
  }
  return removed;
}

std::vector<std::string> TMailStore::SetAsideMessagesWithoutEnvelope() const {
  std::vector<std::string> kept;
  std::error_code error;
  std::vector<std::string> orphans;
  // Orphans are collected first and handled afterwards, so the folder is not changed while it is
  // being iterated.
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    std::string id = IdOf(entry.path().filename().string(), kMessageSuffix);
    if (!id.empty() && !fs::exists(EnvelopePath(id), error)) orphans.push_back(id);
  }
  for (const std::string& id : orphans) {
    std::string copy = KeepDeadLetter(id, "no envelope: the recipients are unknown");
    // When the copy fails, the original message stays where it is and is not reported.
    if (copy.empty()) continue;
    ::unlink(MessagePath(id).c_str());
    kept.push_back(copy);
  }
  return kept;
}

}  // namespace quorvel
