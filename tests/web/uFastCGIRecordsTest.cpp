/*
 * Checks the FastCGI record encoder and response decoder against the protocol's byte layout,
 * reading and writing records by hand rather than through the code under test. SplitRecords parses
 * what the encoder produced and checks its padding. WorkerRecord and EndRecord build worker bytes
 * with any padding or version. Decode feeds those bytes to a decoder in slices of a chosen size
 * and collects what its stdout and stderr callbacks receive. The cases cover padding, cutting a
 * stream into records, name-value length bytes, the request head, decoding under every split,
 * decoder errors, and that the decoder keeps no whole record in memory.
 */
#include "web/uFastCGIRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using fastcgi::TRecordType;

// One record read back by hand, as the FastCGI protocol lays it out (not through the decoder).
struct TRawRecord {
  int version = 0;
  int type = 0;
  int requestId = 0;
  std::string content;
  // Number of padding bytes the header announced.
  size_t padding = 0;
};

// Walks records back to back: an 8-byte header, then content and padding whose lengths the header
// gives. Each padding byte must be zero and the walk must end exactly at the end of wire. Failures
// are reported without stopping the test.
std::vector<TRawRecord> SplitRecords(const std::string& wire) {
  std::vector<TRawRecord> records;
  size_t at = 0;
  while (at < wire.size()) {
    EXPECT_GE(wire.size() - at, 8u) << "a record header cut short";
    // A header cut short ends the walk instead of reading past the string.
    if (wire.size() - at < 8) break;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(wire[at + i]); };
    TRawRecord record;
    record.version = byte(0);
    record.type = byte(1);
    record.requestId = (byte(2) << 8) | byte(3);
    const size_t length = (static_cast<size_t>(byte(4)) << 8) | byte(5);
    record.padding = byte(6);
    record.content = wire.substr(at + 8, length);
    EXPECT_EQ(wire.substr(at + 8 + length, record.padding), std::string(record.padding, '\0'));
    at += 8 + length + record.padding;
    records.push_back(std::move(record));
  }
  // If a header claimed more content than remained, at passes wire.size() and this check fails.
  EXPECT_EQ(at, wire.size());
  return records;
}

// Each value is cut to one char, so 0x80 and 128 both give the byte 0x80.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A record as a worker might send it, with any padding (the encoder always pads to 8).
std::string WorkerRecord(int type, int requestId, const std::string& content, size_t padding = 0, int version = 1) {
  // Header: version, type, request id and content length each high byte first, padding length, and
  // a reserved zero. Padding is filled with 'p' instead of zero, so a decoder that looked at it
  // would show.
  std::string record = Bytes({version, type, requestId >> 8, requestId & 0xFF, static_cast<int>(content.size() >> 8),
                              static_cast<int>(content.size() & 0xFF), static_cast<int>(padding), 0});
  return record + content + std::string(padding, 'p');
}

// Content of an end-request record: the application status as four bytes high first, then the
// protocol status and three reserved zeros.
std::string EndRecord(uint32_t appStatus, int protocolStatus, int requestId = 1) {
  return WorkerRecord(3, requestId,
                      Bytes({static_cast<int>(appStatus >> 24), static_cast<int>((appStatus >> 16) & 0xFF),
                             static_cast<int>((appStatus >> 8) & 0xFF), static_cast<int>(appStatus & 0xFF),
                             protocolStatus, 0, 0, 0}));
}

TEST(FastCGIRecordsTest, RecordsArePaddedToEightBytes) {
  struct Case {
    size_t contentBytes;
    size_t padding;
  };
  // Padding brings each record to a multiple of 8: 1 byte of content needs 7, 9 needs 7, 65535
  // needs 1, and 0, 8 and 65528 need none.
  const Case cases[] = {{0, 0}, {1, 7}, {7, 1}, {8, 0}, {9, 7}, {65528, 0}, {65535, 1}};
  for (const Case& c : cases) {
    std::string wire;
    const std::string content(c.contentBytes, 'x');
    AppendFastCGIRecord(wire, TRecordType::Stdin, 0x1234, content);
    const auto records = SplitRecords(wire);
    ASSERT_EQ(records.size(), 1u) << c.contentBytes;
    EXPECT_EQ(records[0].version, 1);
    EXPECT_EQ(records[0].type, 5);
    EXPECT_EQ(records[0].requestId, 0x1234);
    EXPECT_EQ(records[0].content, content);
    EXPECT_EQ(records[0].padding, c.padding) << c.contentBytes;
    EXPECT_EQ(wire.size() % 8, 0u);
  }
  std::string wire;
  // 65536 bytes cannot be described by the two-byte length field, so the encoder must throw.
  EXPECT_THROW(AppendFastCGIRecord(wire, TRecordType::Stdin, 1, std::string(65536, 'x')), std::length_error);
}

