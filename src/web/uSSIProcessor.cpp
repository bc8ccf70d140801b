/*
 * Expands server-side include directives in a page. Process keeps the page as a list of segments,
 * each scannable or inert, and runs passes over them. Each pass asks the directive scanner for
 * every directive in each scannable segment and hands each one to TDirectiveRunner. The runner
 * picks the action by directive name and reaches files, variables and commands only through the
 * TSSIContext. Outputs are spliced back in place, and a running byte count keeps the page under
 * MaxPageBytes.
 */
#include "web/uSSIProcessor.h"

#include <utility>
#include <vector>

#include "platform/Strings.h"
#include "web/uSSIDirectives.h"

namespace quorvel {
namespace {

// Inert text came from the request: it is copied to the page but never scanned for directives.
struct TSegment {
  // The segment's bytes; the segments joined in order form the page.
  std::string Text;
  bool Inert = false;
};
using TSegments = std::vector<TSegment>;

// A directive's result; Inert marks text taken from the request so the next pass leaves it alone.
struct TOutput {
  std::string Text;
  bool Inert = false;
};

void Append(TSegments& segments, std::string text, bool inert) {
  if (text.empty()) return;
  // Scannable neighbours form one text, as if no directive had stood between them.
  if (!inert && !segments.empty() && !segments.back().Inert) {
    segments.back().Text += text;
    return;
  }
  segments.push_back(TSegment{std::move(text), inert});
}

class TDirectiveRunner {
 public:
  TDirectiveRunner(const TSSIVariables& variables, const TSSIContext& context) : variables_(variables), context_(context) {}

  // room: how many bytes the page may still grow by.
  TOutput Run(const TSSIDirective& directive, TSSIConfig& config, size_t room) const {
    // Names and parameters are compared without regard to letter case; an unknown name, like
    // config, yields empty output.
    const std::string& name = directive.Name;
    if (SameText(name, "include")) return {Include(directive, config, room)};
    if (SameText(name, "exec")) return {Exec(directive, room)};
    if (SameText(name, "config")) {
      Configure(directive, config);
      return {};
    }
    if (SameText(name, "echo")) return Echo(directive, config);
    if (SameText(name, "fsize")) return {FileSize(directive, config)};
    if (SameText(name, "flastmod")) return {LastModified(directive, config)};
    return {};
  }

 private:
  // Any parameter other than virtual or file names no target, so the caller prints the error
  // message.
  std::optional<std::string> TargetPath(const TSSIDirective& directive) const {
    if (SameText(directive.Parameter, "virtual")) return context_.MapPath(TSSIPathKind::Virtual, directive.Value, variables_);
    if (SameText(directive.Parameter, "file")) return context_.MapPath(TSSIPathKind::File, directive.Value, variables_);
    return std::nullopt;
  }

  // No mapped path and Missing both show the errmsg set earlier in this pass; Broken and TooLarge
  // show nothing.
  std::string Include(const TSSIDirective& directive, const TSSIConfig& config, size_t room) const {
    const std::optional<std::string> path = TargetPath(directive);
    if (!path) return config.ErrMsg;
    TSSIInclude include = context_.ReadInclude(*path, room);
    switch (include.Status) {
      case TSSIIncludeStatus::Content: return std::move(include.Content);
      case TSSIIncludeStatus::Missing: return config.ErrMsg;
      case TSSIIncludeStatus::Broken:
      case TSSIIncludeStatus::TooLarge: return "";
    }
    return "";
  }

  std::string Exec(const TSSIDirective& directive, size_t room) const {
    // cgi and cmd are handled alike: both run the value as a command line.
    if (!SameText(directive.Parameter, "cgi") && !SameText(directive.Parameter, "cmd")) return "";
    return context_.RunCommand(directive.Value, room);
  }

  static void Configure(const TSSIDirective& directive, TSSIConfig& config) {
    // An unknown config parameter is ignored, and the config stays as it was.
    if (SameText(directive.Parameter, "errmsg")) config.ErrMsg = directive.Value;
    else if (SameText(directive.Parameter, "sizefmt")) config.SizeFmt = directive.Value;
    else if (SameText(directive.Parameter, "timefmt")) config.TimeFmt = directive.Value;
  }

