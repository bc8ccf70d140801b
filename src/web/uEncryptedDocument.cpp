/*
 * Writes and reads the encrypted document format. EncryptDocument and DecryptDocument work on
 * whole buffers in memory. TEncryptedDocumentReader checks a file's header once through
 * CheckHeader, then decrypts only the blocks each Read touches, using positioned reads so calls
 * share no file offset. TDecryptedStreamBuf puts a buffered, seekable std::streambuf over one
 * reader, limited to a byte range, and OpenDecryptedStream wraps it in an istream. All cipher work
 * goes through TAesEcb, an OpenSSL AES-128-ECB context with padding turned off.
 */
#include "web/uEncryptedDocument.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <streambuf>
#include <vector>

#include "platform/RegularFile.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

// Blocks are read and decrypted this many bytes at a time (a multiple of the block size).
constexpr size_t kChunkBytes = 64 * 1024;
// Every chunk boundary must fall on a block boundary, and Read's block arithmetic depends on that.
static_assert(kChunkBytes % kEncryptionBlockBytes == 0);

constexpr std::string_view kInvalidBufferSize = "Invalid buffer size for decryption";

// AES-128 in ECB mode without padding: the format fills the last block itself.
class TAesEcb {
 public:
  TAesEcb(const TDocumentKey& key, bool encrypt) : context_(EVP_CIPHER_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    if (EVP_CipherInit_ex(context_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      // The constructor frees the context itself, because the destructor does not run when a
      // constructor throws.
      EVP_CIPHER_CTX_free(context_);
      throw std::runtime_error("The AES-128 cipher is not available");
    }
    // Without padding, EVP_CipherUpdate emits exactly as many bytes as it receives, which is the
    // equality Blocks checks.
    EVP_CIPHER_CTX_set_padding(context_, 0);
  }
  ~TAesEcb() { EVP_CIPHER_CTX_free(context_); }
  TAesEcb(const TAesEcb&) = delete;
  TAesEcb& operator=(const TAesEcb&) = delete;

  // bytes is a multiple of the block size; in and out do not overlap.
  void Blocks(const unsigned char* in, unsigned char* out, size_t bytes) {
    while (bytes > 0) {
      // Splitting into chunks keeps each length within the int that EVP_CipherUpdate takes.
      const size_t part = std::min(bytes, kChunkBytes);
      int written = 0;
      if (EVP_CipherUpdate(context_, out, &written, in, static_cast<int>(part)) != 1 ||
          static_cast<size_t>(written) != part)
        throw std::runtime_error("AES-128 block operation failed");
      in += part;
      out += part;
      bytes -= part;
    }
  }

 private:
  EVP_CIPHER_CTX* context_;
};

bool HasSignature(std::string_view bytes) {
  return bytes.size() >= kEncryptedSignature.size() && SameText(bytes.substr(0, kEncryptedSignature.size()), kEncryptedSignature);
}

int32_t ReadLengthField(const unsigned char* field) {
  // The bytes are little-endian, so 10 00 00 00 gives 16. A set top bit in the last byte makes the
  // value negative after the cast.
  const uint32_t value = static_cast<uint32_t>(field[0]) | (static_cast<uint32_t>(field[1]) << 8) |
                         (static_cast<uint32_t>(field[2]) << 16) | (static_cast<uint32_t>(field[3]) << 24);
  return static_cast<int32_t>(value);
}

// The checks of the header against the size of the encrypted part; returns the plain length.
uint64_t CheckHeader(std::string_view header, uint64_t encryptedBytes) {
  // The order of these checks picks the error for a short file. A 12-byte file that starts with
  // the signature is ShortHeader; a 12-byte file that does not is NoSignature.
  if (!HasSignature(header))
    throw EEncryptedDocument(TEncryptedDocumentError::NoSignature, "Not an encrypted document (no signature)");
  if (header.size() < kEncryptedHeaderBytes)
    throw EEncryptedDocument(TEncryptedDocumentError::ShortHeader, "The encrypted document ends inside its header");
  // For example, 33 encrypted bytes fail here, while 32 pass and allow any length from 0 to 32.
  if (encryptedBytes % kEncryptionBlockBytes != 0)
    throw EEncryptedDocument(TEncryptedDocumentError::InvalidBufferSize, std::string(kInvalidBufferSize));
  const int32_t length =
      ReadLengthField(reinterpret_cast<const unsigned char*>(header.data()) + kEncryptedSignature.size());
  // A length beyond the blocks would have to be made up; a negative one means nothing at all.
  if (length < 0 || static_cast<uint64_t>(length) > encryptedBytes)
    throw EEncryptedDocument(TEncryptedDocumentError::InvalidLength,
                             "Invalid document length " + std::to_string(length) + " for " +
                                 std::to_string(encryptedBytes) + " encrypted bytes");
  return static_cast<uint64_t>(length);
}

EEncryptedDocument Unreadable(const std::string& fileName, int code) {
  return EEncryptedDocument(TEncryptedDocumentError::Unreadable, "Cannot read " + fileName + ": " + std::strerror(code));
}

platform::UniqueFd OpenEncryptedFile(const std::string& fileName, uint64_t& size) {
  platform::RegularFile file;
  // A nonzero result is an errno value, which Unreadable turns into a message.
  if (const int error = platform::OpenRegularFile(fileName, file)) throw Unreadable(fileName, error);
  // The size is taken once at open. A file that shrinks later shows up as a failed read.
  size = static_cast<uint64_t>(file.Info.st_size);
  return std::move(file.Fd);
}

// Reads exactly count bytes at offset; false when the file ends first.
bool ReadExactly(int fd, uint64_t offset, char* out, size_t count) {
  while (count > 0) {
    // pread leaves the descriptor's offset untouched. EINTR is retried, and end of file or any
    // other error gives false.
    const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

TDocumentKey DocumentKeyFromPassPhrase(std::string_view passPhrase) {
  TDocumentKey key{};
  std::copy_n(passPhrase.begin(), std::min(passPhrase.size(), key.size()), key.begin());
  return key;
}

std::string EncryptDocument(std::string_view plain, const TDocumentKey& key) {
  if (plain.size() > kMaxEncryptedDocumentBytes)
    throw EEncryptedDocument(TEncryptedDocumentError::TooLarge, "The document is larger than the format allows (" +
                                                                    std::to_string(kMaxEncryptedDocumentBytes) +
                                                                    " bytes)");
  // The plain text is rounded up to whole blocks. For example, 20 bytes give 2 blocks, making a
  // 46-byte result with the 14-byte header. An empty document gives only the header.
  const size_t blocks = (plain.size() + kEncryptionBlockBytes - 1) / kEncryptionBlockBytes;
  std::string padded(blocks * kEncryptionBlockBytes, '\0');
  std::copy(plain.begin(), plain.end(), padded.begin());

  std::string result(kEncryptedSignature);
  const uint32_t length = static_cast<uint32_t>(plain.size());
  // The length is written least significant byte first, the order ReadLengthField reads.
  for (int shift = 0; shift < 32; shift += 8) result += static_cast<char>((length >> shift) & 0xFF);
  result.resize(kEncryptedHeaderBytes + padded.size());
  TAesEcb(key, true).Blocks(reinterpret_cast<const unsigned char*>(padded.data()),
                            reinterpret_cast<unsigned char*>(result.data() + kEncryptedHeaderBytes), padded.size());
  return result;
}

std::string DecryptDocument(std::string_view encrypted, const TDocumentKey& key) {
  // Input shorter than the header leaves the body empty, and CheckHeader then reports NoSignature
  // or ShortHeader.
  const std::string_view header = encrypted.substr(0, std::min(encrypted.size(), kEncryptedHeaderBytes));
  const std::string_view body = encrypted.substr(header.size());
  const uint64_t length = CheckHeader(header, body.size());
  std::string plain(body.size(), '\0');
  TAesEcb(key, false).Blocks(reinterpret_cast<const unsigned char*>(body.data()),
                             reinterpret_cast<unsigned char*>(plain.data()), body.size());
  // Truncating to the header's length drops the zero fill of the last block.
  plain.resize(length);
  return plain;
}

bool HasEncryptedSignature(const std::string& fileName) {
  try {
    uint64_t size = 0;
    const platform::UniqueFd fd = OpenEncryptedFile(fileName, size);
    std::string head(kEncryptedSignature.size(), '\0');
    // Only the signature is read, so a file with a damaged length field or body still gives true.
    return ReadExactly(fd.Get(), 0, head.data(), head.size()) && HasSignature(head);
  } catch (const std::exception&) {
    return false;
  }
}

// This is the decrypting cipher under a name the header can forward-declare, while TAesEcb itself
// stays local to this file.
class TEncryptedDocumentReader::TBlockCipher : public TAesEcb {
 public:
  explicit TBlockCipher(const TDocumentKey& key) : TAesEcb(key, false) {}
};

TEncryptedDocumentReader::TEncryptedDocumentReader(const std::string& fileName, const TDocumentKey& key)
    : fileName_(fileName), cipher_(std::make_unique<TBlockCipher>(key)) {
  uint64_t fileSize = 0;
  fd_ = OpenEncryptedFile(fileName, fileSize);
  // A file shorter than the header is read as far as it goes, so CheckHeader reports the format
  // error rather than a read failure. header.size() never exceeds fileSize, so the subtraction
  // cannot wrap.
  std::string header(static_cast<size_t>(std::min<uint64_t>(fileSize, kEncryptedHeaderBytes)), '\0');
  if (!ReadExactly(fd_.Get(), 0, header.data(), header.size())) throw Unreadable(fileName, EIO);
  size_ = CheckHeader(header, fileSize - header.size());
}

TEncryptedDocumentReader::~TEncryptedDocumentReader() = default;

size_t TEncryptedDocumentReader::Read(uint64_t offset, char* out, size_t count) {
  if (offset >= size_ || count == 0) return 0;
  // The count is clamped to the plain length, so the zero fill past size_ is never copied out.
  count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  std::vector<unsigned char> encrypted;
  std::vector<unsigned char> plain;
  size_t done = 0;
  while (done < count) {
    const uint64_t position = offset + done;
    // Example: offset 20 with count 10 gives block 1, skip 4 and wanted 10. One 16-byte block is
    // read at file offset 30, and bytes 4 to 13 of its plain text are copied.
    const uint64_t firstBlock = position / kEncryptionBlockBytes;
    const uint64_t skip = position - firstBlock * kEncryptionBlockBytes;
    // skip + wanted never exceeds kChunkBytes, so each pass decrypts at most one chunk. After the
    // first pass the position is block-aligned and skip is 0.
    const uint64_t wanted = std::min<uint64_t>(count - done, kChunkBytes - skip);
    const size_t blockBytes =
        static_cast<size_t>((skip + wanted + kEncryptionBlockBytes - 1) / kEncryptionBlockBytes * kEncryptionBlockBytes);
    encrypted.resize(blockBytes);
    plain.resize(blockBytes);
    // A short read here means the file shrank after its header was checked.
    if (!ReadExactly(fd_.Get(), kEncryptedHeaderBytes + firstBlock * kEncryptionBlockBytes,
                     reinterpret_cast<char*>(encrypted.data()), blockBytes))
      throw Unreadable(fileName_, EIO);
    cipher_->Blocks(encrypted.data(), plain.data(), blockBytes);
    std::memcpy(out + done, plain.data() + skip, static_cast<size_t>(wanted));
    done += static_cast<size_t>(wanted);
  }
  return done;
}

std::string TEncryptedDocumentReader::ReadAll(uint64_t maxBytes) {
  if (size_ > maxBytes)
    throw EEncryptedDocument(TEncryptedDocumentError::TooLarge, "The document is larger than " +
                                                                    std::to_string(maxBytes) + " bytes");
  std::string plain(static_cast<size_t>(size_), '\0');
  Read(0, plain.data(), plain.size());
  return plain;
}

namespace {

// Decrypts on demand; seeks are answered from the block map, so a range costs only its blocks.
class TDecryptedStreamBuf : public std::streambuf {
 public:
  TDecryptedStreamBuf(const std::string& fileName, const TDocumentKey& key, uint64_t first,
                      std::optional<uint64_t> count)
      : reader_(fileName, key), buffer_(kChunkBytes) {
    // The range is clamped to the document. With Size 100, first 150 gives first_ 100 and count_
    // 0, so the stream is at its end at once. First 40 with count 100 gives count_ 60.
    first_ = std::min(first, reader_.Size());
    count_ = std::min(count.value_or(reader_.Size()), reader_.Size() - first_);
    // An empty get area makes the first read call underflow.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
  }

 protected:
  int_type underflow() override {
    const uint64_t position = Position();
    // Positions are relative to first_. Each refill reads up to one buffer's worth from that
    // point.
    if (position >= count_) return traits_type::eof();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), count_ - position));
    const size_t got = reader_.Read(first_ + position, buffer_.data(), want);
    bufferStart_ = position;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

  std::streamsize showmanyc() override {
    const uint64_t position = Position();
    // At the end this returns -1, meaning no more input. Otherwise the whole rest of the range
    // counts as available.
    return position >= count_ ? -1 : static_cast<std::streamsize>(count_ - position);
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
    if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
    const int64_t base = direction == std::ios_base::beg   ? 0
                         : direction == std::ios_base::cur ? static_cast<int64_t>(Position())
                                                           : static_cast<int64_t>(count_);
    return seekpos(pos_type(off_type(base + offset)), which);
  }

  pos_type seekpos(pos_type target, std::ios_base::openmode which) override {
    const off_type position = off_type(target);
    // Only input positions from 0 up to and including count_ are accepted.
    if ((which & std::ios_base::in) == 0 || position < 0 || static_cast<uint64_t>(position) > count_)
      return pos_type(off_type(-1));
    const uint64_t wanted = static_cast<uint64_t>(position);
    const uint64_t held = static_cast<uint64_t>(egptr() - eback());
    // A target inside the held bytes, or just past them, only moves the get pointer. Any other
    // target empties the buffer and sets bufferStart_ to the target, so Position() reports it and
    // the next underflow reads from there.
    if (wanted >= bufferStart_ && wanted <= bufferStart_ + held) {
      setg(eback(), eback() + (wanted - bufferStart_), egptr());
    } else {
      bufferStart_ = wanted;
      setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    return target;
  }

 private:
  // This is the stream position of the next byte to hand out.
  uint64_t Position() const { return bufferStart_ + static_cast<uint64_t>(gptr() - eback()); }

  TEncryptedDocumentReader reader_;
  std::vector<char> buffer_;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  uint64_t bufferStart_ = 0;  // stream position of buffer_[0]
};

class TDecryptedStream : public std::istream {
 public:
  TDecryptedStream(const std::string& fileName, const TDocumentKey& key, uint64_t first, std::optional<uint64_t> count)
      : std::istream(nullptr), buffer_(fileName, key, first, count) {
    rdbuf(&buffer_);
  }

 private:
  TDecryptedStreamBuf buffer_;
};

}  // namespace

std::unique_ptr<std::istream> OpenDecryptedStream(const std::string& fileName, const TDocumentKey& key, uint64_t first,
                                                  std::optional<uint64_t> count) {
  // Errors from opening and checking the file propagate from here.
  return std::make_unique<TDecryptedStream>(fileName, key, first, count);
}

}  // namespace quorvel