TEST(FastCGIRecordsTest, StreamsAreCutIntoRecordsThatHoldEveryByteOnce) {
  // Sizes at and just past kStreamPieceBytes and 64 KiB, and several records' worth with a
  // remainder.
  for (size_t size : {size_t{0}, size_t{1}, fastcgi::kStreamPieceBytes, fastcgi::kStreamPieceBytes + 1, size_t{65536},
                      size_t{3 * 65536 + 5}}) {
    std::string data(size, '\0');
    // A position-dependent pattern, so a duplicated, lost or reordered piece changes the joined
    // bytes.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 251);
    std::string wire;
    AppendFastCGIStream(wire, TRecordType::Stdin, 1, data);
    AppendFastCGIStreamEnd(wire, TRecordType::Stdin, 1);
    const auto records = SplitRecords(wire);
    ASSERT_FALSE(records.empty());
    std::string joined;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
      EXPECT_FALSE(records[i].content.empty()) << "an empty record would end the stream early";
      EXPECT_LE(records[i].content.size(), 65535u);
      joined += records[i].content;
    }
    // AppendFastCGIStreamEnd supplies this final empty record, even after an empty stream.
    EXPECT_TRUE(records.back().content.empty()) << size;
    EXPECT_EQ(joined, data) << size;
  }
}

TEST(FastCGIRecordsTest, NamesAndValuesTakeOneOrFourLengthBytes) {
  struct Case {
    size_t nameBytes, valueBytes;
    std::string lengths;  // the bytes before the name
  };
  // A length below 128 takes one byte; from 128 on it takes four, high byte first with the top bit
  // set. For example, 300 is 0x12C, written 0x80 0 1 44, and 70000 is 0x11170, written 0x80 1 0x11
  // 0x70.
  const Case cases[] = {
      {1, 0, Bytes({1, 0})},
      {127, 127, Bytes({127, 127})},
      {128, 1, Bytes({0x80, 0, 0, 128, 1})},
      {3, 300, Bytes({3, 0x80, 0, 1, 44})},
      {70000, 70000, Bytes({0x80, 1, 0x11, 0x70, 0x80, 1, 0x11, 0x70})},
  };
  for (const Case& c : cases) {
    const std::string name(c.nameBytes, 'N');
    const std::string value(c.valueBytes, 'v');
    std::string wire;
    AppendFastCGINameValue(wire, name, value);
    EXPECT_EQ(wire.substr(0, c.lengths.size()), c.lengths) << c.nameBytes << "/" << c.valueBytes;
    EXPECT_EQ(wire.size(), c.lengths.size() + c.nameBytes + c.valueBytes);
    std::vector<std::pair<std::string, std::string>> pairs;
    ASSERT_TRUE(ParseFastCGINameValues(wire, pairs));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, name);
    EXPECT_EQ(pairs[0].second, value);
    std::vector<std::pair<std::string, std::string>> cut;
    // With its last byte missing, the data must be rejected.
    EXPECT_FALSE(ParseFastCGINameValues(std::string_view(wire).substr(0, wire.size() - 1), cut));
  }
}

TEST(FastCGIRecordsTest, RequestHeadOpensAResponderRequestWithItsVariables) {
  const std::string bigValue(100000, 'b');  // the Params stream takes two records
  const std::vector<std::string> variables = {"SCRIPT_FILENAME=/srv/www/a.php", "QUERY_STRING=a=1&b=2",
                                              "EMPTY=", "no equals sign", "=no name", "BIG=" + bigValue};
  for (bool keep : {true, false}) {
    const auto records = SplitRecords(FastCGIRequestHead(variables, keep));
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0].type, 1);
    EXPECT_EQ(records[0].requestId, 1);
    // Begin-request content: role 1 as two bytes, then the flags byte with bit 0 set only when the
    // connection is kept, then five reserved zeros.
    EXPECT_EQ(records[0].content, Bytes({0, 1, keep ? 1 : 0, 0, 0, 0, 0, 0}));
    std::string params;
    for (size_t i = 1; i < records.size(); ++i) {
      EXPECT_EQ(records[i].type, 4);
      params += records[i].content;
    }
    EXPECT_TRUE(records.back().content.empty()) << "the Params stream must be ended";
    std::vector<std::pair<std::string, std::string>> pairs;
    ASSERT_TRUE(ParseFastCGINameValues(params, pairs));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"SCRIPT_FILENAME", "/srv/www/a.php"}, {"QUERY_STRING", "a=1&b=2"}, {"EMPTY", ""}, {"BIG", bigValue}};
    EXPECT_EQ(pairs, expected);
  }
}

