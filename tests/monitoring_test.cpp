// SPDX-License-Identifier: MIT
// The dashboard and the alert rules against a real Prometheus: it scrapes a
// demo fleet through statprobe-exporter on loopback, with the rules loaded,
// and every PromQL expression of every dashboard panel must return data
// from its query API; the rules evaluate cleanly and the ones whose servers
// are there go pending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch_support.h"
#include "support/process.h"

namespace statprobe::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a demo fleet, the exporter and Prometheus as separate processes, then polls the
// Prometheus API for up to a minute. The order is fixed: the fleet and exporter ports go into the
// configuration, which must be complete before Prometheus starts. The API helpers turn a failed or
// early answer into an empty result, so the polling loop simply asks again. What each round finds
// is accumulated, and the final checks name whatever is still absent.
const std::string kSource = STATPROBE_SOURCE_DIR;

// A file that cannot be opened gives an empty string, which the JSON parser in
// dashboardExpressions then rejects by throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string percentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which std::isalnum does not allow and which would give a
    // negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      // A plus sign must become %2B, because a bare one in a query string is read as a space and
      // would change a matcher such as ".+".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so the loop ends even if the replacement contains
  // the searched text.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Every expression of every panel, as Grafana sends it once its variables
// are all of their values ("All" is .+) and its rate interval is a minute.
std::vector<std::string> dashboardExpressions() {
  const auto document = boost::json::parse(readFile(kSource + "/dashboards/statprobe.json"));
  std::vector<std::string> expressions;
  for (const auto& panel : document.at("panels").as_array()) {
    // Throws for a panel without "targets", so a row panel in the dashboard would end the test
    // here.
    const auto& targets = panel.at("targets").as_array();
    EXPECT_FALSE(targets.empty()) << panel.at("title");
    for (const auto& target : targets) {
      std::string expression(target.at("expr").as_string());
      // The order of the names does not matter: "$job" does not occur inside "$exporter_job",
      // where an underscore precedes "job".
      for (const char* variable : {"$exporter_job", "$instance", "$job"}) replaceAll(expression, variable, ".+");
      replaceAll(expression, "$__rate_interval", "1m");
      // A dollar sign left over means the dashboard uses a variable that needs its own replacement
      // above.
      EXPECT_EQ(expression.find('$'), std::string::npos) << expression;
      expressions.push_back(expression);
    }
  }
  return expressions;
}

// The "data" member of an API answer, or null when there is none yet.
boost::json::value apiData(uint16_t port, const std::string& path) {
  const std::string body = httpGet(port, path, 2s);
  boost::system::error_code failed;
  // This overload reports bad JSON through the error code instead of throwing, so an empty body
  // from a server that is still starting becomes null.
  auto document = boost::json::parse(body, failed);
  if (failed || !document.is_object()) return nullptr;
  const auto* status = document.as_object().if_contains("status");
  const auto* data = document.as_object().if_contains("data");
  if (status == nullptr || *status != "success" || data == nullptr) return nullptr;
  return *data;
}

std::size_t resultCount(uint16_t port, const std::string& expression) {
  const auto data = apiData(port, "/api/v1/query?query=" + percentEncoded(expression));
  if (!data.is_object()) return 0;
  const auto& result = data.as_object().at("result");
  // For a vector result this is the number of series; zero means no data yet.
  return result.is_array() ? result.as_array().size() : 0;
}

// Each pending or firing alert as "name instance".
std::set<std::string> activeAlerts(uint16_t port) {
  std::set<std::string> active;
  const auto data = apiData(port, "/api/v1/alerts");
  if (!data.is_object()) return active;
  for (const auto& alert : data.as_object().at("alerts").as_array()) {
    // Throws if an alert has no "instance" label, so the alert rules must keep that label in their
    // results.
    const auto& labels = alert.at("labels").as_object();
    active.insert(std::string(labels.at("alertname").as_string()) + " " +
                  std::string(labels.at("instance").as_string()));
  }
  return active;
}

