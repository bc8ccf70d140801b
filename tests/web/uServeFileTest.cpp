/*
 * Tests file serving at two levels. DecideByteRange is a pure choice among whole, whole-as-range,
 * partial and unsatisfiable answers for a Range header and a file size. ServeFile writes into a
 * TConnectionPair whose Finish returns the raw bytes, and TakeAnswer splits them into status line,
 * headers and body. The wire cases run for three sources of bytes: a descriptor opened per
 * request, one held by TOpenFileCache, and bytes the cache keeps. Other tests cover failures
 * before any byte is sent, content types from TMimeTable, and handing handled types to a
 * TResponseProcessor.
 */
#include "web/uServeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "WebTestSupport.h"
#include "web/uMimeTypes.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uResponseProcessor.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

using webtest::TConnectionPair;
using webtest::THttpAnswer;

TEST(ServeFileTest, DecidesByteRanges) {
  struct Case {
    std::optional<std::string> range;
    bool ifRange;
    uint64_t size;
    TRangeKind kind;
    uint64_t first, last;
  };
  using K = TRangeKind;
  // A full range "bytes=0-" gives WholeAsRange, except on an empty file, where it gives Whole.
  // "bytes=0-0" of an empty file is Unsatisfiable. A suffix of 100 on 1000 bytes gives 900-999,
  // and an end past the file is cut to 999. Blanks in the header, several ranges, reversed or
  // non-numeric bounds, another unit, an overflowing number or ifRange all fall back to Whole; the
  // unit's case does not matter.
  const Case cases[] = {
      {std::nullopt, false, 1000, K::Whole, 0, 0},
      {"bytes=0-", false, 1000, K::WholeAsRange, 0, 999},
      {"bytes=0-", false, 0, K::Whole, 0, 0},
      {"bytes=100-199", false, 1000, K::Partial, 100, 199},
      {"bytes=100-", false, 1000, K::Partial, 100, 999},
      {"Bytes = 5-5", false, 1000, K::Whole, 0, 0},
      {"BYTES=5-5", false, 1000, K::Partial, 5, 5},
      {"bytes=990-5000", false, 1000, K::Partial, 990, 999},
      {"bytes=-100", false, 1000, K::Partial, 900, 999},
      {"bytes=-5000", false, 1000, K::Partial, 0, 999},
      {"bytes=1000-", false, 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", false, 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-0", false, 0, K::Unsatisfiable, 0, 0},
      {"bytes=0-9,20-29", false, 1000, K::Whole, 0, 0},
      {"bytes=9-5", false, 1000, K::Whole, 0, 0},
      {"bytes=x-5", false, 1000, K::Whole, 0, 0},
      {"bytes=5", false, 1000, K::Whole, 0, 0},
      {"items=0-5", false, 1000, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", false, 1000, K::Whole, 0, 0},
      {"bytes=100-", true, 1000, K::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    const TRangeDecision decision = DecideByteRange(c.range, c.ifRange, c.size);
    const std::string label = c.range.value_or("<none>") + " of " + std::to_string(c.size);
    EXPECT_EQ(decision.Kind, c.kind) << label;
    // First and Last are only compared for the kinds that send a range; other kinds leave them
    // unchecked.
    if (decision.Kind == K::Partial || decision.Kind == K::WholeAsRange) {
      EXPECT_EQ(decision.First, c.first) << label;
      EXPECT_EQ(decision.Last, c.last) << label;
    }
  }
}

class ServeFileOnWireTest : public ::testing::Test {
 protected:
  // The constructor builds 1000 pattern bytes and writes them to data.bin in the scratch folder.
  ServeFileOnWireTest() : content_(webtest::PatternBytes(1000)), file_(folder_.Write("data.bin", content_)) {}

  // Serves the file for a request with the given extra header lines, through the open-file cache
  // when one is given; returns what went out.
  std::string Serve(const std::string& command, const std::string& headers, const std::string& fileName,
                    const TOpenFileCache* files = nullptr) {
    // Each call gets a fresh connection pair, so Finish returns only this answer.
    TConnectionPair pair;
    TQuorvelHTTPRequestInfo request;
    request.Command = command;
    // The list holds one element, so at most one header line is added; an empty string adds none.
    // The name is split off at the first colon and the value is trimmed.
    for (const std::string& line : {headers}) {
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      request.RawHeaders.Add(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    TQuorvelHTTPResponseInfo response(pair.Connection.get());
    // Set as for a real request, so a HEAD answer carries the headers without a body.
    response.HeadOnly = request.IsHead();
    TWebRequest web(*pair.Connection, request, response);
    web.Resolved.Path = fileName;
    // Only the cache passes set Opened; the "opened" pass leaves it unset.
    if (files) web.Resolved.Opened = files->Find(fileName);
    ServeFile(web, TFileServing{mime_, nullptr, files});
    EXPECT_TRUE(response.HeaderHasBeenWritten);
    return pair.Finish();
  }

  // folder_ and content_ are declared before file_, so both exist when the constructor writes the
  // file.
  webtest::ScratchFolder folder_;
  std::string content_;
  std::string file_;
  TMimeTable mime_;
};

TEST_F(ServeFileOnWireTest, RangesOnTheWire) {
  struct Case {
    std::string command, header;
    std::string statusLine, contentLength, contentRange, acceptRanges;
    size_t bodyFrom, bodyLength;
  };
  const Case cases[] = {
      {"GET", "", "HTTP/1.1 200 OK", "1000", "", "", 0, 1000},
      {"GET", "Range: bytes=0-", "HTTP/1.1 200 OK", "1000", "bytes 0-999/1000", "bytes", 0, 1000},
      {"GET", "Range: bytes=500-", "HTTP/1.1 206 Partial Content", "500", "bytes 500-999/1000", "bytes", 500, 500},
      {"GET", "Range: bytes=10-19", "HTTP/1.1 206 Partial Content", "10", "bytes 10-19/1000", "bytes", 10, 10},
      {"GET", "Range: bytes=-1", "HTTP/1.1 206 Partial Content", "1", "bytes 999-999/1000", "bytes", 999, 1},
      {"GET", "Range: bytes=2000-", "HTTP/1.1 416 Requested Range Not Satisfiable", "0", "bytes */1000", "", 0, 0},
      {"GET", "Range: bytes=0-1,5-9", "HTTP/1.1 200 OK", "1000", "", "", 0, 1000},
      {"HEAD", "", "HTTP/1.1 200 OK", "1000", "", "", 0, 0},
      {"HEAD", "Range: bytes=500-", "HTTP/1.1 206 Partial Content", "500", "bytes 500-999/1000", "bytes", 0, 0},
  };
  // Read from a descriptor opened for the request, from one the cache holds, and from the bytes
  // the cache keeps of a small file once its last change has settled.
  TOpenFileCache files;
  // The deadline is fixed before the first two passes run, so they use up part of the wait. The
  // extra 100 ms puts the last pass past kSettleTime.
  const auto settled = std::chrono::system_clock::now() + TOpenFileCache::kSettleTime + std::chrono::milliseconds(100);
  for (const std::string source : {"opened", "held", "kept bytes"}) {
    if (source == "kept bytes") {
      std::this_thread::sleep_until(settled);
      // Content asks the cache to keep the bytes of the file it opened; the assert confirms that
      // it did.
      files.Content(files.Open(file_));
      ASSERT_TRUE(files.Find(file_).Content) << "the cache keeps no bytes of a settled small file";
    }
    for (const Case& c : cases) {
      std::string raw = Serve(c.command, c.header, file_, source == "opened" ? nullptr : &files);
      // TakeAnswer leaves only the body in raw, which the last check compares with the expected
      // slice of content_.
      const THttpAnswer answer = webtest::TakeAnswer(raw, true);
      const std::string label = source + ": " + c.command + " " + c.header;
      EXPECT_EQ(answer.StatusLine, c.statusLine) << label;
      EXPECT_EQ(answer.Header("Content-Length"), c.contentLength) << label;
      EXPECT_EQ(answer.Header("Content-Range"), c.contentRange) << label;
      EXPECT_EQ(answer.Header("Accept-Ranges"), c.acceptRanges) << label;
      // mime_ has no entry for .bin at this point, so every answer gets application/octet-stream.
      EXPECT_EQ(answer.Header("Content-Type"), "application/octet-stream") << label;
      EXPECT_EQ(raw, content_.substr(c.bodyFrom, c.bodyLength)) << label;
    }
  }
}

TEST_F(ServeFileOnWireTest, ContentTypeFromTheTable) {
  // The table's ".css" entry also matches the upper-case extension of site.CSS.
  mime_.LoadFromText(".css=text/css\n");
  std::string raw = Serve("GET", "", folder_.Write("site.CSS", "body{}"));
  const THttpAnswer answer = webtest::TakeAnswer(raw);
  EXPECT_EQ(answer.Header("Content-Type"), "text/css");
  EXPECT_EQ(answer.Header("Content-Length"), "6");
  EXPECT_EQ(answer.Body, "body{}");
}

TEST_F(ServeFileOnWireTest, WhatCannotBeServedFailsBeforeAnyByteIsSent) {
  ASSERT_EQ(::mkfifo(folder_.Path("pipe").c_str(), 0600), 0);
  // A missing file, a named pipe and the folder itself must each throw std::system_error with no
  // header written and nothing sent.
  for (const std::string& path : {folder_.Path("missing.txt"), folder_.Path("pipe"), folder_.Path()}) {
    TConnectionPair pair;
    TQuorvelHTTPRequestInfo request;
    request.Command = "GET";
    TQuorvelHTTPResponseInfo response(pair.Connection.get());
    TWebRequest web(*pair.Connection, request, response);
    web.Resolved.Path = path;
    EXPECT_THROW(ServeFile(web, TFileServing{mime_}), std::system_error) << path;
    EXPECT_FALSE(response.HeaderHasBeenWritten) << path;
    EXPECT_EQ(pair.Finish(), "") << path;
  }
}

// Records what the server hands to the include processor.
class TRecordingProcessor final : public TResponseProcessor {
 public:
  // Only text/html goes to this processor; other types are served as plain files.
  bool IsHandled(std::string_view contentType) const override { return SameText(contentType, "text/html"); }
  void ProcessResponse(const TQuorvelHTTPRequestInfo&, TQuorvelHTTPResponseInfo&) override {}
  // Records the path and sets ContentText, so the test can see that the processor, not the range
  // code, produced the answer.
  void ServeFileThroughSSI(TWebRequest& web) override {
    servedFile = web.Resolved.Path;
    web.Response.ContentText = "processed";
  }
  std::string servedFile;
};

TEST_F(ServeFileOnWireTest, HandledTypesGoToTheProcessorEvenWithARange) {
  TConnectionPair pair;
  TRecordingProcessor processor;
  TQuorvelHTTPRequestInfo request;
  request.Command = "GET";
  request.RawHeaders.Add("Range", "bytes=0-");
  TQuorvelHTTPResponseInfo response(pair.Connection.get());
  const std::string page = folder_.Write("page.htm", "<!--#echo var=\"DATE_LOCAL\" -->");
  TWebRequest web(*pair.Connection, request, response);
  web.Resolved.Path = page;
  ServeFile(web, TFileServing{mime_, &processor});
  EXPECT_EQ(processor.servedFile, page);
  // mime_ is empty here, yet the .htm file is typed text/html.
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(response.ContentText, "processed");
  // The Range header is ignored and nothing is written; the answer stays in the response object.
  EXPECT_FALSE(response.HeaderHasBeenWritten);
  EXPECT_FALSE(response.CustomHeaders.Has("Content-Range"));
  EXPECT_EQ(pair.Finish(), "");
}

}  // namespace
}  // namespace quorvel