// What the decoder made of one worker's bytes.
struct TDecoded {
  std::string stdoutText;
  std::string stderrText;
  bool ended = false;
  TFastCGIDecodeError error = TFastCGIDecodeError::None;
  uint32_t appStatus = 0;
  fastcgi::TProtocolStatus protocolStatus = fastcgi::TProtocolStatus::RequestComplete;
  // Sum of what each Feed call reported taking.
  size_t used = 0;
};

// Feeds wire in slices of pieceBytes and stops at the first slice the decoder does not take whole,
// as happens after the end record or an error.
TDecoded Decode(const std::string& wire, size_t pieceBytes) {
  TDecoded decoded;
  TFastCGIResponseDecoder decoder(
      [&](std::string_view data) { decoded.stdoutText.append(data); },
      [&](std::string_view data) { decoded.stderrText.append(data); });
  for (size_t at = 0; at < wire.size(); at += pieceBytes) {
    const std::string_view piece = std::string_view(wire).substr(at, pieceBytes);
    const size_t used = decoder.Feed(piece);
    decoded.used += used;
    if (used < piece.size()) break;
  }
  decoded.ended = decoder.Ended();
  decoded.error = decoder.Error();
  decoded.appStatus = decoder.AppStatus();
  decoded.protocolStatus = decoder.ProtocolStatus();
  return decoded;
}

TEST(FastCGIRecordsTest, DecoderTakesWhatAWorkerSendsInAnyPieces) {
  const std::string big(70000, 'B');
  const std::string tail = "unrelated bytes after the end";
  struct Case {
    std::string name;
    std::string wire;
    std::string stdoutText, stderrText;
    bool ended;
    TFastCGIDecodeError error;
    uint32_t appStatus = 0;
    int protocolStatus = 0;
    size_t unused = 0;  // bytes at the end the decoder must leave
  };
  // Management records with request id 0 must be skipped. In the cut record, 11 bytes are the
  // header plus abc; content already received is handed on, with neither end nor error. Error
  // cases keep the output handed on before the bad record, such as x from request 1 before request
  // 2 appears.
  const Case cases[] = {
      {"padded stdout and an end", WorkerRecord(6, 1, "Status: 200\r\n\r\nhi", 6) + WorkerRecord(6, 1, "") + EndRecord(0, 0),
       "Status: 200\r\n\r\nhi", "", true, TFastCGIDecodeError::None},
      {"largest padding", WorkerRecord(6, 1, "a", 255) + WorkerRecord(6, 1, "b", 255) + EndRecord(7, 0), "ab", "", true,
       TFastCGIDecodeError::None, 7},
      {"stderr between stdout", WorkerRecord(6, 1, "one") + WorkerRecord(7, 1, "warn 1\n", 1) + WorkerRecord(6, 1, "two") +
       WorkerRecord(7, 1, "warn 2\n") + EndRecord(0, 0),
       "onetwo", "warn 1\nwarn 2\n", true, TFastCGIDecodeError::None},
      {"64 KiB and more in full records", WorkerRecord(6, 1, big.substr(0, 65535), 1) + WorkerRecord(6, 1, big.substr(65535), 3) +
       EndRecord(0, 0),
       big, "", true, TFastCGIDecodeError::None},
      {"management records are skipped", WorkerRecord(10, 0, "FCGI_MPXS_CONNS0", 0) + WorkerRecord(11, 0, Bytes({99, 0, 0, 0, 0, 0, 0, 0})) +
       WorkerRecord(6, 1, "x") + EndRecord(0, 0),
       "x", "", true, TFastCGIDecodeError::None},
      {"overloaded worker", EndRecord(0, 2), "", "", true, TFastCGIDecodeError::None, 0, 2},
      {"application status", WorkerRecord(6, 1, "x") + EndRecord(0x01020304, 0), "x", "", true, TFastCGIDecodeError::None,
       0x01020304},
      {"bytes after the end stay", EndRecord(0, 0) + tail, "", "", true, TFastCGIDecodeError::None, 0, 0, tail.size()},
      {"cut in a record", WorkerRecord(6, 1, "abcdef").substr(0, 11), "abc", "", false, TFastCGIDecodeError::None},
      {"version 2", WorkerRecord(6, 1, "x", 0, 2), "", "", false, TFastCGIDecodeError::BadVersion},
      {"another request", WorkerRecord(6, 1, "x") + WorkerRecord(6, 2, "y"), "x", "", false,
       TFastCGIDecodeError::OtherRequest},
      {"short end record", WorkerRecord(3, 1, "1234"), "", "", false, TFastCGIDecodeError::BadEndRecord},
      {"long end record", WorkerRecord(3, 1, std::string(65535, 'e')), "", "", false, TFastCGIDecodeError::BadEndRecord},
      {"a record a worker never sends", WorkerRecord(4, 1, "A=1"), "", "", false, TFastCGIDecodeError::UnexpectedType},
      {"unknown type", WorkerRecord(200, 1, "x"), "", "", false, TFastCGIDecodeError::UnexpectedType},
  };
  for (const Case& c : cases) {
    // All at once (one more than the size), byte by byte, in threes and in 4096-byte pieces; every
    // split must give the same result.
    for (size_t pieceBytes : {c.wire.size() + 1, size_t{1}, size_t{3}, size_t{4096}}) {
      const TDecoded decoded = Decode(c.wire, pieceBytes);
      const std::string where = c.name + ", pieces of " + std::to_string(pieceBytes);
      EXPECT_EQ(decoded.stdoutText, c.stdoutText) << where;
      EXPECT_EQ(decoded.stderrText, c.stderrText) << where;
      EXPECT_EQ(decoded.ended, c.ended) << where;
      EXPECT_EQ(decoded.error, c.error) << where;
      // Status values mean something only after an end record.
      if (c.ended) {
        EXPECT_EQ(decoded.appStatus, c.appStatus) << where;
        EXPECT_EQ(static_cast<int>(decoded.protocolStatus), c.protocolStatus) << where;
      }
      // After an error the count is not checked, so it is compared only in clean cases. With
      // trailing bytes, the count must exclude exactly those bytes.
      if (c.error == TFastCGIDecodeError::None) {
        EXPECT_EQ(decoded.used, c.wire.size() - c.unused) << where;
      }
    }
  }
}

