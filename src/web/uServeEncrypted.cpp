/*
 * Answers a request with the decrypted content of an encrypted document, filling response fields
 * for the caller to send rather than writing to the connection. After the signature check and the
 * content type lookup, the request takes one of two paths. A type the SSI processor handles gets
 * the whole decrypted stream, passed to the processor. Any other type gets a byte range, decided
 * with DecideByteRange over the decrypted size, and a decrypted stream opened for just that span.
 */
#include "web/uServeEncrypted.h"

#include "web/uMimeTypes.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uResponseProcessor.h"
#include "web/uServeFile.h"
#include "web/uWebRequest.h"

namespace quorvel {

void ServeEncrypted(TWebRequest& web, const TFileServing& serving, const TDocumentKey& key) {
  const std::string& encryptedFile = web.Resolved.EncryptedPath;
  const TQuorvelHTTPRequestInfo& request = web.Request;
  TQuorvelHTTPResponseInfo& response = web.Response;
  TResponseProcessor* const ssiHandler = serving.SSIHandler;
  // The signature is checked before any response field is touched, so a document that fails here
  // leaves the response as it was for the dispatcher's 404.
  if (!HasEncryptedSignature(encryptedFile))
    throw EEncryptedDocument(TEncryptedDocumentError::NoSignature, std::string(kEncryptedNotFound));
  response.ContentText.clear();
  const std::string type = serving.MimeTable.Lookup(encryptedFile);
  response.ContentType = serving.MimeTable.WithDefaultCharset(type);

  // IsHandled sees the bare type, because WithDefaultCharset only changed the copy stored in
  // ContentType.
  if (ssiHandler != nullptr && ssiHandler->IsHandled(type)) {
    response.ContentStream = OpenDecryptedStream(encryptedFile, key);
    // The processed output differs from the file, so no length is taken from the file here; -1 is
    // left for the processor.
    response.ContentLength = -1;
    ssiHandler->ProcessResponse(request, response);
    return;
  }

  // A reader opened only to learn the decrypted size; range bounds and Content-Range refer to
  // decrypted bytes, not to the file on disk.
  const uint64_t size = TEncryptedDocumentReader(encryptedFile, key).Size();
  const std::string* range = request.RawHeaders.Find("Range");
  // Ranges are only considered on a 200 status. Example: size 1000 and "bytes=-100" give Partial
  // 900..999, so the stream starts at 900 with count 100.
  const TRangeDecision decision =
      response.ResponseNo() == 200
          ? DecideByteRange(range ? std::optional<std::string>(*range) : std::nullopt, request.RawHeaders.Has("If-Range"), size)
          : TRangeDecision{};
  switch (decision.Kind) {
    case TRangeKind::Whole:
      response.ContentStream = OpenDecryptedStream(encryptedFile, key);
      response.ContentLength = static_cast<int64_t>(size);
      break;
    case TRangeKind::WholeAsRange:
    case TRangeKind::Partial: {
      if (decision.Kind == TRangeKind::Partial) response.SetResponseNo(206);
      const uint64_t count = decision.Last - decision.First + 1;
      response.ContentRangeStart = static_cast<int64_t>(decision.First);
      response.ContentRangeEnd = static_cast<int64_t>(decision.Last);
      response.CustomHeaders.Set("Content-Range", ContentRange(decision.First, decision.Last, size));
      response.CustomHeaders.Set("Accept-Ranges", "bytes");
      response.ContentStream = OpenDecryptedStream(encryptedFile, key, decision.First, count);
      response.ContentLength = static_cast<int64_t>(count);
      break;
    }
    case TRangeKind::Unsatisfiable:
      response.SetResponseNo(416);
      response.CustomHeaders.Set("Content-Range", "bytes */" + std::to_string(size));
      response.ContentStream.reset();
      response.ContentLength = 0;
      break;
  }
}

}  // namespace quorvel
