#include "platform/FirebirdProbe.h"

#include <cstdint>

#include "platform/PortProbe.h"

namespace quorvel::platform {
namespace {

// Operations and constants of the remote protocol.
constexpr uint32_t kOpConnect = 1;
constexpr uint32_t kOpAttach = 19;
constexpr uint32_t kConnectVersion3 = 3;
constexpr uint32_t kArchGeneric = 1;
constexpr uint32_t kProtocolFlag = 0x8000;  // versions 11 and later carry it
constexpr uint32_t kPtypeRpc = 2;
constexpr uint32_t kPtypeLazySend = 5;
// Answers to an opening: accepted (with or without data, on conditions), asked to authenticate,
// refused, or an error status.
constexpr uint32_t kOpeningAnswers[] = {3 /* accept */, 4 /* reject */, 9 /* response */, 92 /* cont_auth */,
                                        94 /* accept_data */, 98 /* cond_accept */};
// Identification of the connecting user: tag, length, bytes.
constexpr uint8_t kCnctUser = 1;
constexpr uint8_t kCnctHost = 4;
constexpr size_t kWordBytes = 4;

void AppendWord(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void AppendOpaque(std::string& out, std::string_view bytes) {
  AppendWord(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
  out.append((kWordBytes - bytes.size() % kWordBytes) % kWordBytes, '\0');
}

std::string UserIdentification() {
  std::string id;
  for (auto [tag, value] : {std::pair{kCnctUser, std::string_view("quorvel-probe")}, std::pair{kCnctHost, std::string_view("localhost")}}) {
    id += static_cast<char>(tag);
    id += static_cast<char>(value.size());
    id += value;
  }
  return id;
}

}  // namespace

std::string FirebirdConnectRequest() {
  struct Offer {
    uint32_t version;
    uint32_t weight;  // the server picks the heaviest version it speaks
  };
  constexpr Offer kOffers[] = {{10, 1}, {kProtocolFlag | 11, 2}, {kProtocolFlag | 12, 3}, {kProtocolFlag | 13, 4}};
  std::string request;
  for (uint32_t word : {kOpConnect, kOpAttach, kConnectVersion3, kArchGeneric}) AppendWord(request, word);
  AppendOpaque(request, "");  // no database: the answer to the opening is all the probe needs
  AppendWord(request, static_cast<uint32_t>(std::size(kOffers)));
  AppendOpaque(request, UserIdentification());
  for (const Offer& offer : kOffers)
    for (uint32_t word : {offer.version, kArchGeneric, kPtypeRpc, kPtypeLazySend, offer.weight}) AppendWord(request, word);
  return request;
}

FirebirdAnswer ClassifyFirebirdAnswer(std::string_view firstBytes) {
  if (firstBytes.size() < kWordBytes) return FirebirdAnswer::NoAnswer;
  uint32_t operation = 0;
  for (size_t i = 0; i < kWordBytes; ++i) operation = (operation << 8) | static_cast<uint8_t>(firstBytes[i]);
  for (uint32_t answer : kOpeningAnswers)
    if (operation == answer) return FirebirdAnswer::Ready;
  return FirebirdAnswer::NotFirebird;
}

FirebirdAnswer ProbeFirebird(const std::string& address, int port, std::chrono::milliseconds timeout) {
  std::optional<std::string> answer = AskServer(address, port, FirebirdConnectRequest(), kWordBytes, timeout);
  return answer ? ClassifyFirebirdAnswer(*answer) : FirebirdAnswer::NoAnswer;
}

}  // namespace quorvel::platform