  TOutput Echo(const TSSIDirective& directive, const TSSIConfig& config) const {
    if (!SameText(directive.Parameter, "var")) return {};
    const std::string& name = directive.Value;
    // These four values come from the request and are returned inert.
    if (SameText(name, "DOCUMENT_NAME")) return {variables_.DocumentName, true};
    if (SameText(name, "DOCUMENT_URI")) return {variables_.DocumentURI, true};
    if (SameText(name, "QUERY_STRING_UNESCAPED")) return {variables_.QueryString, true};
    if (SameText(name, "PATH_TRANSLATED")) return {variables_.CurrentFolder + variables_.DocumentName, true};
    if (SameText(name, "DATE_LOCAL")) return {FormatTime(config, context_.Now())};
    if (SameText(name, "DATE_GMT")) return {FormatDateGMT(context_.Now())};
    if (SameText(name, "LAST_MODIFIED")) return {};
    // Any other name is looked up through the context and returned scannable, so a directive
    // inside such a value is run on the next pass.
    return {context_.Variable(name)};
  }

  std::string FileSize(const TSSIDirective& directive, const TSSIConfig& config) const {
    const std::optional<std::string> path = TargetPath(directive);
    const std::optional<TSSIFileFacts> facts = path ? context_.FileFacts(*path) : std::nullopt;
    if (!facts) return config.ErrMsg;
    // With sizefmt "abbrev", 1536 bytes print as "1.50 Kb"; a sizefmt other than byte or abbrev
    // prints nothing.
    if (SameText(config.SizeFmt, "byte")) return std::to_string(facts->Size);
    if (SameText(config.SizeFmt, "abbrev")) return AbbreviatedSize(facts->Size, context_.Locale());
    return "";
  }

  std::string LastModified(const TSSIDirective& directive, const TSSIConfig& config) const {
    const std::optional<std::string> path = TargetPath(directive);
    const std::optional<TSSIFileFacts> facts = path ? context_.FileFacts(*path) : std::nullopt;
    if (!facts) return config.ErrMsg;
    return FormatTime(config, facts->Modified);
  }

  std::string FormatTime(const TSSIConfig& config, std::time_t moment) const {
    return FormatSSITime(config.TimeFmt, context_.LocalTime(moment), context_.Locale());
  }

  const TSSIVariables& variables_;
  const TSSIContext& context_;
};

}  // namespace

// Converts in the process's time zone; localtime_r fills tm_zone, which "%Z" prints.
std::tm TSSIContext::LocalTime(std::time_t moment) const {
  std::tm local{};
  ::localtime_r(&moment, &local);
  return local;
}

std::string TSSIProcessor::Process(std::string_view text, const TSSIVariables& variables,
                                   const TSSIContext& context) const {
  const TSSIDirectiveScanner& scanner = TSSIDirectiveScanner::Instance();
  const TDirectiveRunner runner(variables, context);
  TSegments segments;
  Append(segments, std::string(text), false);
  // The current page length, lowered as directive text is removed and raised as output is added.
  size_t pageBytes = text.size();
  // Shared with the scanner across every segment and pass of this page.
  size_t failedAttempts = 0;

  for (int pass = 0; pass <= MaxRecursions; ++pass) {
    TSSIConfig config;
    TSegments next;
    bool found = false;
    for (TSegment& segment : segments) {
      // Inert segments are moved over unchanged and keep their own place, so they never merge with
      // scannable text.
      if (segment.Inert) {
        next.push_back(std::move(segment));
        continue;
      }
      const std::vector<TSSIDirective> directives = scanner.FindAll(segment.Text, failedAttempts);
      if (directives.empty()) {
        Append(next, std::move(segment.Text), false);
        continue;
      }
      found = true;
      size_t copied = 0;
      for (const TSSIDirective& directive : directives) {
        Append(next, segment.Text.substr(copied, directive.Offset - copied), false);
        copied = directive.Offset + directive.Length;
        // The directive's own text is removed whether or not its output is kept.
        pageBytes -= directive.Length;
        // With MaxPageBytes 100, a 90-byte page and a 20-byte directive, pageBytes drops to 70 and
        // room is 30; once pageBytes exceeds the limit, room is 0.
        const size_t room = MaxPageBytes > pageBytes ? MaxPageBytes - pageBytes : 0;
        TOutput output = runner.Run(directive, config, room);
        // An output longer than the room is dropped entirely, never cut down, and the page stays
        // within the limit.
        if (output.Text.size() > room) continue;
        pageBytes += output.Text.size();
        Append(next, std::move(output.Text), output.Inert);
      }
      Append(next, segment.Text.substr(copied), false);
    }
    segments = std::move(next);
    // A pass that ran no directive changed nothing, so further passes would find nothing either.
    if (!found) break;
  }

  std::string page;
  // pageBytes equals the total of all segment texts here, so the join needs a single allocation.
  page.reserve(pageBytes);
  for (const TSegment& segment : segments) page += segment.Text;
  return page;
}

}  // namespace quorvel
