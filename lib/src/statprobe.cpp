#include "statprobe/statprobe.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/protocols/minecraft_tcp.h"
#include "internal/protocols/minecraft_udp.h"
#include "internal/protocols/source_query.h"
#include "query.h"

namespace statprobe {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(5);

queryResult attempt(const Request& request, const internal::Protocol& protocol) {
  const uint16_t port = request.Port != 0 ? request.Port : protocol.DefaultPort();
  const Duration timeout = request.Timeout.value_or(kDefaultTimeout);

  internal::NetworkHelper helper;
  if (auto opened = helper.Initialize(protocol.Network(), request.IP, port, timeout); !opened.ok()) {
    return {.Name = {}, .Priority = protocol.Priority(), .Err = opened.error(), .Response = {}};
  }
  auto answer = protocol.Execute(helper);
  (void)helper.Close();
  if (!answer.ok()) return {.Name = {}, .Priority = protocol.Priority(), .Err = answer.error(), .Response = {}};
  return {.Name = std::string(protocol.Name()),
          .Priority = protocol.Priority(),
          .Err = std::nullopt,
          .Response = std::move(answer).value()};
}

}  // namespace

std::span<const internal::Protocol* const> queryProtocols() {
  static const internal::SourceQuery source;
  static const internal::MinecraftUDP minecraftUdp;
  static const internal::MinecraftTCP minecraftTcp;
  static const internal::Protocol* const registry[] = {&source, &minecraftUdp, &minecraftTcp};
  return registry;
}

Result<Detection> query(const Request& request, std::span<const internal::Protocol* const> chosenProtocols) {
  std::vector<queryResult> queryResults(chosenProtocols.size());
  {
    // Each task writes only its own slot; joining the threads is the
    // countdown that orders those writes before the reads below.
    std::vector<std::jthread> tasks;
    tasks.reserve(chosenProtocols.size());
    for (std::size_t i = 0; i < chosenProtocols.size(); ++i) {
      auto task = [&request, &queryResults, protocol = chosenProtocols[i], i] {
        queryResults[i] = attempt(request, *protocol);
      };
      // The last attempt runs on the caller's thread, which would only wait.
      if (i + 1 == chosenProtocols.size()) {
        task();
        break;
      }
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // no thread to be had: this attempt runs here too
      }
    }
  }

  std::stable_sort(queryResults.begin(), queryResults.end(),
                   [](const queryResult& a, const queryResult& b) { return a.Priority > b.Priority; });
  for (queryResult& result : queryResults) {
    if (!result.Err) return Detection{std::move(result.Response), std::move(result.Name)};
  }
  if (queryResults.empty()) return Detection{};
  return *queryResults.front().Err;
}

Result<Detection> Detect(const Request& request) { return query(request, queryProtocols()); }

}  // namespace statprobe