TEST(FastCGIRecordsTest, DecoderHoldsNoRecordWhole) {
  // A hostile worker's largest records, fed a byte at a time: each byte of content is handed on
  // as it arrives, so nothing of a record is kept however large or many they are.
  const std::string content(65535, 'C');
  // 65535 bytes of content and 255 of padding, the most a header can announce: 65798 bytes per
  // record.
  const std::string record = WorkerRecord(6, 1, content, 255);
  size_t handedOn = 0;
  size_t largestPiece = 0;
  TFastCGIResponseDecoder decoder(
      [&](std::string_view data) {
        handedOn += data.size();
        largestPiece = std::max(largestPiece, data.size());
      },
      nullptr);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < record.size(); ++i) {
      ASSERT_EQ(decoder.Feed(std::string_view(record).substr(i, 1)), 1u);
      // Content begins at byte 8, so after feeding byte i the content handed on is i - 7, e.g. 1
      // after byte 8. It is capped at 65535 once the padding starts.
      const size_t contentSoFar = std::min(content.size(), i >= 8 ? i - 7 : 0);
      ASSERT_EQ(handedOn, round * content.size() + contentSoFar) << "byte " << i << " of round " << round;
    }
    EXPECT_TRUE(decoder.AtRecordBoundary());
  }
  // Every piece handed on was one byte, so nothing was gathered before being passed along.
  EXPECT_EQ(largestPiece, 1u);
  EXPECT_FALSE(decoder.Ended());
  EXPECT_EQ(decoder.Error(), TFastCGIDecodeError::None);
}

TEST(FastCGIRecordsTest, DecoderTakesNothingAfterAnError) {
  TFastCGIResponseDecoder decoder([](std::string_view) { FAIL() << "no output after a bad record"; }, nullptr);
  // Version 9 in the first header; the second record is valid but must never be reached.
  const std::string wire = WorkerRecord(6, 1, "x", 0, 9) + WorkerRecord(6, 1, "more");
  // Only the bad header's 8 bytes are taken; afterwards Feed takes nothing.
  EXPECT_EQ(decoder.Feed(wire), 8u);
  EXPECT_EQ(decoder.Feed(wire.substr(8)), 0u);
  EXPECT_EQ(decoder.Error(), TFastCGIDecodeError::BadVersion);
  EXPECT_FALSE(FastCGIDecodeErrorText(decoder.Error()).empty());
}

}  // namespace
}  // namespace quorvel
