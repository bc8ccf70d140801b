// libFuzzer target: any bytes as a URL path (raw and percent-decoded), mapped below a document
// root and through an alias. Whatever the input, a path that is not refused must stay inside its
// folder, and so must the encrypted variant that is offered.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "web/uPathMapping.h"
#include "web/uQuorvelAliasHandler.h"
#include "web/uRequestPath.h"
#include "web/uURLCoding.h"

namespace {

struct TFixture {
  TFixture() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/fuzz-path-XXXXXX";
    base = ::mkdtemp(pattern);
    root = base + "/www";
    for (const char* folder : {"/www", "/www/Docs", "/www/Docs/Sub", "/www2", "/tools", "/tools-x"})
      ::mkdir((base + folder).c_str(), 0700);
    for (const char* file : {"/www/index.htm", "/www/Docs/Page.HTM", "/www/Docs/page.enc.txt", "/www/app.php",
                             "/www.enc", "/www2/secret", "/tools/t.htm", "/tools.enc", "/tools-x/secret"})
      std::ofstream(base + file) << "x";
    aliases.SetPathMapper(&mapper);
    aliases.LoadAliases({"/tools=" + base + "/tools", "/t/=" + base + "/tools"});
    context.DocumentRoot = root;
    context.Aliases = &aliases;
    context.DefaultDocuments = &defaults;
    context.Mapper = &mapper;
  }
  // Replays run in every test run: leave no folder behind.
  ~TFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
  std::string base, root;
  quorvel::TPathMapper mapper;
  quorvel::TQuorvelAliasHandler aliases;
  std::vector<std::string> defaults{"index.htm", "index.html"};
  quorvel::TRequestPathContext context;
};

// Aborts instead of asserting, so the check also runs in builds without asserts and libFuzzer
// records the crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// A Forbidden result may carry any path; every other result must lie inside its AliasRoot, which
// is the document root or a folder inside tools. Location must hold no CR or LF.
void CheckResolved(const TFixture& fixture, const std::string& document) {
  const quorvel::TRequestPath result = quorvel::ResolveRequestPath(document, fixture.context);
  if (result.Kind != quorvel::TRequestPathKind::Forbidden) {
    Check(quorvel::IsPathInside(result.Path, result.AliasRoot));
    Check(result.Path.find('\0') == std::string::npos);
  }
  if (!result.EncryptedPath.empty()) Check(quorvel::IsPathInside(result.EncryptedPath, result.AliasRoot));
  Check(result.AliasRoot == fixture.root || quorvel::IsPathInside(result.AliasRoot, fixture.base + "/tools"));
  Check(result.Location.find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the tree is built once per process and removed by the destructor at exit.
  static TFixture fixture;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // Each input is tried both raw and percent-decoded.
  for (const std::string& document : {raw, quorvel::DecodeUrlPath(raw)}) {
    if (const auto mapped = fixture.mapper.Map(fixture.root, document)) Check(quorvel::IsPathInside(*mapped, fixture.root));
    CheckResolved(fixture, document);
    std::string path = document;
    std::string aliasRoot;
    // Resolve rewrites path in place and fills aliasRoot when an alias matches.
    if (fixture.aliases.Resolve(path, aliasRoot) && !path.empty()) Check(quorvel::IsPathInside(path, aliasRoot));
  }
  return 0;
}