TEST(Monitoring, EveryDashboardQueryReturnsDataAndTheRulesRunOnARealPrometheus) {
  if (!haveTool("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  const std::vector<std::string> expressions = dashboardExpressions();
  ASSERT_FALSE(expressions.empty());
  // Ports that answer minecraft_udp, source and minecraft_tcp, and one that is silent.
  DemoServer fleet("source,minecraft_udp,minecraft_tcp", 90, 4, {"-fleet", "answer,source,java-udp-closed,dead"});
  Service exporter(STATPROBE_EXPORTER_BINARY, {"statprobe-exporter", "-listen", "127.0.0.1:0", "-timeout", "200"});
  const std::string exporterAddress = "127.0.0.1:" + std::to_string(exporter.port());
  std::vector<std::string> targets;
  // The counter is wider than a port number, so the loop would still end if the last port were
  // 65535.
  for (unsigned port = fleet.port(); port <= fleet.lastPort(); ++port) targets.push_back("127.0.0.1:" + std::to_string(port));
  // The silent server is last in the fleet list and so has the last port. This must be taken
  // before the exporter's address is appended.
  const std::string dead = targets.back();
  // The exporter's own port: an HTTP server, no game server.
  targets.push_back(exporterAddress);

  // The process id keeps runs at the same time apart.
  const auto directory = std::filesystem::temp_directory_path() / ("statprobe-monitoring-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory / "data");
  {
    // The enclosing block closes the stream, which flushes the configuration to disk before
    // Prometheus reads it.
    std::ofstream config(directory / "prometheus.yml");
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "rule_files:\n"
              "  - " << kSource << "/alerts/statprobe.rules.yml\n"
              "scrape_configs:\n"
              "  - job_name: gameservers\n"
              "    metrics_path: /probe\n"
              "    static_configs:\n"
              "      - targets: [";
    for (std::size_t i = 0; i < targets.size(); ++i) config << (i ? ", '" : "'") << targets[i] << "'";
    // The relabel steps depend on their order. The server's address is first copied to the target
    // parameter and from there to "instance"; only then is it replaced by the exporter's address.
    // Replaced first, it would be lost, and every probe would name the exporter.
    config << "]\n"
              "    relabel_configs:\n"
              "      - source_labels: [__address__]\n"
              "        target_label: __param_target\n"
              "      - source_labels: [__param_target]\n"
              "        target_label: instance\n"
              "      - target_label: __address__\n"
              "        replacement: " << exporterAddress << "\n"
              "  - job_name: statprobe-exporter\n"
              "    static_configs:\n"
              "      - targets: ['" << exporterAddress << "']\n";
  }
  // Prometheus gets its port on the command line, so one has to be picked beforehand for the
  // queries to know it.
  const uint16_t webPort = freePort();
  Background prometheus(toolPath("prometheus"),
                        {"prometheus", "--config.file=" + (directory / "prometheus.yml").string(),
                         "--storage.tsdb.path=" + (directory / "data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(webPort),
                         "--enable-feature=extra-scrape-metrics"});

  std::map<std::string, std::size_t> found;
  std::set<std::string> alerts;
  const std::set<std::string> wanted = {"GameServerDown " + dead, "NotAGameServer " + exporterAddress};
  const auto allFound = [&] {
    for (const std::string& expression : expressions) {
      if (found[expression] == 0) return false;
    }
    return true;
  };
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    for (const std::string& expression : expressions) {
      // An expression that has returned data once is not asked again, so the panels need not all
      // have data at the same moment.
      if (found[expression] == 0) found[expression] = resultCount(webPort, expression);
    }
    // Alerts are collected over all rounds, so one seen only briefly still counts, both for the
    // wanted alerts and for the one that must not appear.
    for (const std::string& alert : activeAlerts(webPort)) alerts.insert(alert);
    // std::includes needs sorted ranges, which std::set provides.
    if (allFound() && std::includes(alerts.begin(), alerts.end(), wanted.begin(), wanted.end())) break;
  }
  for (const std::string& expression : expressions) EXPECT_GT(found[expression], 0u) << expression;
  for (const std::string& alert : wanted) EXPECT_EQ(alerts.count(alert), 1u) << alert;
  // A target that answers is never taken for down.
  EXPECT_EQ(alerts.count("GameServerDown " + targets.front()), 0u);

  // Every rule was evaluated, without an error.
  std::size_t rules = 0;
  const auto data = apiData(webPort, "/api/v1/rules");
  ASSERT_TRUE(data.is_object());
  for (const auto& group : data.as_object().at("groups").as_array()) {
    for (const auto& rule : group.at("rules").as_array()) {
      ++rules;
      // A rule that has not been evaluated yet reports "unknown", so this also fails for rules
      // that never ran.
      EXPECT_EQ(rule.at("health"), "ok") << rule.at("name") << ": " << rule.at("lastError");
    }
  }
  // Catches a rules file that loads only in part, and has to change when a rule is added or
  // removed.
  EXPECT_EQ(rules, 5u);
  // The Prometheus object is still in scope here, so a removal that fails is ignored and does not
  // fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace
}  // namespace statprobe::testing
