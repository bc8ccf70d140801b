#include "config/uIniCronSection.h"

#include <set>

#include "config/uIniValues.h"
#include "platform/Strings.h"

namespace quorvel {

namespace {
constexpr std::string_view kJobKeyPrefix = "Cron";
constexpr size_t kMaxJobNumberDigits = 10;  // beyond any 32-bit Count
}  // namespace

bool CronJobKeyNumber(std::string_view key, int64_t& number) {
  if (!StartsWithNoCase(key, kJobKeyPrefix)) return false;
  std::string_view digits = key.substr(kJobKeyPrefix.size());
  if (digits.empty() || digits.size() > kMaxJobNumberDigits) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return true;
}

void TCronSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  EnableCron = ReadIniBool(document, s, "EnableCron", EnableCron);
  Count = ReadIniInteger(document, s, "Count", Count);
  CAFile = ReadIniString(document, s, "CAFile", CAFile);

  // The keys Cron0 ... Cron<Count> in number order. Only the keys the section has are looked at,
  // so a Count near the 32-bit limit costs no more than a small one.
  std::set<int64_t> numbers;
  for (const std::string& key : document.KeyNames(s)) {
    int64_t number = 0;
    if (CronJobKeyNumber(key, number) && number <= Count) numbers.insert(number);
  }
  Lines.clear();
  for (int64_t number : numbers) {
    std::string line = Trim(ReadIniString(document, s, std::string(kJobKeyPrefix) + std::to_string(number), ""));
    if (line.empty()) continue;
    Lines += line;
    Lines += '\n';
  }
}

}  // namespace quorvel
