#pragma once
// The answer for a document that exists only in its encrypted form (index.enc.htm for
// index.htm): the decrypted document, streamed and decrypted as it is sent, so its size costs no
// memory. A Range header is answered over the decrypted bytes as for a plain file. A type the
// SSI processor handles is processed at once instead (whole, ranges ignored, as for plain pages).
#include <string>

#include "web/uEncryptedDocument.h"

namespace quorvel {

struct TFileServing;
struct TWebRequest;

inline constexpr std::string_view kEncryptedNotFound = "Error 404: file not found";

// The document web.Resolved.EncryptedPath: ContentText := "", ContentType := the type of its
// extension, ContentStream := the decrypted document (or its range). Writes nothing; the open-file
// cache of serving is not used. Throws EEncryptedDocument when the file lacks the signature
// (message kEncryptedNotFound) or cannot be decrypted; the dispatcher answers 404.
void ServeEncrypted(TWebRequest& web, const TFileServing& serving, const TDocumentKey& key);

}  // namespace quorvel
