#include "web/uEncryptedDocument.h"

#include <gtest/gtest.h>

#include <sstream>

#include "HandlerRequest.h"
#include "WebTestSupport.h"
#include "config/uIniWebServerSection.h"
#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "web/uMimeTypes.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uQuorvelSSIHandler.h"
#include "web/uServeEncrypted.h"
#include "web/uServeFile.h"

namespace quorvel {
namespace {

using webtest::PatternBytes;
using webtest::ScratchFolder;

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

TDocumentKey KeyFromHex(std::string_view hex) { return DocumentKeyFromPassPhrase(FromHex(hex)); }

std::string LengthField(int32_t length) {
  std::string field;
  for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>((static_cast<uint32_t>(length) >> shift) & 0xFF);
  return field;
}

std::string ReadStream(std::istream& stream) {
  std::ostringstream all;
  all << stream.rdbuf();
  return all.str();
}

const TDocumentKey kFipsKey = KeyFromHex("000102030405060708090a0b0c0d0e0f");

// FIPS-197 appendix C.1: the AES-128 example vector.
TEST(EncryptedDocument, EncryptsTheFips197ExampleBlock) {
  const std::string encrypted = EncryptDocument(FromHex("00112233445566778899aabbccddeeff"), kFipsKey);
  EXPECT_EQ(encrypted.substr(0, 10), "QUORVELENC");
  EXPECT_EQ(ToHex(encrypted.substr(10, 4)), "10000000");
  EXPECT_EQ(ToHex(encrypted.substr(14)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(ToHex(DecryptDocument(encrypted, kFipsKey)), "00112233445566778899aabbccddeeff");
}

TEST(EncryptedDocument, KeyIsTheFirstSixteenBytesOfThePassPhraseFilledWithZeros) {
  const TDocumentKey shortKey = DocumentKeyFromPassPhrase("abc");
  EXPECT_EQ(ToHex(std::string(shortKey.begin(), shortKey.end())), "61626300000000000000000000000000");
  const TDocumentKey longKey = DocumentKeyFromPassPhrase("0123456789abcdefIGNORED");
  EXPECT_EQ(std::string(longKey.begin(), longKey.end()), "0123456789abcdef");

  // The product's phrase: 48 printable characters with 4 blanks.
  const std::string phrase = TWebServerSection().EncryptionPassPhrase;
  EXPECT_EQ(phrase.size(), 48u);
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 4);
  EXPECT_TRUE(std::all_of(phrase.begin(), phrase.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
}

class EncryptedDocumentFiles : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
  const TDocumentKey key_ = DocumentKeyFromPassPhrase(TWebServerSection().EncryptionPassPhrase);
};

TEST_F(EncryptedDocumentFiles, RoundTripsInMemoryThroughTheReaderAndThroughTheStream) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{3 * 1024 * 1024 + 5}}) {
    SCOPED_TRACE(size);
    const std::string plain = PatternBytes(size);
    const std::string encrypted = EncryptDocument(plain, key_);
    EXPECT_EQ(encrypted.size(), kEncryptedHeaderBytes + (size + 15) / 16 * 16);
    EXPECT_EQ(DecryptDocument(encrypted, key_), plain);

    const std::string file = scratch_.Write("doc.enc.bin", encrypted);
    EXPECT_TRUE(HasEncryptedSignature(file));
    TEncryptedDocumentReader reader(file, key_);
    EXPECT_EQ(reader.Size(), size);
    EXPECT_EQ(reader.ReadAll(), plain);
    EXPECT_EQ(ReadStream(*OpenDecryptedStream(file, key_)), plain);
  }
}

TEST_F(EncryptedDocumentFiles, RangesAndSeeksDecryptOnlyTheBytesAsked) {
  const std::string plain = PatternBytes(200'000);
  const std::string file = scratch_.Write("range.enc.bin", EncryptDocument(plain, key_));
  struct TRange {
    uint64_t first, count;
  };
  for (const TRange range : {TRange{0, 1}, TRange{15, 2}, TRange{16, 16}, TRange{70'001, 65'600}, TRange{199'990, 10}}) {
    SCOPED_TRACE(range.first);
    auto stream = OpenDecryptedStream(file, key_, range.first, range.count);
    EXPECT_EQ(ReadStream(*stream), plain.substr(range.first, range.count));
  }

  auto stream = OpenDecryptedStream(file, key_, 100);
  stream->seekg(0, std::ios::end);
  EXPECT_EQ(static_cast<int64_t>(stream->tellg()), 199'900);
  stream->seekg(131'000);
  char bytes[40];
  stream->read(bytes, sizeof(bytes));
  EXPECT_EQ(std::string(bytes, sizeof(bytes)), plain.substr(131'100, 40));
  stream->seekg(-20, std::ios::cur);
  stream->read(bytes, 10);
  EXPECT_EQ(std::string(bytes, 10), plain.substr(131'120, 10));
}

TEST_F(EncryptedDocumentFiles, CorruptedFilesFailWithTheirReason) {
  using E = TEncryptedDocumentError;
  const std::string block = EncryptDocument("sixteen bytes!!!", key_).substr(kEncryptedHeaderBytes);
  struct TCase {
    const char* name;
    std::string bytes;
    std::optional<E> error;  // nullopt: decrypts to expected
    std::string expected;
  };
  const TCase cases[] = {
      {"empty", "", E::NoSignature, ""},
      {"shorter than the signature", "QUORV", E::NoSignature, ""},
      {"other signature", "QUORVELENX" + LengthField(16) + block, E::NoSignature, ""},
      {"signature without a whole length", std::string("QUORVELENC\x10\x00", 12), E::ShortHeader, ""},
      {"rest not whole blocks", "QUORVELENC" + LengthField(16) + block.substr(0, 15), E::InvalidBufferSize, ""},
      {"negative length", "QUORVELENC" + LengthField(-1) + block, E::InvalidLength, ""},
      {"length beyond the blocks", "QUORVELENC" + LengthField(17) + block, E::InvalidLength, ""},
      {"huge length", "QUORVELENC" + LengthField(0x7FFFFFFF) + block, E::InvalidLength, ""},
      {"length 5 of one block", "QUORVELENC" + LengthField(5) + block, std::nullopt, "sixte"},
      {"signature in lower case", "quorvelenc" + LengthField(16) + block, std::nullopt, "sixteen bytes!!!"},
      {"extra blocks after the length", "QUORVELENC" + LengthField(3) + block + block, std::nullopt, "six"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = scratch_.Write("case.enc.htm", c.bytes);
    EXPECT_EQ(HasEncryptedSignature(file), c.bytes.size() >= 10 && c.error != E::NoSignature);
    if (!c.error) {
      EXPECT_EQ(DecryptDocument(c.bytes, key_), c.expected);
      EXPECT_EQ(TEncryptedDocumentReader(file, key_).ReadAll(), c.expected);
      continue;
    }
    try {
      DecryptDocument(c.bytes, key_);
      ADD_FAILURE() << "decrypted in memory";
    } catch (const EEncryptedDocument& error) {
      EXPECT_EQ(error.Kind(), *c.error);
      if (*c.error == E::InvalidBufferSize) {
        EXPECT_STREQ(error.what(), "Invalid buffer size for decryption");
      }
    }
    try {
      TEncryptedDocumentReader reader(file, key_);
      ADD_FAILURE() << "opened as a file";
    } catch (const EEncryptedDocument& error) {
      EXPECT_EQ(error.Kind(), *c.error);
    }
  }
  EXPECT_FALSE(HasEncryptedSignature(scratch_.Path("missing.enc.htm")));
  EXPECT_FALSE(HasEncryptedSignature(scratch_.Path()));
  EXPECT_THROW(TEncryptedDocumentReader(scratch_.Path("missing.enc.htm"), key_), EEncryptedDocument);
  TEncryptedDocumentReader reader(scratch_.Write("big.enc.bin", EncryptDocument(PatternBytes(100), key_)), key_);
  EXPECT_THROW(reader.ReadAll(99), EEncryptedDocument);
}

// The blocks are plain AES-128-ECB without padding: "openssl enc -aes-128-ecb -K <hex> -nopad"
// makes and reads the same bytes.
class OpenSslInterop : public EncryptedDocumentFiles {
 protected:
  void SetUp() override {
    openssl_ = platform::SearchProgramInPath("openssl");
    if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
  }
  void RunOpenSsl(bool decrypt, const std::string& in, const std::string& out) {
    platform::ChildProcessOptions options;
    options.program = openssl_;
    options.arguments = {"enc", decrypt ? "-d" : "-e", "-aes-128-ecb", "-nopad", "-K",
                         ToHex(std::string(key_.begin(), key_.end())), "-in", in, "-out", out};
    options.output = platform::StreamMode::Null;
    platform::ChildProcess child;
    ASSERT_EQ(child.Start(options), 0);
    const auto status = child.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && status->exited && status->code == 0);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  std::string openssl_;
};

TEST_F(OpenSslInterop, FilesMadeByOpenSslDecryptAndOursDecryptWithOpenSsl) {
  for (const size_t size : {size_t{1}, size_t{16}, size_t{17}, size_t{1'000'003}}) {
    SCOPED_TRACE(size);
    const std::string plain = PatternBytes(size);
    std::string padded = plain;
    padded.resize((size + 15) / 16 * 16, '\0');

    RunOpenSsl(false, scratch_.Write("padded.bin", padded), scratch_.Path("body.bin"));
    const std::string made = "QUORVELENC" + LengthField(static_cast<int32_t>(size)) + ReadFile(scratch_.Path("body.bin"));
    EXPECT_EQ(made, EncryptDocument(plain, key_));
    EXPECT_EQ(TEncryptedDocumentReader(scratch_.Write("made.enc.bin", made), key_).ReadAll(), plain);

    const std::string ours = EncryptDocument(plain, key_);
    RunOpenSsl(true, scratch_.Write("ours.bin", ours.substr(kEncryptedHeaderBytes)), scratch_.Path("back.bin"));
    EXPECT_EQ(ReadFile(scratch_.Path("back.bin")), padded);
  }
}

// The dispatcher's answer for a document stored only encrypted.
class ServeEncryptedTest : public EncryptedDocumentFiles {
 protected:
  TQuorvelHTTPRequestInfo Request(const std::string& document, const std::string& range = "") {
    TQuorvelHTTPRequestInfo request;
    request.Command = "GET";
    request.Document = document;
    if (!range.empty()) request.RawHeaders.Add("Range", range);
    return request;
  }
  // The dispatcher's call for the encrypted file: the request object carries its path.
  void Serve(webtest::THandlerRequest& call, const std::string& encryptedFile, TResponseProcessor* ssi) {
    call.Web.Resolved.EncryptedPath = encryptedFile;
    ServeEncrypted(call.Web, TFileServing{mime_, ssi}, key_);
  }
  TMimeTable mime_;
};

TEST_F(ServeEncryptedTest, AnswersWholeDocumentsAndByteRangesOverThePlainBytes) {
  const std::string plain = PatternBytes(1000);
  const std::string file = scratch_.Write("data.enc.txt", EncryptDocument(plain, key_));
  struct TCase {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const TCase cases[] = {
      {"", 200, plain, ""},
      {"bytes=0-", 200, plain, "bytes 0-999/1000"},
      {"bytes=100-199", 206, plain.substr(100, 100), "bytes 100-199/1000"},
      {"bytes=-10", 206, plain.substr(990), "bytes 990-999/1000"},
      {"bytes=995-", 206, plain.substr(995), "bytes 995-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.range);
    webtest::THandlerRequest call(Request("/data.txt", c.range));
    const TQuorvelHTTPResponseInfo& response = call.Response;
    Serve(call, file, nullptr);
    EXPECT_EQ(response.ResponseNo(), c.status);
    EXPECT_EQ(response.ContentType, mime_.Lookup("x.txt"));
    EXPECT_TRUE(response.ContentText.empty());
    EXPECT_EQ(response.ContentLength, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(response.ContentStream ? ReadStream(*response.ContentStream) : "", c.body);
    const std::string* contentRange = response.CustomHeaders.Find("Content-Range");
    EXPECT_EQ(contentRange ? *contentRange : "", c.contentRange);
  }
}

TEST_F(ServeEncryptedTest, HtmlGoesThroughTheIncludeProcessorOnceAndAFileWithoutSignatureIsNotFound) {
  TQuorvelSSIHandler ssi;
  ssi.HandledMimeTypes.insert("text/html");
  ssi.SetDocumentRoot(scratch_.Path());
  const std::string page = "<p><!--#echo var=\"DOCUMENT_URI\" --></p>";
  const std::string file = scratch_.Write("index.enc.htm", EncryptDocument(page, key_));

  TQuorvelHTTPRequestInfo request = Request("/index.htm", "bytes=3-5");
  request.Document = "/index.htm<!--#echo var=\"DOCUMENT_NAME\" -->";
  webtest::THandlerRequest call(request);
  TQuorvelHTTPResponseInfo& response = call.Response;
  Serve(call, file, &ssi);
  ssi.ProcessResponse(request, response);  // what the request loop does with every HTML answer
  EXPECT_EQ(response.ResponseNo(), 200);
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(ReadStream(*response.ContentStream), "<p>" + request.Document + "</p>");
  EXPECT_EQ(response.ContentLength, static_cast<int64_t>(7 + request.Document.size()));

  const std::string plainFile = scratch_.Write("plain.enc.htm", page);
  webtest::THandlerRequest notFound(Request("/plain.htm"));
  try {
    Serve(notFound, plainFile, &ssi);
    ADD_FAILURE() << "served a file without the signature";
  } catch (const EEncryptedDocument& error) {
    EXPECT_STREQ(error.what(), "Error 404: file not found");
  }
  const std::string broken = scratch_.Write("broken.enc.htm", "QUORVELENC" + LengthField(4) + "short");
  webtest::THandlerRequest brokenCall(Request("/broken.htm"));
  EXPECT_THROW(Serve(brokenCall, broken, nullptr), EEncryptedDocument);
}

}  // namespace
}  // namespace quorvel
