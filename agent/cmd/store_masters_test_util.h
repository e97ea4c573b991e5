#pragma once

// Several masters' secret stores, each served by a store_master process of
// its own (the seeder's server with the replication between masters) from
// its own directory on its own loopback port. Tests start, kill and restart
// them, and talk to them as masters or nodes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/value.h"
#include "common/pkg/object-store/agent-store/test_server.h"
#include "platform/yaml/yaml.h"
#include "testing/testutil/daemon.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::cmd::testing {

namespace store_testing = agent_store::testing;

class StoreMasters {
 public:
  // n masters with their files below root; fullResyncMillis is the period
  // of the full replication passes.
  StoreMasters(int n, std::filesystem::path root, std::string fullResyncMillis)
      : root_(std::move(root)),
        fullResyncMillis_(std::move(fullResyncMillis)),
        ports_(n),
        procs_(n) {
    const char* dir = std::getenv("NUVRA_BINARY_DIR");
    binary_ = std::string(dir != nullptr ? dir : ".") + "/store_master";
  }
  // Every master is stopped by its process id, whatever the test did.
  ~StoreMasters() {
    for (auto& p : procs_) {
      if (p) p->Stop();
    }
  }
  StoreMasters(const StoreMasters&) = delete;
  StoreMasters& operator=(const StoreMasters&) = delete;

  int size() const { return static_cast<int>(ports_.size()); }
  int port(int i) const { return ports_[i]; }
  std::string storeDir(int i) const { return root_ / ("store-" + std::to_string(i)); }
  std::string log(int i) const {
    return testutil::ReadFile(root_ / ("master-" + std::to_string(i) + ".log"));
  }

  // The ports are not looked up free: each master binds its own, and when
  // one is taken all are chosen anew, outside the range the kernel hands
  // out for port 0, so that the servers of other tests never meet these.
  void StartAll() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::set<int> chosen;
      while (static_cast<int>(chosen.size()) < size()) chosen.insert(pick(rng));
      std::copy(chosen.begin(), chosen.end(), ports_.begin());
      writeConfigs();
      bool taken = false;
      for (int i = 0; i < size() && !taken; ++i) {
        const Started s = start(i);
        ASSERT_NE(s, Started::kFailed) << log(i);
        taken = s == Started::kPortTaken;
      }
      if (!taken) {
        for (int i = 0; i < size(); ++i) AwaitReady(i);
        return;
      }
      for (auto& p : procs_) {
        if (p) p->Stop();
      }
    }
    FAIL() << "no free set of ports in ten attempts";
  }

  void Kill(int i) {
    ASSERT_TRUE(procs_[i]);
    ::kill(procs_[i]->pid(), SIGKILL);
    procs_[i]->Stop();  // reaps it
    procs_[i].reset();
  }

  // On the port it had: the others know it by that.
  void Restart(int i) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const Started s = start(i);
      ASSERT_NE(s, Started::kFailed) << log(i);
      if (s == Started::kServing) {
        AwaitReady(i);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "port " << ports_[i] << " stayed taken";
  }

  // Serving for every key: its first full pass has run.
  void AwaitReady(int i) {
    ASSERT_TRUE(testutil::WaitFor([&] { return client(i)->ListObjects("").has_value(); },
                                  std::chrono::seconds(60)))
        << log(i);
  }

  std::shared_ptr<agent_store::RemoteStoreClient> client(
      int i, const agent_store::AccessKey& key = store_testing::kMasterKey) const {
    return std::make_shared<agent_store::RemoteStoreClient>(
        "https://127.0.0.1:" + std::to_string(ports_[i]) + "/secret-store", key, httpClient_);
  }

  // The "secret_provider^nuvraagent" record of master i: its server and
  // its peers.
  Value::Map ServerRecord(int i) const {
    Value::Map accessKeys;
    for (const auto& k : {store_testing::kMasterKey, store_testing::kNodeKey}) {
      accessKeys[k.Role] = Value(Value::Map{{"access_key_id", k.AccessKeyID},
                                            {"secret_access_key", k.SecretAccessKey},
                                            {"role", k.Role}});
    }
    Value::Map record = ClientRecord(store_testing::kMasterKey);
    record["bind_address"] = Value("127.0.0.1");
    record["port"] = Value(ports_[i]);
    record["local_storage_path"] = Value(storeDir(i));
    record["tls_key"] = Value(store_testing::ServerKeyPEM());
    record["access_keys"] = Value(accessKeys);
    return record;
  }

  // The record of a node that only reaches the masters' stores with key.
  Value::Map ClientRecord(const agent_store::AccessKey& key) const {
    Value::Map endpoints;
    for (int m = 0; m < size(); ++m) {
      endpoints["m" + std::to_string(m)] =
          Value(Value::Map{{"ordinal", m}, {"static_address", "127.0.0.1"}, {"port", ports_[m]}});
    }
    return {
        // The server's chain, and the authority the peers check it by.
        {"tls_certs", Value(store_testing::ServerCertPEM() + store_testing::CAPEM())},
        {"access_key_id", Value(key.AccessKeyID)},
        {"secret_access_key", Value(key.SecretAccessKey)},
        {"endpoints", Value(endpoints)},
    };
  }

 private:
  enum class Started { kServing, kPortTaken, kFailed };

  Started start(int i) {
    procs_[i] = std::make_unique<testutil::Daemon>();
    const std::string config = root_ / ("master-" + std::to_string(i) + ".yaml");
    const std::string logPath = root_ / ("master-" + std::to_string(i) + ".log");
    const size_t logged = testutil::ReadFile(logPath).size();
    if (!procs_[i]->Start({binary_, config, fullResyncMillis_}, logPath)) return Started::kFailed;
    Started outcome = Started::kFailed;
    testutil::WaitFor(
        [&] {
          const std::string text = testutil::ReadFile(logPath).substr(logged);
          if (text.find("serving ") != std::string::npos) {
            outcome = Started::kServing;
            return true;
          }
          if (!procs_[i]->Running()) {
            if (text.find("address already in use") != std::string::npos) {
              outcome = Started::kPortTaken;
            }
            return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    if (outcome == Started::kFailed) {
      ADD_FAILURE() << "master " << i << " did not start:\n"
                    << testutil::ReadFile(logPath).substr(logged) << "\nconfiguration:\n"
                    << testutil::ReadFile(config);
    }
    if (outcome != Started::kServing) procs_[i].reset();
    return outcome;
  }

  void writeConfigs() {
    for (int i = 0; i < size(); ++i) {
      Value::Map doc{
          {"is_master", true},
          {"master_number", size()},
          {"node_ordinal", i},
          {"secret_provider",
           Value(Value::Map{{"type", "nuvraagent"}, {"nuvraagent", Value(ServerRecord(i))}})},
      };
      testutil::WriteFile(root_ / ("master-" + std::to_string(i) + ".yaml"),
                          yaml::Write(Value(doc)));
    }
  }

  std::filesystem::path root_;
  std::string fullResyncMillis_;
  std::string binary_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<testutil::Daemon>> procs_;
  std::shared_ptr<http::Client> httpClient_ = store_testing::TrustingClient();
};

}  // namespace nuvra::cmd::testing
