#pragma once
// Documents stored encrypted on the media ("index.enc.htm" stands for "index.htm"):
//
//   offset 0   10 bytes  "QUORVELENC" (ASCII, letter case ignored when read)
//   offset 10   4 bytes  length of the plain document, signed 32-bit little-endian
//   offset 14  n * 16    the plain document, AES-128 (FIPS-197) in ECB mode, each block on its own,
//                        the last block filled up with zero bytes
//
// The key is the first 16 bytes of the pass phrase. It ships with the program, so this format
// keeps documents from casual reading only; it is no protection against a determined reader.
// ECB keeps every block independent, which lets any byte range be decrypted without the rest.
#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quorvel {

inline constexpr std::string_view kEncryptedSignature = "QUORVELENC";
inline constexpr size_t kEncryptedLengthBytes = 4;
inline constexpr size_t kEncryptedHeaderBytes = kEncryptedSignature.size() + kEncryptedLengthBytes;
inline constexpr size_t kEncryptionBlockBytes = 16;
inline constexpr size_t kDocumentKeyBytes = 16;
// The length field is a signed 32-bit number.
inline constexpr uint64_t kMaxEncryptedDocumentBytes = 0x7FFFFFFF;

enum class TEncryptedDocumentError {
  Unreadable,         // the file cannot be opened or read
  NoSignature,        // shorter than the signature, or another signature
  ShortHeader,        // the signature without a whole length field
  InvalidBufferSize,  // the encrypted part is not a whole number of blocks
  InvalidLength,      // the length field is negative or larger than the encrypted part
  TooLarge,           // larger than the caller accepts (or than the format can describe)
};

class EEncryptedDocument : public std::runtime_error {
 public:
  EEncryptedDocument(TEncryptedDocumentError kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  TEncryptedDocumentError Kind() const { return kind_; }

 private:
  TEncryptedDocumentError kind_;
};

using TDocumentKey = std::array<unsigned char, kDocumentKeyBytes>;

// The first 16 bytes of the phrase; a shorter phrase is filled up with zero bytes.
TDocumentKey DocumentKeyFromPassPhrase(std::string_view passPhrase);

// The whole encrypted form of plain. Throws EEncryptedDocument (TooLarge) beyond the format's limit.
std::string EncryptDocument(std::string_view plain, const TDocumentKey& key);
// The plain document of an encrypted form held in memory. Throws EEncryptedDocument.
std::string DecryptDocument(std::string_view encrypted, const TDocumentKey& key);

// The file begins with the signature; any error gives false.
bool HasEncryptedSignature(const std::string& fileName);

// Random access to the plain bytes of one encrypted file. The header and sizes are checked when
// it opens; only the blocks a read touches are decrypted. Not shared between threads.
class TEncryptedDocumentReader {
 public:
  // Throws EEncryptedDocument. A FIFO or device is refused rather than waited on.
  TEncryptedDocumentReader(const std::string& fileName, const TDocumentKey& key);
  ~TEncryptedDocumentReader();
  TEncryptedDocumentReader(const TEncryptedDocumentReader&) = delete;
  TEncryptedDocumentReader& operator=(const TEncryptedDocumentReader&) = delete;

  // The plain document's length.
  uint64_t Size() const { return size_; }
  // Plain bytes from offset into out, at most count; returns how many (0 at the end). Throws
  // EEncryptedDocument when the file shrank or cannot be read.
  size_t Read(uint64_t offset, char* out, size_t count);
  // The whole plain document; TooLarge when it is longer than maxBytes.
  std::string ReadAll(uint64_t maxBytes = kMaxEncryptedDocumentBytes);

 private:
  class TBlockCipher;

  std::string fileName_;
  platform::UniqueFd fd_;
  uint64_t size_ = 0;
  std::unique_ptr<TBlockCipher> cipher_;
};

// The plain bytes first .. first + count - 1 of an encrypted file as a seekable stream (position 0
// is byte first); count nullopt means up to the end. Decrypts as it is read. Throws
// EEncryptedDocument when the file is not a readable encrypted document.
std::unique_ptr<std::istream> OpenDecryptedStream(const std::string& fileName, const TDocumentKey& key,
                                                  uint64_t first = 0, std::optional<uint64_t> count = std::nullopt);

}  // namespace quorvel
